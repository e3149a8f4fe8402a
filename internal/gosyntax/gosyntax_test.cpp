/*
 * Tests of the Go parsing layer: Parse turns source into a Tree or an error naming line and
 * column, Node gives kinds, text, fields, lines and children, and Walk visits nodes in pre-order
 * with the callback's answer deciding whether to enter children. The helpers find and kinds let
 * table-driven cases ask for the first node of a kind and the kinds of its children. Other cases
 * hold PackageName from text and from a tree to the same answers, CheckSourceFile to Go's rules,
 * the top-level name lists to source order, and ParseWithin to its time budget with a reused
 * parser.
 */
#include "internal/gosyntax/gosyntax.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

// The grammar's entry point, declared with C linkage so the runtime calls below can reach it
// without the wrapper.
extern "C" const TSLanguage* tree_sitter_go(void);

namespace tarnvik::gosyntax {
namespace {

// The first named node of the kind, in walk order.
Node find(const Tree& tree, std::string_view kind) {
  // A default Node is null, and stays so when no node matches; once one is found, every later
  // visit answers false at once, so no further subtree is entered.
  Node found;
  Walk(tree.Root(), [&](Node n) {
    if (!found.IsNull()) return false;
    if (n.Kind() == kind) {
      found = n;
      return false;
    }
    return true;
  });
  return found;
}

std::vector<std::string> kinds(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.emplace_back(n.Kind());
  return out;
}

// The grammar is compiled against one runtime; the runtime must read the
// tables it was generated for.
TEST(Parse, TheRuntimeReadsTheGrammarsVersion) {
  // The grammar's table version must lie within the range this runtime reads, and setting the
  // language then succeeds.
  const uint32_t abi = ts_language_abi_version(tree_sitter_go());
  EXPECT_GE(abi, static_cast<uint32_t>(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION));
  EXPECT_LE(abi, static_cast<uint32_t>(TREE_SITTER_LANGUAGE_VERSION));
  TSParser* parser = ts_parser_new();
  EXPECT_TRUE(ts_parser_set_language(parser, tree_sitter_go()));
  ts_parser_delete(parser);
}

TEST(Parse, FactsOfTheGrammar) {
  struct Case {
    std::string name, source, kind;
    std::string text;                         // of the first node of kind
    std::vector<std::string> named_children;  // of that node, when given
  };
  const std::vector<Case> cases = {
      {"variadic parameter", "package p\nfunc f(xs ...int) {}\n", "variadic_parameter_declaration", "xs ...int", {}},
      {"receive-only channel", "package p\nvar c <-chan int\n", "channel_type", "<-chan int", {}},
      {"embedded interface and method",
       "package p\ntype I interface{ io.Reader; M(x int) error }\n",
       "interface_type",
       "interface{ io.Reader; M(x int) error }",
       {"type_elem", "method_elem"}},
      {"alias", "package p\ntype A = B\n", "type_alias", "A = B", {"type_identifier", "type_identifier"}},
      {"lone unnamed result",
       "package p\nfunc f() error { return nil }\n",
       "function_declaration",
       "func f() error { return nil }",
       {"identifier", "parameter_list", "type_identifier", "block"}},
      {"nil has its own kind", "package p\nvar x = nil\n", "nil", "nil", {}},
      {"iota has its own kind", "package p\nconst x = iota\n", "iota", "iota", {}},
      {"true has its own kind", "package p\nvar x = true\n", "true", "true", {}},
      {"false has its own kind", "package p\nvar x = false\n", "false", "false", {}},
      {"int literal", "package p\nvar x = 0x1F\n", "int_literal", "0x1F", {}},
      {"float literal", "package p\nvar x = 1.5e3\n", "float_literal", "1.5e3", {}},
      {"imaginary literal", "package p\nvar x = 2i\n", "imaginary_literal", "2i", {}},
      {"rune literal", "package p\nvar x = 'a'\n", "rune_literal", "'a'", {}},
      {"interpreted string", "package p\nvar s = \"a\\n\"\n", "interpreted_string_literal", "\"a\\n\"", {}},
      {"raw string", "package p\nvar s = `a`\n", "raw_string_literal", "`a`", {}},
      {"comments between call arguments are left out",
       "package p\nvar x = f(a, /* b */ c)\n",
       "argument_list",
       "(a, /* b */ c)",
       {"identifier", "identifier"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = Parse(c.source);
    ASSERT_TRUE(tree) << tree.error().message();
    const Node n = find(*tree, c.kind);
    ASSERT_FALSE(n.IsNull());
    EXPECT_EQ(n.Text(), c.text);
    EXPECT_EQ(n.Line(), 2);
    // An empty list means the children go unchecked, not that the node has none.
    if (!c.named_children.empty()) {
      EXPECT_EQ(kinds(n.NamedChildren()), c.named_children);
    }
  }
}

TEST(Parse, ChannelDirectionIsInTheUnnamedTokens) {
  auto tree = Parse("package p\nvar c chan<- int\n");
  ASSERT_TRUE(tree);
  // Direction is no field of channel_type; the unnamed tokens "chan" then "<-" mark a send-only
  // channel, as channelPrefix reads them.
  const Node ch = find(*tree, "channel_type");
  std::vector<std::string> tokens;
  for (const Node& n : ch.Children())
    if (!n.IsNamed()) tokens.emplace_back(n.Kind());
  EXPECT_EQ(tokens, (std::vector<std::string>{"chan", "<-"}));
}

TEST(Parse, FieldsLinesAndParent) {
  auto tree = Parse("package p\n\n// M does it.\nfunc (s *S) M(a int) (int, error) {\n\treturn 0, nil\n}\n");
  ASSERT_TRUE(tree);
  const Node m = find(*tree, "method_declaration");
  EXPECT_EQ(m.ChildByField("name").Text(), "M");
  EXPECT_EQ(m.ChildByField("receiver").Text(), "(s *S)");
  EXPECT_EQ(m.ChildByField("result").Text(), "(int, error)");
  // A field the node lacks comes back as a null node rather than an error.
  EXPECT_TRUE(m.ChildByField("type_parameters").IsNull());
  EXPECT_EQ(m.Line(), 4);
  EXPECT_EQ(m.EndLine(), 6);
  EXPECT_EQ(m.Parent().Kind(), "source_file");
  EXPECT_EQ(find(*tree, "comment").Text(), "// M does it.");
  EXPECT_EQ(find(*tree, "comment").Line(), 3);
}

TEST(Parse, EveryNameOfAGroupedParameter) {
  auto tree = Parse("package p\nfunc f(a, b int, c string) {}\n");
  ASSERT_TRUE(tree);
  std::vector<std::string> names;
  // Only the first parameter_declaration, "a, b int", is found, so "c" is absent; a node without
  // the field gives an empty list.
  for (const Node& n : find(*tree, "parameter_declaration").ChildrenByField("name")) names.emplace_back(n.Text());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(find(*tree, "block").ChildrenByField("name").empty());
}

TEST(Walk, PreOrderInSourceOrderAndSkipsChildren) {
  auto tree = Parse("package p\nfunc a() { if x { y() } }\nfunc b() {}\n");
  ASSERT_TRUE(tree);
  std::vector<std::string> seen;
  // Answering false skips only that node's children: the walk goes on to the sibling declaration,
  // so "b" is still seen while the "if" inside a's body is not.
  Walk(tree->Root(), [&](Node n) {
    if (n.Kind() == "function_declaration") seen.emplace_back(n.ChildByField("name").Text());
    if (n.Kind() == "if_statement") seen.emplace_back("if");
    return n.Kind() != "block";  // bodies skipped: no "if"
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  seen.clear();
  Walk(tree->Root(), [&](Node n) {
    if (n.Kind() == "function_declaration") seen.emplace_back(n.ChildByField("name").Text());
    if (n.Kind() == "if_statement") seen.emplace_back("if");
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "if", "b"}));
}

TEST(Parse, ErrorsNameTheirPlace) {
  struct Case {
    std::string source, message;
  };
  // The third source ends inside its literal, so only the message's start is held and not which
  // line is named.
  for (const Case& c : {Case{"package p\nfunc f() {\n\tx := \n}\n", "syntax error at line 3"},
                        Case{"package p\nfunc f( {}\n", "syntax error at line 2"},
                        Case{"package p\nvar x = [\n", "syntax error at line"}}) {
    SCOPED_TRACE(c.source);
    auto tree = Parse(c.source);
    ASSERT_FALSE(tree);
    EXPECT_NE(tree.error().message().find(c.message), std::string::npos) << tree.error().message();
  }
}

// The broken text sits under twenty thousand nested stars, and the error must still be reported
// with its place.
TEST(Parse, AnErrorDeepInTheTreeIsFound) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "*";
  auto tree = Parse("package p\nvar x " + deep + "\n");
  ASSERT_FALSE(tree);
  EXPECT_NE(tree.error().message().find("syntax error at line"), std::string::npos) << tree.error().message();
}

TEST(Parse, ErrorNamesLineAndColumn) {
  struct Case {
    std::string source, message;
  };
  for (const Case& c : {Case{"package p\nfunc f() {\n\tg(1\n}\n", "syntax error at line 3, column 5"},  // no ")"
                        Case{"package p\n\nfunc f() {\n\tif x {\n}\n", "syntax error at line 6, column 1"}}) {
    SCOPED_TRACE(c.source);
    auto tree = Parse(c.source);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message(), c.message);
  }
}

// Seventy thousand comment lines in a row once corrupted the heap as the
// tree was freed; they parse now, and a node with that many children lists
// them (a walk from the first child for each one would take their square).
TEST(Parse, ALongRunOfCommentsParses) {
  std::string run;
  for (int i = 0; i < 70000; ++i) run += "// c\n";
  auto tree = Parse("package main\n" + run + "func main() {\n" + run + "}\n");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(kinds(tree->Root().NamedChildren()), (std::vector<std::string>{"package_clause", "function_declaration"}));
  // The root holds the package clause, the seventy thousand comments before the function and the
  // function itself: 1 + 70000 + 1; the comments in the body belong to its block, and
  // NamedChildren leaves all comments out.
  EXPECT_EQ(tree->Root().Children().size(), 70002u);
  EXPECT_EQ(find(*tree, "function_declaration").Line(), 70002);
  auto name = PackageName("package main\n" + run);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "main");
  auto broken = Parse("package main\n" + run + "func (\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("syntax error at line 7000", 0), 0u) << broken.error().message();
}

// Recovering from a long run of broken text costs the runtime the square of
// its length: 150 KB of it would parse for minutes. The parse stops at its
// budget, and the parser then reads the next text from its start.
TEST(Parse, ALongRunOfBrokenTextStopsAtTheBudget) {
  // The raw parser is made here so one parser serves both calls below.
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_go());
  // About 152 KB of text the grammar cannot take, enough that recovery outlasts the 200 ms budget.
  std::string broken = "[s]q";
  for (int i = 0; i < 76000; ++i) broken += "a.";
  auto stopped = ParseWithin(parser, broken, std::chrono::milliseconds(200));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "Go source too costly to parse: stopped after 0.2s of work");

  const std::string sound = "package main\n\nfunc main() {}\n";
  // After a stopped parse the same parser must read the new text whole: no error, and the root
  // ends at the text's last byte; the raw tree returned is the caller's to delete.
  auto next = ParseWithin(parser, sound, ParseBudget(sound.size()));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(*next)));
  EXPECT_EQ(ts_node_end_byte(ts_tree_root_node(*next)), sound.size());
  ts_tree_delete(*next);
  ts_parser_delete(parser);

  // The budget is two seconds for empty text and thirty-four for 8 MiB.
  EXPECT_EQ(ParseBudget(0), std::chrono::seconds(2));
  EXPECT_EQ(ParseBudget(size_t{8} << 20), std::chrono::seconds(34));
}

TEST(PackageName, AnswersUnlessTheClauseIsBroken) {
  struct Case {
    std::string source, name;
    bool ok;
  };
  // A broken body still yields the name since the clause itself is sound; text with no clause,
  // empty text included, yields an error.
  for (const Case& c :
       {Case{"package util\n\nfunc A() {}\n", "util", true}, Case{"// Package x.\npackage x\n", "x", true},
        Case{"package util\n\nfunc A( {\n", "util", true}, Case{"func A() {}\n", "", false}, Case{"", "", false}}) {
    SCOPED_TRACE(c.source);
    auto name = PackageName(c.source);
    ASSERT_EQ(name.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*name, c.name);
    }
  }
}

TEST(PackageName, OfAParsedTreeAnswersAsOfItsText) {
  // Each source here parses, the empty one too, and the tree form must give the same name or the
  // same error message as the text form.
  for (const std::string source :
       {"package util\n\nfunc A() {}\n", "// Package x.\npackage x\n", "func A() {}\n", ""}) {
    SCOPED_TRACE(source);
    auto tree = Parse(source);
    ASSERT_TRUE(tree) << tree.error().message();
    auto fromTree = PackageName(*tree);
    auto fromText = PackageName(source);
    ASSERT_EQ(fromTree.has_value(), fromText.has_value());
    if (fromText) {
      EXPECT_EQ(*fromTree, *fromText);
    } else {
      EXPECT_EQ(fromTree.error().message(), fromText.error().message());
    }
  }
}

TEST(CheckSourceFile, TopLevelKinds) {
  struct Case {
    std::string source, error;  // error empty: a source file
  };
  // A file must open with its package clause, comments aside, and imports may come only before
  // every other declaration; the error names the first token out of place, or "end of file" when
  // only comments remain.
  const std::vector<Case> cases = {
      {"package p\n", ""},
      {"// Licence.\n/* more */\npackage p\n\nimport \"fmt\"\nimport (\n\t\"os\"\n)\n\nfunc f() {}\n"
       "func (s *S[K]) M() {}\ntype S[K any] struct{}\nvar v = 1\nconst c = 2\n// end\n",
       ""},
      {"ok\n", "expected package clause, found ok"},
      {"Done\n", "expected package clause, found Done"},
      {"x := 1\n", "expected package clause, found x"},
      {"func main() {}\n", "expected package clause, found func"},
      {"// only a comment\n", "expected package clause, found end of file"},
      {"package p\nok\n", "expected declaration, found ok at line 2"},
      {"package p\nfunc f() {}\nx := 1\n", "expected declaration, found x at line 3"},
      {"package p\nfunc f() {}\nimport \"fmt\"\n", "expected declaration, found import at line 3"},
      {"package p\npackage q\n", "expected declaration, found package at line 2"},
      {"package p\nfor {}\n", "expected declaration, found for at line 2"},
  };
  for (const Case& c : cases) {
    auto tree = Parse(c.source);
    ASSERT_TRUE(tree) << c.source << tree.error().message();
    auto checked = CheckSourceFile(*tree);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.source << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.source;
      EXPECT_EQ(checked.error().message(), c.error) << c.source;
    }
  }
}

TEST(TopLevelNames, EveryDeclaredName) {
  auto tree = Parse(
      "package p\nimport \"fmt\"\nfunc Helper() {}\nfunc NewStore() *Store { return nil }\n"
      "func (s *Store) Get() {}\nfunc (s Pair[K, V]) Key() K { var k K; return k }\n"
      "type Store struct{}\ntype (\n\tA = int\n\tPair[K, V any] struct{}\n)\n"
      "var x, _, y = 1, 2, 3\nvar (\n\tz int\n)\nconst (\n\tC1 = iota\n\tC2\n)\nfunc init() {}\n");
  ASSERT_TRUE(tree) << tree.error().message();
  // Methods are named Receiver.Method with type parameters dropped, "_" is left out, each name of
  // a grouped spec counts, imports give none, and the order is that of the source.
  EXPECT_EQ(TopLevelNames(*tree), (std::vector<std::string>{"Helper", "NewStore", "Store.Get", "Pair.Key", "Store", "A",
                                                            "Pair", "x", "y", "z", "C1", "C2", "init"}));
}

}  // namespace
}  // namespace tarnvik::gosyntax

namespace tarnvik::gosyntax {
namespace {

TEST(TopLevelNames, NamesOnlyAfterABlankInASpec) {
  auto tree = Parse("package p\n\nconst (\n\ta, _ = 1, 2\n\t_, b = 3, 4\n)\n");
  ASSERT_TRUE(tree) << tree.error().message();
  // TopLevelNames drops the blanks, while TopLevelDeclarations keeps every name of each spec in
  // order, blanks included.
  EXPECT_EQ(TopLevelNames(*tree), (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> all;
  for (const Declared& d : TopLevelDeclarations(*tree)) all.push_back(d.name);
  EXPECT_EQ(all, (std::vector<std::string>{"a", "_", "_", "b"}));
}

// What Go's parser refuses that the grammar takes, and what it takes.
TEST(CheckSourceFile, GoRulesTheGrammarLeavesOut) {
  struct Case {
    std::string body, error;  // empty when Go takes it
  };
  for (const Case& c : {
           Case{"func f() { go g }", "expression in go must be function call at line 3"},
           Case{"func f() { defer g }", "expression in defer must be function call at line 3"},
           Case{"func f() { go g(); defer func() {}() }", ""},
           Case{"var s = \"\\q\"", "unknown escape sequence at line 3"},
           Case{"var r = '\\ud800'", "escape is invalid Unicode code point at line 3"},
           Case{"var r = '\\\"'", "unknown escape sequence at line 3"},
           Case{"var s = \"\\400\"", "escape is invalid Unicode code point at line 3"},
           Case{"var s = \"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\\101\\x41\\u00e9\\U0001F600\" + `\\q`", ""},
           Case{"var r = []rune{'\\'', '\\\\', '\\u00e9', 'x'}", ""},
       }) {
    SCOPED_TRACE(c.body);
    auto tree = Parse("package p\n\n" + c.body + "\n");
    ASSERT_TRUE(tree) << tree.error().message();
    auto checked = CheckSourceFile(*tree);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

TEST(Parse, AByteOrderMarkIsSpace) {
  // The three bytes before "package" are passed over both by Parse and by PackageName read from
  // text.
  auto tree = Parse("\xEF\xBB\xBFpackage lib\n\nfunc F() {}\n");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(PackageName(*tree).value_or(""), "lib");
  EXPECT_EQ(PackageName(std::string_view("\xEF\xBB\xBFpackage lib\n")).value_or(""), "lib");
}

}  // namespace
}  // namespace tarnvik::gosyntax
