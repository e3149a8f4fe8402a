#include "internal/gosyntax/gosyntax.hpp"

#include <time.h>

#include <cstring>
#include <limits>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"

extern "C" const TSLanguage* tree_sitter_go(void);

namespace tarnvik::gosyntax {

struct Tree::State {
  std::string source;
  TSTree* tree = nullptr;
  ~State() {
    if (tree) ts_tree_delete(tree);
  }
};

namespace {

// One parser per thread, made on first use: making one costs more than a
// small file's parse.
TSParser* threadParser() {
  struct Owner {
    TSParser* parser = ts_parser_new();
    Owner() { ts_parser_set_language(parser, tree_sitter_go()); }
    ~Owner() { ts_parser_delete(parser); }
  };
  thread_local Owner owner;
  return owner.parser;
}

std::chrono::nanoseconds threadTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

Result<TSTree*> parseText(const std::string& source) {
  return ParseWithin(threadParser(), source, ParseBudget(source.size()));
}

// Go reads past a byte-order mark at the very start of a file, as white
// space; the grammar takes it for text. Blanks keep every offset.
void blankByteOrderMark(std::string& source) {
  if (source.starts_with("\xEF\xBB\xBF")) source.replace(0, 3, "   ");
}

bool isErrorNode(TSNode n) { return ts_node_is_missing(n) || std::strcmp(ts_node_type(n), "ERROR") == 0; }

// Calls visit with each child in order, unnamed tokens included. A cursor,
// not child indexes: finding the k-th child walks from the first, so a file
// of a hundred thousand top-level comments would cost their square.
template <typename Visit>
void forChildren(TSNode parent, Visit&& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(parent);
  for (bool more = ts_tree_cursor_goto_first_child(&cursor); more; more = ts_tree_cursor_goto_next_sibling(&cursor))
    visit(ts_tree_cursor_current_node(&cursor));
  ts_tree_cursor_delete(&cursor);
}

// The first ERROR or MISSING node in source order, searched only where the
// tree says an error lies; on a stack of its own, as deep as the tree goes.
TSNode firstError(TSNode root) {
  std::vector<TSNode> pending{root};
  std::vector<TSNode> flagged;
  while (!pending.empty()) {
    const TSNode n = pending.back();
    pending.pop_back();
    if (isErrorNode(n)) return n;
    flagged.clear();
    forChildren(n, [&](TSNode child) {
      if (ts_node_has_error(child)) flagged.push_back(child);
    });
    pending.insert(pending.end(), flagged.rbegin(), flagged.rend());
  }
  return TSNode{};
}

}  // namespace

std::chrono::nanoseconds ParseBudget(size_t bytes) {
  // 4 s for each MiB is 3,906,250 ns for each KiB.
  return std::chrono::seconds(2) + std::chrono::nanoseconds(static_cast<int64_t>(bytes / 1024) * 3'906'250);
}

Result<TSTree*> ParseWithin(TSParser* parser, std::string_view text, std::chrono::nanoseconds budget) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) return Failf("Go source too large to parse");
  struct Work {
    std::string_view text;
    std::chrono::nanoseconds end;
  } work{text, threadTime() + budget};
  TSInput input{};
  input.payload = &work;
  input.encoding = TSInputEncodingUTF8;
  input.read = [](void* payload, uint32_t byte, TSPoint, uint32_t* read) -> const char* {
    const std::string_view t = static_cast<Work*>(payload)->text;
    if (byte >= t.size()) {
      *read = 0;
      return "";
    }
    *read = static_cast<uint32_t>(t.size() - byte);
    return t.data() + byte;
  };
  TSParseOptions options{};
  options.payload = &work;
  // Asked every hundred steps of the parse; true stops it.
  options.progress_callback = [](TSParseState* state) {
    return threadTime() > static_cast<Work*>(state->payload)->end;
  };
  TSTree* tree = ts_parser_parse_with_options(parser, nullptr, input, options);
  if (tree == nullptr) {
    // A stopped parse would otherwise go on with the next text.
    ts_parser_reset(parser);
    return Failf("Go source too costly to parse: stopped after %.1fs of work",
                 std::chrono::duration<double>(budget).count());
  }
  return tree;
}

std::string_view Node::Kind() const { return IsNull() ? std::string_view() : ts_node_type(node_); }

std::string_view Node::Text() const {
  if (IsNull()) return {};
  const uint32_t b = ts_node_start_byte(node_), e = ts_node_end_byte(node_);
  if (b > e || e > source_.size()) return {};
  return source_.substr(b, e - b);
}

int Node::Line() const { return IsNull() ? 0 : static_cast<int>(ts_node_start_point(node_).row) + 1; }
int Node::EndLine() const { return IsNull() ? 0 : static_cast<int>(ts_node_end_point(node_).row) + 1; }
uint32_t Node::StartByte() const { return IsNull() ? 0 : ts_node_start_byte(node_); }
uint32_t Node::EndByte() const { return IsNull() ? 0 : ts_node_end_byte(node_); }

Node Node::ChildByField(std::string_view field) const {
  if (IsNull()) return {};
  return Node(ts_node_child_by_field_name(node_, field.data(), static_cast<uint32_t>(field.size())), source_);
}

std::vector<Node> Node::ChildrenByField(std::string_view field) const {
  std::vector<Node> out;
  if (IsNull()) return out;
  // The cursor knows each child's field; the node call for a child's field
  // name is off by one after a repeated field in this library version.
  TSTreeCursor cursor = ts_tree_cursor_new(node_);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const char* name = ts_tree_cursor_current_field_name(&cursor);
      if (name && field == name) out.emplace_back(ts_tree_cursor_current_node(&cursor), source_);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

std::vector<Node> Node::NamedChildren() const {
  std::vector<Node> out;
  if (IsNull()) return out;
  out.reserve(ts_node_named_child_count(node_));
  forChildren(node_, [&](TSNode child) {
    if (ts_node_is_named(child) && std::strcmp(ts_node_type(child), "comment") != 0) out.emplace_back(child, source_);
  });
  return out;
}

std::vector<Node> Node::Children() const {
  std::vector<Node> out;
  if (IsNull()) return out;
  out.reserve(ts_node_child_count(node_));
  forChildren(node_, [&](TSNode child) { out.emplace_back(child, source_); });
  return out;
}

Node Node::Parent() const { return IsNull() ? Node() : Node(ts_node_parent(node_), source_); }

std::string PrintPieces(const Node& root, const std::function<void(const Node&, Pieces&)>& expand) {
  std::string out;
  std::vector<Piece> pending{root};
  Pieces pieces;
  while (!pending.empty()) {
    Piece next = std::move(pending.back());
    pending.pop_back();
    if (const std::string* text = std::get_if<std::string>(&next)) {
      out += *text;
      continue;
    }
    pieces.clear();
    expand(std::get<Node>(next), pieces);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) pending.push_back(std::move(*it));
  }
  return out;
}

Tree::Tree(std::unique_ptr<State> state) : state_(std::move(state)) {}
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;
Tree::~Tree() = default;

Node Tree::Root() const { return Node(ts_tree_root_node(state_->tree), state_->source); }
const std::string& Tree::Source() const { return state_->source; }

Result<Tree> Parse(std::string source) {
  auto state = std::make_unique<Tree::State>();
  state->source = std::move(source);
  blankByteOrderMark(state->source);
  auto tree = parseText(state->source);
  if (!tree) return Fail(tree.error());
  state->tree = *tree;
  TSNode root = ts_tree_root_node(state->tree);
  if (ts_node_has_error(root)) {
    TSNode bad = firstError(root);
    if (ts_node_is_null(bad)) bad = root;
    const TSPoint at = ts_node_start_point(bad);
    return Failf("syntax error at line %d, column %d", at.row + 1, at.column + 1);
  }
  return Tree(std::move(state));
}

Result<std::string> PackageName(std::string_view source) {
  auto state = std::make_unique<Tree::State>();
  state->source = std::string(source);
  blankByteOrderMark(state->source);
  auto tree = parseText(state->source);
  if (!tree) return Fail(tree.error());
  state->tree = *tree;
  return PackageName(Tree(std::move(state)));
}

Result<std::string> PackageName(const Tree& tree) {
  for (const Node& child : tree.Root().NamedChildren()) {
    if (child.Kind() != "package_clause") break;
    if (ts_node_has_error(child.raw())) break;
    for (const Node& name : child.NamedChildren())
      if (name.Kind() == "package_identifier") return std::string(name.Text());
    break;
  }
  return Failf("no package clause");
}

namespace {

bool declarationKind(std::string_view kind) {
  return kind == "function_declaration" || kind == "method_declaration" || kind == "type_declaration" ||
         kind == "var_declaration" || kind == "const_declaration";
}

// The first token of a node as the message names it: its first leaf, cut
// to a readable length and without line ends.
std::string firstToken(const Node& node) {
  TSNode n = node.raw();
  while (ts_node_child_count(n) > 0) n = ts_node_child(n, 0);
  std::string text(Node(n, node.FileSource()).Text());
  if (const size_t eol = text.find_first_of("\r\n"); eol != std::string::npos) text.resize(eol);
  constexpr size_t kShown = 40;
  if (text.size() > kShown) text = std::string(base::UTF8Prefix(text, kShown)) + "...";
  return text.empty() ? std::string(node.Kind()) : text;
}

// The type name of a method's receiver: "T" of (s *T), (T), (s *T[K]).
std::string receiverName(const Node& method) {
  for (const Node& param : method.ChildByField("receiver").NamedChildren()) {
    Node type = param.ChildByField("type");
    for (;;) {
      if (type.Kind() == "pointer_type" || type.Kind() == "parenthesized_type") {
        const std::vector<Node> inner = type.NamedChildren();
        if (inner.empty()) break;
        type = inner.front();
      } else if (type.Kind() == "generic_type") {
        type = type.ChildByField("type");
      } else {
        break;
      }
    }
    return std::string(type.Text());
  }
  return "";
}

}  // namespace

std::string ReceiverName(const Node& method) { return receiverName(method); }

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What is wrong with the escapes of a literal's body (between its quotes),
// in the words of Go's scanner; empty when nothing is. quote is the
// literal's own quote, the one of the two it may escape.
std::string badEscape(std::string_view body, char quote) {
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') continue;
    if (i + 1 >= body.size()) return "escape sequence not terminated";
    const char c = body[++i];
    if (c == quote || std::string_view("abfnrtv\\").find(c) != std::string_view::npos) continue;
    int digits = 0, base = 16;
    uint32_t max = 0x10FFFF;
    switch (c) {
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': digits = 3, base = 8, max = 255, --i; break;
      case 'x': digits = 2, max = 255; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return "unknown escape sequence";
    }
    uint32_t value = 0;
    for (int d = 0; d < digits; ++d) {
      const int v = i + 1 < body.size() ? hexValue(body[i + 1]) : -1;
      if (v < 0 || v >= base) return "illegal character in escape sequence";
      value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(v);
      ++i;
    }
    if (value > max || (c != 'x' && base == 16 && value >= 0xD800 && value < 0xE000))
      return "escape is invalid Unicode code point";
  }
  return "";
}

// The rules of Go's parser that the grammar leaves out: go and defer take a
// call, a literal's escapes are Go's.
Result<void> checkGoRules(const Tree& tree) {
  Result<void> out = Ok();
  Walk(tree.Root(), [&](Node n) {
    if (!out) return false;
    const std::string_view kind = n.Kind();
    if (kind == "go_statement" || kind == "defer_statement") {
      const std::vector<Node> inner = n.NamedChildren();
      if (inner.empty() || inner.front().Kind() != "call_expression") {
        out = Failf("expression in %s must be function call at line %d", kind == "go_statement" ? "go" : "defer",
                    n.Line());
        return false;
      }
    } else if (kind == "interpreted_string_literal" || kind == "rune_literal") {
      const std::string_view text = n.Text();
      if (text.size() >= 2) {
        const std::string why = badEscape(text.substr(1, text.size() - 2), text.front());
        if (!why.empty()) out = Failf("%s at line %d", why, n.Line());
      }
      return false;
    }
    return true;
  });
  return out;
}

}  // namespace

Result<void> CheckSourceFile(const Tree& tree) {
  enum class Stage { kPackage, kImports, kDeclarations } stage = Stage::kPackage;
  for (const Node& child : tree.Root().NamedChildren()) {
    const std::string_view kind = child.Kind();
    if (stage == Stage::kPackage) {
      if (kind != "package_clause") return Failf("expected package clause, found %s", firstToken(child));
      stage = Stage::kImports;
      continue;
    }
    if (kind == "import_declaration" && stage == Stage::kImports) continue;
    if (!declarationKind(kind))
      return Failf("expected declaration, found %s at line %d", firstToken(child), child.Line());
    stage = Stage::kDeclarations;
  }
  if (stage == Stage::kPackage) return Failf("expected package clause, found end of file");
  return checkGoRules(tree);
}

namespace {

// The names one top-level declaration declares, as TopLevelDeclarations
// spells them; none for a node that declares nothing.
std::vector<std::string> namesOf(const Node& decl) {
  std::vector<std::string> out;
  auto add = [&](std::string name) {
    if (!name.empty()) out.push_back(std::move(name));
  };
  const std::string_view kind = decl.Kind();
  if (kind == "function_declaration") {
    add(std::string(decl.ChildByField("name").Text()));
  } else if (kind == "method_declaration") {
    const std::string receiver = ReceiverName(decl);
    const std::string name(decl.ChildByField("name").Text());
    add(receiver.empty() ? name : receiver + "." + name);
  } else if (kind == "type_declaration" || kind == "var_declaration" || kind == "const_declaration") {
    // Specs stand directly under the declaration or in a parenthesised
    // list of their own.
    std::vector<Node> specs;
    for (const Node& spec : decl.NamedChildren()) {
      if (spec.Kind() == "var_spec_list" || spec.Kind() == "const_spec_list" || spec.Kind() == "type_spec_list") {
        for (const Node& inner : spec.NamedChildren()) specs.push_back(inner);
      } else {
        specs.push_back(spec);
      }
    }
    for (const Node& spec : specs) {
      if (spec.Kind() == "type_spec" || spec.Kind() == "type_alias") {
        add(std::string(spec.ChildByField("name").Text()));
      } else if (spec.Kind() == "var_spec" || spec.Kind() == "const_spec") {
        // The grammar files the commas between names under the name
        // field too ("a, _" gives a, ",", _): names are identifiers.
        for (const Node& name : spec.ChildrenByField("name"))
          if (name.Kind() == "identifier") add(std::string(name.Text()));
      }
    }
  }
  return out;
}

bool buildConstraint(std::string_view directive) {
  return directive.starts_with("//go:build") || directive.starts_with("// +build");
}

}  // namespace

std::vector<Declared> TopLevelDeclarations(const Tree& tree) {
  std::vector<Declared> out;
  for (const Node& decl : tree.Root().NamedChildren())
    for (std::string& name : namesOf(decl)) out.push_back(Declared{std::move(name), decl});
  return out;
}

std::optional<std::string> Directive(std::string_view comment) {
  std::string_view text = base::TrimRightSpace(comment);
  if (text.starts_with("//go:") || text.starts_with("// +build")) return std::string(text);
  return std::nullopt;
}

FileDeclarations Declarations(const Tree& tree) {
  FileDeclarations out;
  std::vector<std::string> pending;
  bool seenPackage = false;
  auto loose = [&] {
    for (std::string& d : pending) out.loose.push_back(std::move(d));
    pending.clear();
  };
  // Go's parser gathers the directives it meets and hands them to the next
  // declaration; a package clause or an import takes none of them.
  forChildren(tree.Root().raw(), [&](TSNode raw) {
    if (!ts_node_is_named(raw)) return;
    const Node child(raw, tree.Source());
    const std::string_view kind = child.Kind();
    if (kind == "comment") {
      auto d = Directive(child.Text());
      if (!d) return;
      // go generate reads its lines wherever they stand, and a build line
      // below the package clause is a comment to Go: neither belongs to
      // what follows.
      if (d->starts_with("//go:generate") || (seenPackage && buildConstraint(*d))) out.loose.push_back(std::move(*d));
      else pending.push_back(std::move(*d));
      return;
    }
    if (kind == "package_clause") {
      seenPackage = true;
      for (std::string& d : pending) (buildConstraint(d) ? out.constraints : out.loose).push_back(std::move(d));
      pending.clear();
      return;
    }
    if (!declarationKind(kind)) {
      loose();
      return;
    }
    out.decls.push_back(Declaration{namesOf(child), child, std::move(pending)});
    pending.clear();
  });
  loose();
  return out;
}

std::vector<std::string> TopLevelNames(const Tree& tree) {
  std::vector<std::string> names;
  for (Declared& d : TopLevelDeclarations(tree))
    if (d.name != "_") names.push_back(std::move(d.name));
  return names;
}

std::vector<RouteCall> RouteCalls(const Node& root) {
  auto basicLiteral = [](std::string_view kind) {
    return kind == "int_literal" || kind == "float_literal" || kind == "imaginary_literal" || kind == "rune_literal" ||
           kind == "interpreted_string_literal" || kind == "raw_string_literal";
  };
  // The predeclared nil, true, false and iota are identifiers to Go, though
  // the grammar gives them kinds of their own.
  auto identifier = [](std::string_view kind) {
    return kind == "identifier" || kind == "nil" || kind == "true" || kind == "false" || kind == "iota";
  };
  std::vector<RouteCall> out;
  Walk(root, [&](Node n) {
    if (n.Kind() != "call_expression") return true;
    const Node function = n.ChildByField("function");
    if (function.Kind() != "selector_expression") return true;
    const std::vector<Node> args = n.ChildByField("arguments").NamedChildren();
    if (args.size() < 2 || !basicLiteral(args[0].Kind())) return true;
    RouteCall call;
    if (identifier(args[1].Kind())) {
      call.handler = std::string(args[1].Text());
      call.form = RouteCall::Handler::kIdentifier;
    } else if (args[1].Kind() == "selector_expression") {
      call.handler = std::string(args[1].ChildByField("field").Text());
      call.form = RouteCall::Handler::kSelector;
    } else {
      return true;
    }
    std::string_view path = args[0].Text();
    while (!path.empty() && path.front() == '"') path.remove_prefix(1);
    while (!path.empty() && path.back() == '"') path.remove_suffix(1);
    call.name = std::string(function.ChildByField("field").Text());
    call.path = std::string(path);
    call.line = function.Line();
    out.push_back(std::move(call));
    return true;
  });
  return out;
}

}  // namespace tarnvik::gosyntax
