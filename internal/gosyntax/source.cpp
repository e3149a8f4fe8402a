// Go source read as Go reads it: types printed whole, signatures, imports
// and the token stream that tells a change of code from a change of layout.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/gosyntax/gosyntax.hpp"

namespace tarnvik::gosyntax {
namespace {

// The names of a declaration under its name field: the grammar files the
// commas between them there too.
std::vector<Node> namesUnder(const Node& n) {
  std::vector<Node> out;
  for (const Node& name : n.ChildrenByField("name"))
    if (name.Kind() != "," && name.IsNamed()) out.push_back(name);
  return out;
}

// Text with every run of white space made one blank.
std::string collapsed(std::string_view text) { return base::Join(base::Fields(text), " "); }

// Separators go in as strings between the nodes; each node pushed is expanded later by the same
// expander, so nesting needs no recursion here.
void joinInto(Pieces& out, const std::vector<Node>& items, std::string_view sep) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.emplace_back(std::string(sep));
    out.emplace_back(items[i]);
  }
}

void namesInto(Pieces& out, const std::vector<Node>& names) {
  // Names go in as plain text, each after the first with ", " before it: a, b gives "a" then ",
  // b".
  for (size_t i = 0; i < names.size(); ++i) out.emplace_back(std::string(i ? ", " : "") + std::string(names[i].Text()));
}

// The direction of a channel type, in its unnamed tokens before the value.
std::string channelPrefix(const Node& t) {
  // Tokens are read only up to the first named child, the value type: "<-" first means
  // receive-only, "<-" second, after "chan", means send-only, and anything else prints as "chan ".
  std::vector<std::string_view> tokens;
  for (const Node& c : t.Children()) {
    if (c.IsNamed()) break;
    tokens.push_back(c.Kind());
  }
  if (!tokens.empty() && tokens.front() == "<-") return "<-chan ";
  if (tokens.size() >= 2 && tokens[1] == "<-") return "chan<- ";
  return "chan ";
}

// Whether an embedded field is written with a "*" before its type.
bool embeddedPointer(const Node& field) {
  // Only a "*" before the first named child counts, so a star inside the type itself is not read
  // as the field's own.
  for (const Node& c : field.Children()) {
    if (c.IsNamed()) return false;
    if (c.Kind() == "*") return true;
  }
  return false;
}

// Each kind emits one level of pieces, strings for its punctuation and child nodes for its parts,
// with spacing fixed: "map[string] []int" comes out as "map[", key, "]", value, printed
// "map[string][]int". Kinds not listed print their text with white space collapsed.
void expandType(const Node& t, Pieces& out) {
  const std::string_view k = t.Kind();
  const std::vector<Node> inner = t.NamedChildren();
  if (k == "type_identifier" || k == "identifier" || k == "field_identifier" || k == "package_identifier") {
    out.emplace_back(std::string(t.Text()));
  } else if (k == "qualified_type") {
    // Rebuilt from its two fields so any space or comment between package and name drops out.
    out.emplace_back(std::string(t.ChildByField("package").Text()) + "." + std::string(t.ChildByField("name").Text()));
  } else if (k == "pointer_type" && !inner.empty()) {
    out.emplace_back(std::string("*"));
    out.emplace_back(inner.front());
  } else if (k == "slice_type") {
    out.emplace_back(std::string("[]"));
    out.emplace_back(t.ChildByField("element"));
  } else if (k == "array_type") {
    // The length is an expression, not a type, so its text is kept with white space collapsed.
    out.emplace_back("[" + collapsed(t.ChildByField("length").Text()) + "]");
    out.emplace_back(t.ChildByField("element"));
  } else if (k == "implicit_length_array_type") {
    out.emplace_back(std::string("[...]"));
    out.emplace_back(t.ChildByField("element"));
  } else if (k == "map_type") {
    out.emplace_back(std::string("map["));
    out.emplace_back(t.ChildByField("key"));
    out.emplace_back(std::string("]"));
    out.emplace_back(t.ChildByField("value"));
  } else if (k == "channel_type") {
    out.emplace_back(channelPrefix(t));
    out.emplace_back(t.ChildByField("value"));
  } else if (k == "function_type" || k == "method_elem") {
    // A method element starts with its own name instead of "func", giving "M(x int) error" as
    // written in an interface.
    out.emplace_back(k == "function_type" ? std::string("func") : std::string(t.ChildByField("name").Text()));
    out.emplace_back(t.ChildByField("parameters"));
    const Node result = t.ChildByField("result");
    if (!result.IsNull()) {
      // One blank before the result whether it is a single type or a parenthesized list.
      out.emplace_back(std::string(" "));
      out.emplace_back(result);
    }
  } else if (k == "parameter_list") {
    out.emplace_back(std::string("("));
    joinInto(out, inner, ", ");
    out.emplace_back(std::string(")"));
  } else if (k == "parameter_declaration" || k == "variadic_parameter_declaration" || k == "field_declaration" ||
             k == "type_parameter_declaration") {
    // The blank follows names only when there are any, so an unnamed parameter prints as its type
    // alone; "a, b int" prints as "a, b int".
    const std::vector<Node> names = namesUnder(t);
    namesInto(out, names);
    if (!names.empty()) out.emplace_back(std::string(" "));
    if (k == "variadic_parameter_declaration") out.emplace_back(std::string("..."));
    // An embedded field's star is an unnamed token of the field, not part of its type field, so it
    // is added here.
    if (k == "field_declaration" && names.empty() && embeddedPointer(t)) out.emplace_back(std::string("*"));
    out.emplace_back(t.ChildByField("type"));
    if (const Node tag = t.ChildByField("tag"); !tag.IsNull()) out.emplace_back(" " + std::string(tag.Text()));
  } else if (k == "struct_type" || k == "interface_type") {
    // A struct's sole named child is its field list, whose named children are the fields; an
    // interface's elements are its own named children; with none, "struct{}" or "interface{}" is
    // printed.
    const std::vector<Node> elems = k == "struct_type" && !inner.empty() ? inner.front().NamedChildren() : inner;
    const std::string word = k == "struct_type" ? "struct" : "interface";
    if (elems.empty()) {
      out.emplace_back(word + "{}");
      return;
    }
    out.emplace_back(word + "{ ");
    joinInto(out, elems, "; ");
    out.emplace_back(std::string(" }"));
  } else if (k == "type_elem" || k == "type_constraint") {
    // Union terms and constraint parts are joined with " | ".
    joinInto(out, inner, " | ");
  } else if (k == "negated_type" && !inner.empty()) {
    out.emplace_back(std::string("~"));
    out.emplace_back(inner.front());
  } else if (k == "generic_type") {
    out.emplace_back(t.ChildByField("type"));
    out.emplace_back(t.ChildByField("type_arguments"));
  } else if (k == "type_arguments" || k == "type_parameter_list") {
    out.emplace_back(std::string("["));
    joinInto(out, inner, ", ");
    out.emplace_back(std::string("]"));
  } else if (k == "parenthesized_type" && !inner.empty()) {
    out.emplace_back(std::string("("));
    out.emplace_back(inner.front());
    out.emplace_back(std::string(")"));
  } else {
    out.emplace_back(collapsed(t.Text()));
  }
}

std::vector<Field> fieldsOf(const Node& list) {
  std::vector<Field> out;
  // Only parameter-like declarations count, so any other named child of the list is skipped.
  for (const Node& p : list.NamedChildren()) {
    const std::string_view k = p.Kind();
    if (k != "parameter_declaration" && k != "variadic_parameter_declaration" && k != "type_parameter_declaration")
      continue;
    std::string type = TypeString(p.ChildByField("type"));
    if (k == "variadic_parameter_declaration") type = "..." + type;
    const std::vector<Node> names = namesUnder(p);
    // An unnamed declaration gives one field with an empty name; a grouped one gives a field per
    // name sharing the type: "a, b int" gives {a, int} and {b, int}.
    if (names.empty()) out.push_back(Field{"", type});
    for (const Node& n : names) out.push_back(Field{std::string(n.Text()), type});
  }
  return out;
}

// An unnamed field prints as its type alone, a named one as "name type".
std::string fieldList(const std::vector<Field>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].name.empty() ? fields[i].type : fields[i].name + " " + fields[i].type;
  }
  return out;
}

}  // namespace

std::string TypeString(const Node& type) {
  // An absent field gives an empty string, so callers may pass a field they have not checked.
  if (type.IsNull()) return "";
  return PrintPieces(type, expandType);
}

Signature SignatureOf(const Node& decl) {
  Signature sig;
  sig.name = std::string(decl.ChildByField("name").Text());
  // Only a method has a receiver; for functions both receiver fields stay empty.
  if (decl.Kind() == "method_declaration") {
    sig.receiver = fieldsOf(decl.ChildByField("receiver"));
    sig.receiverType = ReceiverName(decl);
  }
  sig.typeParams = fieldsOf(decl.ChildByField("type_parameters"));
  sig.params = fieldsOf(decl.ChildByField("parameters"));
  const Node result = decl.ChildByField("result");
  // A parenthesized result gives one field per name or type; a lone type gives one unnamed field.
  if (result.Kind() == "parameter_list") sig.results = fieldsOf(result);
  else if (!result.IsNull()) sig.results.push_back(Field{"", TypeString(result)});
  return sig;
}

std::string FormatSignature(const Signature& sig) {
  std::string out = "func ";
  if (!sig.receiver.empty()) out += "(" + fieldList(sig.receiver) + ") ";
  out += sig.name;
  if (!sig.typeParams.empty()) out += "[" + fieldList(sig.typeParams) + "]";
  out += "(" + fieldList(sig.params) + ")";
  // A single unnamed result prints bare, as "func f() error"; any other result list is
  // parenthesized, as "(int, error)" or "(n int)".
  if (sig.results.size() == 1 && sig.results[0].name.empty()) out += " " + sig.results[0].type;
  else if (!sig.results.empty()) out += " (" + fieldList(sig.results) + ")";
  return out;
}

std::vector<Import> Imports(const Tree& tree) {
  std::vector<Import> out;
  // Only the head is read: the clause is passed over and the loop stops at the first declaration
  // that is not an import.
  for (const Node& decl : tree.Root().NamedChildren()) {
    if (decl.Kind() == "package_clause") continue;
    if (decl.Kind() != "import_declaration") break;
    Walk(decl, [&](Node n) {
      // Answering false at a spec skips its children, since the path and name are read from its
      // fields.
      if (n.Kind() != "import_spec") return true;
      std::string_view path = n.ChildByField("path").Text();
      // The first and last bytes are the quotes of the path literal.
      if (path.size() >= 2) path = path.substr(1, path.size() - 2);
      out.push_back(Import{std::string(n.ChildByField("name").Text()), std::string(path)});
      return false;
    });
  }
  return out;
}

// The end byte of the last leading package or import declaration, or 0 when the first named child
// is neither.
uint32_t HeadEnd(const Tree& tree) {
  uint32_t end = 0;
  for (const Node& decl : tree.Root().NamedChildren()) {
    if (decl.Kind() != "package_clause" && decl.Kind() != "import_declaration") break;
    end = decl.EndByte();
  }
  return end;
}

std::string ImportedName(std::string_view path) {
  std::vector<std::string_view> parts;
  // Segments are split at each slash, and empty ones, as from a trailing or doubled slash, are
  // dropped.
  for (size_t at = 0; at <= path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (parts.empty()) return "";
  std::string_view last = parts.back();
  auto majorVersion = [](std::string_view p) {
    if (p.size() < 2 || p[0] != 'v') return false;
    for (char c : p.substr(1))
      if (c < '0' || c > '9') return false;
    return true;
  };
  // A last segment of "v" and digits only is a major version, so the segment before it names the
  // package: "a/b/go-foo/v2" gives "go-foo", then "foo" below.
  if (majorVersion(last) && parts.size() > 1) last = parts[parts.size() - 2];
  // Text from the first dot on is cut, unless the dot leads: "x/yaml.v3" gives "yaml".
  if (const size_t dot = last.find('.'); dot != std::string_view::npos && dot > 0) last = last.substr(0, dot);
  // The size check keeps a segment that is only "go-".
  if (last.starts_with("go-") && last.size() > 3) last.remove_prefix(3);
  return std::string(last);
}

namespace {

// Bytes from 0x80 up count as letters, so a multibyte identifier stays one word.
bool letter(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The keywords after which a line end ends no statement.
bool continuesLine(std::string_view word) {
  // The keywords break, continue, fallthrough and return are not listed, so a line end after them
  // ends a statement as after an identifier.
  static constexpr std::array<std::string_view, 21> kWords = {
      "case",   "chan",      "const", "default", "defer", "else",   "for",    "func",   "go",   "goto", "if",
      "import", "interface", "map",   "package", "range", "select", "struct", "switch", "type", "var"};
  for (std::string_view w : kWords)
    if (w == word) return true;
  return false;
}

constexpr std::string_view kSemicolon = ";";

}  // namespace

// Go's tokens as views into the text, with ";" put in where a line end ends a statement, comments
// dropped except directives, and ";" or "," before a closing bracket removed, so texts that differ
// only in layout give equal lists: "f(a,\n b,\n)" gives f ( a , b ). The views point into text,
// which must outlive the result.
std::vector<std::string_view> Tokens(std::string_view text) {
  // The operators of Go, longest first so the first match is the token.
  static constexpr std::array<std::string_view, 25> kLong = {"<<=", ">>=", "&^=", "...", "&&", "||", "<-", "++", "--",
                                                             "==",  "!=",  "<=",  ">=",  ":=", "+=", "-=", "*=", "/=",
                                                             "%=",  "&=",  "|=",  "^=",  "<<", ">>", "&^"};
  std::vector<std::string_view> out;
  bool semi = false;  // whether a line end here ends a statement
  auto emit = [&](std::string_view token, bool endsLine) {
    // A ";" or "," before a closing bracket is Go's to leave out.
    if (token == ")" || token == "]" || token == "}") {
      while (!out.empty() && (out.back() == kSemicolon || out.back() == ",")) out.pop_back();
    }
    out.push_back(token);
    semi = endsLine;
  };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      // Emitting ";" clears the flag, so further blank lines add no more.
      if (semi) emit(kSemicolon, false);
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      const size_t start = i;
      while (i < n && text[i] != '\n') ++i;
      // A directive inside a declaration (on one spec of a group) is part
      // of what the declaration is.
      const std::string_view line = base::TrimRightSpace(text.substr(start, i - start));
      // A directive is kept with its trailing space trimmed; other line comments drop out.
      if (line.starts_with("//go:") || line.starts_with("// +build")) out.push_back(line);
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      // A block comment with no close runs to the end of the text.
      const size_t stop = end == std::string_view::npos ? n : end + 2;
      // A comment across lines is a line end to the scanner.
      if (semi && text.substr(i, stop - i).find('\n') != std::string_view::npos) emit(kSemicolon, false);
      i = stop;
      continue;
    }
    const size_t start = i;
    if (letter(c)) {
      while (i < n && (letter(static_cast<unsigned char>(text[i])) || digit(static_cast<unsigned char>(text[i])))) ++i;
      const std::string_view word = text.substr(start, i - start);
      // A listed keyword leaves the line open; any other word ends it.
      emit(word, !continuesLine(word));
      continue;
    }
    // A number may start with a dot followed by a digit, as ".5", and takes letters, digits and
    // dots; a sign joins it only right after its exponent letter, so "1e+3" and "0x1p-2" are one
    // token, while "0x1e+2" splits at the sign since 'e' is a hex digit.
    if (digit(c) || (c == '.' && i + 1 < n && digit(static_cast<unsigned char>(text[i + 1])))) {
      const bool hex = c == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X');
      while (i < n) {
        const unsigned char d = static_cast<unsigned char>(text[i]);
        if (letter(d) || digit(d) || d == '.') {
          ++i;
          continue;
        }
        // The first byte was a digit or dot and was taken, so text[i - 1] is within the number.
        const char before = text[i - 1];
        const bool exponent = hex ? (before == 'p' || before == 'P') : (before == 'e' || before == 'E');
        if ((d == '+' || d == '-') && exponent) {
          ++i;
          continue;
        }
        break;
      }
      emit(text.substr(start, i - start), true);
      continue;
    }
    if (c == '"' || c == '\'') {
      ++i;
      while (i < n && text[i] != static_cast<char>(c) && text[i] != '\n') i += text[i] == '\\' && i + 1 < n ? 2 : 1;
      if (i < n && text[i] == static_cast<char>(c)) ++i;
      emit(text.substr(start, i - start), true);
      continue;
    }
    if (c == '`') {
      // A raw string may span lines and runs to its closing backquote, or the end of the text.
      const size_t end = text.find('`', i + 1);
      i = end == std::string_view::npos ? n : end + 1;
      emit(text.substr(start, i - start), true);
      continue;
    }
    // The first operator that matches, in longest-first order, is the token, so "<<=" wins over
    // "<<" and "<"; otherwise the token is one byte.
    std::string_view op = text.substr(i, 1);
    for (std::string_view candidate : kLong)
      if (text.substr(i).starts_with(candidate)) {
        op = candidate;
        break;
      }
    i += op.size();
    // Only closing brackets and "++" or "--" end a statement at a line end.
    emit(op, op == ")" || op == "]" || op == "}" || op == "++" || op == "--");
  }
  // Text ending right after such a token still gets its ";", so "x" and "x\n" give the same list.
  if (semi) emit(kSemicolon, false);
  return out;
}

// Each token carries its length, so token boundaries cannot blur: "ab" then "c" gives "2:ab1:c",
// while "a" then "bc" gives "1:a2:bc".
std::string TokenKey(std::string_view text) {
  std::string out;
  for (std::string_view t : Tokens(text)) {
    out += std::to_string(t.size());
    out += ':';
    out += t;
  }
  return out;
}

}  // namespace tarnvik::gosyntax
