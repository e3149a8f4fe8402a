/*
 * Reads and writes the YAML text of the setup file on top of yaml-cpp. YamlValue builds a tree of
 * keys and scalars and emits it in block style with four-space indentation, with every key and
 * text quoted through YamlQuote only when a reader could take it for something else. ParseYaml
 * first refuses text with an unclosed quote and then parses it. YamlDecoder turns nodes into
 * fields, reading plain scalars as YAML 1.2 core types while also accepting YAML 1.1 booleans, and
 * it keeps only the first type mismatch in err.
 */
#include "internal/config/yamlio.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/core.h>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace tarnvik::config {
namespace {

constexpr int kIndent = 4;
// Keys whose quoted form is longer than this are written in the explicit "? key" form.
constexpr size_t kMaxImplicitKey = 1000;

enum class Resolved { kNull, kBool, kInt, kFloat, kText };

// The result of reading a plain scalar; only the member that matches kind is filled in.
struct Plain {
  Resolved kind = Resolved::kText;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// The YAML float grammar: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool looksFloat(std::string_view s) {
  // Worked cases: "1." and ".5" pass; "." fails because it has no digits, "1e" because its
  // exponent has no digits, and "e5" because it does not start with a digit or point.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && base::IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && base::IsDigit(s[i])) ++i, ++frac;
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && base::IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

bool parseInt(std::string s, int64_t& out) {
  // Underscores are dropped first, so "1_000" reads as 1000.
  std::string clean;
  for (char c : s)
    if (c != '_') clean += c;
  if (clean.empty()) return false;
  size_t start = (clean[0] == '+' || clean[0] == '-') ? 1 : 0;
  int base = 10;
  std::string digits = clean.substr(start);
  // The prefixes 0x, 0o and 0b choose the base only when a digit follows, so "0x" alone is checked
  // as decimal and fails on the x.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) base = 16;
  else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) base = 8;
  else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) base = 2;
  if (base != 10) digits = digits.substr(2);
  if (digits.empty()) return false;
  for (char c : digits) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c < '0' + base);
    if (!ok) return false;
  }
  // strtoll sets errno only on failure, so it is cleared first to tell an overflow apart from a
  // result left over by an earlier call.
  errno = 0;
  char* end = nullptr;
  // The sign is put back in front of the digits without their prefix; for example, "-0x1F" becomes
  // "-1F" in base 16, which gives -31.
  std::string text = (start && clean[0] == '-' ? "-" : "") + digits;
  long long v = std::strtoll(text.c_str(), &end, base);
  // A value outside int64 fails here; resolvePlain then tries it as a float, so
  // "99999999999999999999" resolves to a float near 1e20.
  if (errno == ERANGE || *end != '\0') return false;
  out = v;
  return true;
}

// What a plain (unquoted) scalar means.
Plain resolvePlain(const std::string& s) {
  Plain p;
  // The order of these checks matters: an empty text is null before anything else, and integers
  // are tried before floats, so "7" resolves as an integer.
  if (isOneOf(s, {"", "~", "null", "Null", "NULL"})) {
    p.kind = Resolved::kNull;
  } else if (isOneOf(s, {"true", "True", "TRUE"})) {
    p.kind = Resolved::kBool;
    p.b = true;
  } else if (isOneOf(s, {"false", "False", "FALSE"})) {
    p.kind = Resolved::kBool;
  } else if (parseInt(s, p.i)) {
    p.kind = Resolved::kInt;
  } else if (looksFloat(s)) {
    p.kind = Resolved::kFloat;
    p.f = std::strtod(s.c_str(), nullptr);
  } else if (isOneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    p.kind = Resolved::kFloat;
    p.f = std::numeric_limits<double>::infinity();
  } else if (isOneOf(s, {"-.inf", "-.Inf", "-.INF"})) {
    p.kind = Resolved::kFloat;
    p.f = -std::numeric_limits<double>::infinity();
  } else if (isOneOf(s, {".nan", ".NaN", ".NAN"})) {
    p.kind = Resolved::kFloat;
    p.f = std::numeric_limits<double>::quiet_NaN();
  }
  return p;
}

// A node counts as plain when its tag is "?" or empty. A quoted scalar or one with an explicit tag
// is taken as text, whatever it spells.
bool isPlainNode(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

std::string tagOf(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (n.IsNull()) return "!!null";
  if (!isPlainNode(n)) return "!!str";
  // A plain scalar is classified by its spelling, so "lots" is a string and "0.75" a float.
  switch (resolvePlain(n.Scalar()).kind) {
    case Resolved::kBool: return "!!bool";
    case Resolved::kInt: return "!!int";
    case Resolved::kFloat: return "!!float";
    case Resolved::kNull: return "!!null";
    case Resolved::kText: break;
  }
  return "!!str";
}

// The YAML 1.1 boolean words, which the core resolution above does not know. YamlQuote quotes
// them, and the Bool decoder accepts them.
bool oldBool(std::string_view s, bool& out) {
  if (isOneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) {
    out = true;
    return true;
  }
  if (isOneOf(s, {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})) {
    out = false;
    return true;
  }
  return false;
}

// What a field wants and what a node holds, in the words of the setup
// file's reader rather than of the records behind it.
std::string_view kindName(YamlKind kind) {
  switch (kind) {
    case YamlKind::kText: return "string";
    case YamlKind::kInteger: return "integer";
    case YamlKind::kNumber: return "number";
    case YamlKind::kBoolean: return "boolean";
    case YamlKind::kMap: return "mapping";
    case YamlKind::kList: return "list";
  }
  // Reached only for a value outside the enumeration.
  return "mapping";
}

// Used only in error messages, to name what a node actually holds.
std::string_view nodeKind(const YAML::Node& n) {
  const std::string tag = tagOf(n);
  if (tag == "!!map") return "mapping";
  if (tag == "!!seq") return "list";
  if (tag == "!!null") return "null";
  if (tag == "!!bool") return "boolean";
  if (tag == "!!int") return "integer";
  if (tag == "!!float") return "number";
  return "string";
}

}  // namespace

YamlValue YamlValue::Text(std::string_view s) {
  YamlValue v;
  // The text is quoted when the value is built, so emitting only copies scalar_.
  v.scalar_ = YamlQuote(s);
  return v;
}

YamlValue YamlValue::Int(int64_t i) {
  YamlValue v;
  v.scalar_ = std::to_string(i);
  return v;
}

YamlValue YamlValue::Float(double d) {
  YamlValue v;
  // NaN and the infinities get the YAML spellings that resolvePlain reads back as floats.
  if (std::isnan(d)) v.scalar_ = ".nan";
  else if (std::isinf(d)) v.scalar_ = d > 0 ? ".inf" : "-.inf";
  else v.scalar_ = FormatFloat(d);
  return v;
}

YamlValue YamlValue::Bool(bool b) {
  YamlValue v;
  v.scalar_ = b ? "true" : "false";
  return v;
}

YamlValue YamlValue::Map() {
  YamlValue v;
  v.kind_ = Kind::kMap;
  return v;
}

YamlValue YamlValue::List() {
  YamlValue v;
  v.kind_ = Kind::kList;
  return v;
}

YamlValue& YamlValue::Add(std::string key, YamlValue value) {
  entries_.emplace_back(std::move(key), std::move(value));
  return *this;
}

YamlValue& YamlValue::Push(YamlValue item) {
  items_.push_back(std::move(item));
  return *this;
}

void YamlValue::emitInto(std::string& out, int indent) const {
  const std::string pad(static_cast<size_t>(indent), ' ');
  if (kind_ == Kind::kList) {
    // List items are written by their scalar text alone.
    for (const auto& item : items_) out += pad + "- " + item.scalar_ + "\n";
    return;
  }
  for (const auto& [key, value] : entries_) {
    // Every key goes through the same quoting as values, so a key such as "true" or "0123" comes
    // back as text.
    const std::string quoted = YamlQuote(key);
    // A plain "key:" may be at most 1024 bytes long before readers stop
    // taking it for a key; a longer one goes in the explicit "? key" form.
    if (quoted.size() > kMaxImplicitKey) out += pad + "? " + quoted + "\n" + pad + ":";
    else out += pad + quoted + ":";
    switch (value.kind_) {
      case Kind::kScalar: out += " " + value.scalar_ + "\n"; break;
      case Kind::kMap:
        // An empty map or list is written inline as {} or [], so the key still reads back as
        // present rather than null.
        if (value.entries_.empty()) {
          out += " {}\n";
        } else {
          out += "\n";
          value.emitInto(out, indent + kIndent);
        }
        break;
      case Kind::kList:
        if (value.items_.empty()) {
          out += " []\n";
        } else {
          out += "\n";
          value.emitInto(out, indent + kIndent);
        }
        break;
    }
  }
}

std::string YamlValue::Emit() const {
  // The top level has no key to hang an inline form on, so an empty map is emitted as "{}" alone.
  if (kind_ == Kind::kMap && entries_.empty()) return "{}\n";
  if (kind_ == Kind::kList && items_.empty()) return "[]\n";
  if (kind_ == Kind::kScalar) return scalar_ + "\n";
  std::string out;
  emitInto(out, 0);
  return out;
}

std::string YamlQuote(std::string_view s) {
  // An empty text is never plain, because a plain empty scalar reads as null; it is written as "".
  bool plain = !s.empty();
  if (plain) {
    std::string text(s);
    bool dummy;
    // Any text that resolves to null, a boolean, a number or a YAML 1.1 boolean would change type
    // on reading, so it is quoted; for example, "true" becomes "\"true\"".
    if (resolvePlain(text).kind != Resolved::kText || oldBool(text, dummy)) plain = false;
    // A leading digit or sign may still read as a number in other YAML
    // dialects (sexagesimal, octal); quoting costs nothing.
    char first = s.front();
    if (base::IsDigit(first) || first == '+' || first == '.' || first == ' ' || first == '\t' ||
        std::string_view("-?:,[]{}#&*!|>'\"%@`=~").find(first) != std::string_view::npos)
      plain = false;
    char last = s.back();
    if (last == ' ' || last == '\t' || last == ':') plain = false;
    // ": " and " #" inside a plain scalar would start a value or a comment; for example, "/tmp/a:
    // b #c" is quoted.
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
        s.find(":\t") != std::string_view::npos || s.find("\t#") != std::string_view::npos)
      plain = false;
    for (unsigned char c : s)
      if (c < 0x20 || c == 0x7f) plain = false;
    // At the start of a file these bytes read as a byte-order mark (UTF-8,
    // UTF-16 big- or little-endian): dropped, or the whole file decoded as
    // UTF-16. The first key of a file may be any key.
    if (s.starts_with("\xef\xbb\xbf") || s.starts_with("\xfe\xff") || s.starts_with("\xff\xfe")) plain = false;
  }
  if (plain) return std::string(s);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Other control bytes become \x followed by two lowercase hex digits; bytes of 0x80 and
        // above are copied as they are, which keeps UTF-8 text intact.
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

namespace {

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// yaml-cpp reads a quoted scalar that is never closed as running to the end
// of the document, folding every entry below it into its text; such a file
// is refused here instead. The scan knows just enough YAML to tell where a
// scalar may begin: comments, block scalars, indicators and flow brackets.
Result<void> checkQuotesClosed(std::string_view text) {
  const size_t n = text.size();
  // Lines are counted from 1, as in the error message.
  size_t i = 0, line = 1;
  long block_indent = -1;  // inside a block scalar: its parent's indentation
  while (i < n) {
    const size_t line_start = i;
    while (i < n && text[i] == ' ') ++i;
    const long indent = static_cast<long>(i - line_start);
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = n;
    if (block_indent >= 0) {
      bool blank = true;
      for (size_t k = i; k < end; ++k)
        if (!isSpaceOrTab(text[k]) && text[k] != '\r') blank = false;
      // Blank lines and lines indented deeper than the line that opened a block scalar belong to
      // that scalar, so quotes on them open nothing.
      if (blank || indent > block_indent) {
        i = end + 1, ++line;
        continue;
      }
      block_indent = -1;
    }
    // A quote opens a scalar only where a new token starts: at the start of a line, after an
    // indicator, after ": " or inside flow brackets. That is why it's and a "b, where the quote
    // comes mid-word, pass.
    bool token_start = true;
    int flow_depth = 0;
    while (i < end) {
      const char c = text[i];
      if (isSpaceOrTab(c) || c == '\r') {
        ++i;
        continue;
      }
      if (token_start && (c == '"' || c == '\'')) {
        const size_t opened = line;
        bool closed = false;
        for (++i; i < n; ++i) {
          if (text[i] == '\n') ++line;
          // In a double-quoted scalar a backslash hides the next character, including a quote or a
          // line break, which still counts as a line.
          if (c == '"' && text[i] == '\\') {
            if (i + 1 < n && text[i + 1] == '\n') ++line;
            ++i;
            continue;
          }
          if (text[i] == c) {
            // In a single-quoted scalar a doubled quote is an escaped quote and does not close it.
            if (c == '\'' && i + 1 < n && text[i + 1] == '\'') {
              ++i;
              continue;
            }
            closed = true;
            ++i;
            break;
          }
        }
        // The line reported is the one where the quote opened, in yaml-cpp's own wording.
        if (!closed)
          return Fail(fmt::format("yaml: line {}: found unexpected end of stream", opened), ErrorCode::kInvalid);
        // A scalar may close on a later line, so the rest of that later line is scanned next.
        end = text.find('\n', i);
        if (end == std::string_view::npos) end = n;
        token_start = false;
        continue;
      }
      const bool spaced = i + 1 >= end || isSpaceOrTab(text[i + 1]) || text[i + 1] == '\r';
      // # starts a comment only at the start of a line or after a space or tab, so a#b is text.
      if (c == '#' && (i == line_start || isSpaceOrTab(text[i - 1]))) break;
      if (token_start && (c == '|' || c == '>')) {
        block_indent = indent;
        break;
      }
      if (token_start && (c == '-' || c == '?') && spaced) {
        ++i;
        continue;
      }
      // Outside flow brackets a colon ends a key only when a space, a tab or the line end follows,
      // so the colon in a URL does not.
      if (c == ':' && (spaced || flow_depth > 0)) {
        ++i, token_start = true;
        continue;
      }
      if ((c == '[' || c == '{') && (token_start || flow_depth > 0)) {
        ++i, ++flow_depth, token_start = true;
        continue;
      }
      if (flow_depth > 0 && (c == ',' || c == ']' || c == '}')) {
        if (c != ',') --flow_depth;
        ++i, token_start = c == ',';
        continue;
      }
      ++i, token_start = false;
    }
    i = end + 1, ++line;
  }
  return Ok();
}

}  // namespace

// The quote check runs first because yaml-cpp would read an unclosed quote to the end of the text
// without an error.
Result<YAML::Node> ParseYaml(std::string_view text) {
  if (auto r = checkQuotesClosed(text); !r) return Fail(r.error());
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // yaml-cpp marks count lines from 0, so 1 is added to match the line numbers of the quote
    // check.
    return Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg), ErrorCode::kInvalid);
  } catch (const std::exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()), ErrorCode::kInvalid);
  }
}

void YamlDecoder::Fail(const YAML::Node& n, YamlKind wanted) {
  // Only the first mismatch is kept; decoding goes on, but later failures add nothing.
  if (err) return;
  // The offending value is left out of the message when hide_values is set, and also when the node
  // is not a scalar.
  std::string value = n.IsScalar() && !hide_values ? n.Scalar() : "";
  std::string shown = value.empty() ? "" : " `" + value + "`";
  err = Error(
      fmt::format("yaml: line {}: expected {}, got {}{}", n.Mark().line + 1, kindName(wanted), nodeKind(n), shown),
      ErrorCode::kInvalid);
}

void YamlDecoder::Text(const YAML::Node& n, std::string& out) {
  // An absent or null node clears the field, so a missing key leaves no earlier value behind.
  if (!n || n.IsNull()) {
    out.clear();
    return;
  }
  if (!n.IsScalar()) return Fail(n, YamlKind::kText);
  // Only plain null spellings such as ~ or null give an empty text; a quoted "null" is kept as the
  // word, and plain true or 7 are kept as their text.
  if (isPlainNode(n) && resolvePlain(n.Scalar()).kind == Resolved::kNull) {
    out.clear();
    return;
  }
  out = n.Scalar();
}

void YamlDecoder::Int(const YAML::Node& n, int64_t& out) {
  if (!n || n.IsNull()) {
    out = 0;
    return;
  }
  // A quoted number is refused, so "\"7\"" fails as a string.
  if (!n.IsScalar() || !isPlainNode(n)) return Fail(n, YamlKind::kInteger);
  Plain p = resolvePlain(n.Scalar());
  switch (p.kind) {
    case Resolved::kNull: out = 0; return;
    case Resolved::kInt: out = p.i; return;
    case Resolved::kFloat:
      // A float is accepted only when finite and within about ±9.2e18, which keeps the cast inside
      // int64; it is cut toward zero, so 2.9 gives 2.
      if (std::isfinite(p.f) && p.f >= -9.2e18 && p.f <= 9.2e18) {
        out = static_cast<int64_t>(p.f);
        return;
      }
      break;
    default: break;
  }
  Fail(n, YamlKind::kInteger);
}

void YamlDecoder::Float(const YAML::Node& n, double& out) {
  if (!n || n.IsNull()) {
    out = 0;
    return;
  }
  if (!n.IsScalar() || !isPlainNode(n)) return Fail(n, YamlKind::kNumber);
  Plain p = resolvePlain(n.Scalar());
  switch (p.kind) {
    case Resolved::kNull: out = 0; return;
    // Integers widen to double; an integer above 2^53 may lose its last digits.
    case Resolved::kInt: out = static_cast<double>(p.i); return;
    case Resolved::kFloat: out = p.f; return;
    default: break;
  }
  Fail(n, YamlKind::kNumber);
}

void YamlDecoder::Bool(const YAML::Node& n, bool& out) {
  if (!n || n.IsNull()) {
    out = false;
    return;
  }
  if (!n.IsScalar()) return Fail(n, YamlKind::kBoolean);
  if (isPlainNode(n)) {
    Plain p = resolvePlain(n.Scalar());
    if (p.kind == Resolved::kNull) {
      out = false;
      return;
    }
    if (p.kind == Resolved::kBool) {
      out = p.b;
      return;
    }
  }
  // The YAML 1.1 words are checked on quoted scalars too, so "yes" in quotes also gives true.
  if (oldBool(n.Scalar(), out)) return;
  Fail(n, YamlKind::kBoolean);
}

bool YamlDecoder::Map(const YAML::Node& n) {
  // An absent or null node is no mapping, but not an error either: the caller skips the section
  // and leaves its fields at their defaults.
  if (!n || n.IsNull()) return false;
  if (n.IsScalar() && isPlainNode(n) && resolvePlain(n.Scalar()).kind == Resolved::kNull) return false;
  if (!n.IsMap()) {
    Fail(n, YamlKind::kMap);
    return false;
  }
  return true;
}

void YamlDecoder::TextMap(const YAML::Node& n, std::map<std::string, std::string>& out) {
  // Cleared first, so a missing or null map leaves no stale entries; when a key appears twice, the
  // later value wins.
  out.clear();
  if (!Map(n)) return;
  for (const auto& it : n) {
    std::string key, value;
    Text(it.first, key);
    Text(it.second, value);
    out[key] = value;
  }
}

}  // namespace tarnvik::config
