// Go source as a syntax tree (the tree-sitter Go grammar): every component
// that reads Go declarations, calls or types goes through this one wrapper.
//
// Kinds are the grammar's node names ("function_declaration",
// "if_statement", "identifier", ...). Facts worth knowing when printing
// types: a variadic parameter is a "variadic_parameter_declaration"; a
// channel's direction is in its unnamed "<-" and "chan" tokens (Children);
// embedded interfaces are "type_elem", methods "method_elem"; aliases are
// "type_alias"; a lone unnamed result is a bare type node; nil, true, false
// and iota have kinds of their own ("nil", "true", "false", "iota"); the
// basic literals are "int_literal", "float_literal", "imaginary_literal",
// "rune_literal", "interpreted_string_literal" and "raw_string_literal";
// comments ("comment") can stand anywhere, also between call arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tree_sitter/api.h>

#include "internal/base/error.hpp"

namespace tarnvik::gosyntax {

// A node of a parsed tree; valid while its Tree lives. A null node (absent
// child, no parent) answers empty values.
class Node {
 public:
  Node() = default;
  Node(TSNode node, std::string_view source) : node_(node), source_(source) {}

  bool IsNull() const { return ts_node_is_null(node_); }
  bool IsNamed() const { return !IsNull() && ts_node_is_named(node_); }
  // The grammar's name of the node ("" for a null node).
  std::string_view Kind() const;
  // The source text the node spans.
  std::string_view Text() const;
  // 1-based line of the node's start; its last line.
  int Line() const;
  int EndLine() const;
  // Byte offsets of the node's start and end in the file.
  uint32_t StartByte() const;
  uint32_t EndByte() const;

  // The child under a field of the grammar ("name", "type", "parameters",
  // "result", "body", "function", "arguments", ...).
  Node ChildByField(std::string_view field) const;
  // Every child under a field, in source order: the names of "a, b int"
  // are two "name" children of one parameter_declaration.
  std::vector<Node> ChildrenByField(std::string_view field) const;
  // The named children in source order, comments left out.
  std::vector<Node> NamedChildren() const;
  // Every child, unnamed tokens and comments included.
  std::vector<Node> Children() const;
  Node Parent() const;

  TSNode raw() const { return node_; }
  // The whole text of the file the node belongs to.
  std::string_view FileSource() const { return source_; }

 private:
  TSNode node_{};
  std::string_view source_;
};

// A parsed file. It owns its source, so its nodes' texts stay valid while
// it lives; it can be moved but not copied.
class Tree {
 public:
  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  ~Tree();

  Node Root() const;
  const std::string& Source() const;

 private:
  friend Result<Tree> Parse(std::string source);
  friend Result<std::string> PackageName(std::string_view source);
  struct State;
  explicit Tree(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// How much of its thread's processor time a parse of that many bytes may
// take. The runtime's recovery from a long run of broken text costs the
// square of its length (150 KB of "a.a.a..." takes minutes), while a sound
// file of megabytes parses in a fraction of a second: 2 s, and 4 s more for
// each MiB.
std::chrono::nanoseconds ParseBudget(size_t bytes);

// Parses text with parser, which must have the Go grammar set, within the
// budget of processor time. Fails when the text is beyond the runtime's
// size or the parse stopped at the budget: "Go source too costly to parse:
// stopped after 2.6s of work". The parser is ready for the next text either
// way; the caller owns the tree.
Result<TSTree*> ParseWithin(TSParser* parser, std::string_view text, std::chrono::nanoseconds budget);

// The whole file, comments included, parsed within ParseBudget. A tree
// holding any ERROR or MISSING node is a parse error: "syntax error at line
// %d, column %d" for the first.
Result<Tree> Parse(std::string source);

// The name of the package clause. It answers also when the text is broken
// only after the clause; "no package clause" otherwise.
Result<std::string> PackageName(std::string_view source);
// The same for a file already parsed, which is not parsed again.
Result<std::string> PackageName(const Tree& tree);

// Whether a parsed file is a Go source file, not merely text the grammar
// takes (it reads statements at the top level, and a file without a package
// clause): after its comments a package clause, then imports, then only
// function, method, type, variable and constant declarations. Fails with
// what stands in the way, named by its first token: "expected package
// clause, found ok", "expected declaration, found x at line 3".
Result<void> CheckSourceFile(const Tree& tree);

// The names a file declares at its top level, in source order: functions,
// types, variables and constants by their names, methods as
// "Receiver.Method" (the receiver's type name without pointer or type
// parameters); the blank identifier is left out.
std::vector<std::string> TopLevelNames(const Tree& tree);

// The type name of a method declaration's receiver: "T" of (s *T), (T),
// (s *T[K]); empty for a function.
std::string ReceiverName(const Node& method);

// Each name a top-level declaration declares, as TopLevelNames spells it,
// the blank identifier included, with the declaration it stands in: a
// grouped "var ( a, b int )" gives two, both with the one var_declaration.
struct Declared {
  std::string name;
  Node decl;
};
std::vector<Declared> TopLevelDeclarations(const Tree& tree);

// Text printed from a node one level at a time: expand appends the pieces
// of the node it is given, texts and child nodes in order, and each child
// node is expanded in its turn. No recursion and one output string, so a
// type nested twenty thousand deep ("*...*int") prints like a shallow one.
using Piece = std::variant<std::string, Node>;
using Pieces = std::vector<Piece>;
std::string PrintPieces(const Node& root, const std::function<void(const Node&, Pieces&)>& expand);

// A call shaped like a route registration, x.Name(<literal>, <handler>, ...)
// (e.GET("/users", list), r.Post("/items", h.Create)). Which names and
// handler forms count is the caller's rule.
struct RouteCall {
  enum class Handler { kIdentifier, kSelector };
  std::string name;     // the selector's final name, as written
  std::string path;     // the first argument's text, leading and trailing '"' removed
  std::string handler;  // the identifier, or the selector's final name
  Handler form = Handler::kIdentifier;
  int line = 0;  // where the called expression begins
};

// Every call under root, in the walk's order, whose callee is a selector,
// whose first argument is a basic literal and whose second is an identifier
// (nil, true, false and iota included) or a selector.
std::vector<RouteCall> RouteCalls(const Node& root);

// The text of a type expression as Go spells it, whatever its kind: names,
// qualified names, pointers, slices, arrays with their length, maps,
// channels with their direction, function types, structs with their tags,
// interfaces with their methods and type sets, generic instances, ~T and
// parenthesised types ("map[string][]*pkg.T", "<-chan func(int) error",
// "struct{ A, B int `json:\"a\"` }"). Comments are left out, and the
// pieces are spaced as gofmt spaces them. An expression of another kind (an
// array's length) prints as its text with its runs of white space made one.
std::string TypeString(const Node& type);

// A parameter, result, receiver or type parameter of a signature: its name
// (empty for an unnamed one) and its type (a constraint for a type
// parameter), "...T" for a variadic one.
struct Field {
  std::string name;
  std::string type;
  bool operator==(const Field&) const = default;
};

// What a function or method declaration (or a method of an interface)
// says of itself, every type printed by TypeString. Each name of "a, b
// int" is a field of its own.
struct Signature {
  std::string name;
  std::vector<Field> receiver;  // one field for a method, none for a function
  std::string receiverType;     // the receiver's type name (ReceiverName)
  std::vector<Field> typeParams, params, results;
};
Signature SignatureOf(const Node& decl);
// "func (s *T) Name[K comparable](a int, b string) (n int, err error)"; a
// lone unnamed result stands bare.
std::string FormatSignature(const Signature& sig);

// An import of a file: the name it is given (empty when none, "_" or ".")
// and its path without quotes.
struct Import {
  std::string name;
  std::string path;
};
std::vector<Import> Imports(const Tree& tree);
// The import paths of a head in the plainest form Go files take, read
// without the grammar, which reads them alike (plainhead.cpp); none for a
// head in any other form. That form: comments, blank lines and white space
// around a package clause and import declarations, single or grouped, each
// spec on a line of its own or after a semicolon, each name an ASCII
// identifier (or "." or "_"), each path a quoted ASCII string without
// escapes, and no comment holding a line break where a line has to end.
std::optional<std::vector<std::string>> PlainImports(std::string_view head);
// Where a file's head ends: the byte after its package clause and the
// import declarations that follow it; 0 when it opens with neither.
uint32_t HeadEnd(const Tree& tree);
// The name a package imported from path is used by when the import gives
// none: the last element of the path, the one before it for a major version
// ("v2"), cut at a dot and without a "go-" in front ("gopkg.in/yaml.v3" is
// yaml). A guess: the package clause of the package itself has the last
// word, and it is not read.
std::string ImportedName(std::string_view path);

// The tokens of Go text, as Go's scanner makes them: comments left out and
// a ";" where a line end or the end of the text ends a statement, so layout
// is no part of them. Where Go allows a ";" or "," before a closing ")",
// "]" or "}" to be left out, it is; the texts of literals are whole tokens.
std::vector<std::string_view> Tokens(std::string_view text);
// The tokens of text as one string: two texts that differ in layout and
// comments only have the same key.
std::string TokenKey(std::string_view text);

// A top-level declaration of a file (a function, method, type, variable or
// constant declaration, a group as one): the names it declares as
// TopLevelDeclarations spells them (a method as "Receiver.Method", the
// blank identifier included), its node, and the directives ("//go:embed
// tmpl/*", "//go:noinline") Go attaches to it: every one in the comments
// between the end of the declaration or import before it and its start,
// blank lines between them allowed.
struct Declaration {
  std::vector<std::string> names;
  Node node;
  std::vector<std::string> directives;
};
struct FileDeclarations {
  std::vector<Declaration> decls;
  // The build constraints (//go:build, // +build) above the package clause.
  std::vector<std::string> constraints;
  // The directives that stand on no declaration: others above the package
  // clause, those before an import or after the last declaration.
  std::vector<std::string> loose;
};
// Every top-level declaration of a parsed file, in source order; linear in
// the file.
FileDeclarations Declarations(const Tree& tree);
// A comment that tells the toolchain something: "//go:..." and "// +build
// ...", its trailing white space cut; none for any other comment.
std::optional<std::string> Directive(std::string_view comment);

// A depth-first walk over the named nodes under root (root first, then in
// source order). visit returns false to skip the node's children.
template <typename Visit>
void Walk(Node root, Visit&& visit);

// ---------------------------------------------------------------------------

template <typename Visit>
void Walk(Node root, Visit&& visit) {
  if (root.IsNull()) return;
  const std::string_view source = root.FileSource();
  TSTreeCursor cursor = ts_tree_cursor_new(root.raw());
  for (;;) {
    const TSNode current = ts_tree_cursor_current_node(&cursor);
    bool descend = true;
    if (ts_node_is_named(current)) descend = visit(Node(current, source));
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool more = false;
    for (;;) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        more = true;
        break;
      }
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!more) break;
  }
  ts_tree_cursor_delete(&cursor);
}

}  // namespace tarnvik::gosyntax
