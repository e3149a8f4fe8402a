/*
 * Tests GoImportReader on very long comment runs and on heads with no clause or broken syntax. It
 * also checks that PlainImports, wherever it accepts a head, gives exactly what the grammar gives,
 * and that imports falls back to the grammar for every head PlainImports declines.
 */
#include "internal/graph/goimports.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/gosyntax/gosyntax.hpp"

namespace tarnvik::graph {
namespace {

using List = std::vector<std::string>;

// Runs of comment lines, before the imports and inside an import list, the
// longest past the 70,000 lines that once corrupted the heap as the tree
// was freed (the sanitizer build stops at such a fault).
TEST(GoImportReader, LongRunsOfCommentsParse) {
  GoImportReader reader;
  // Both sizes go past the 70,000 lines named above, and each round builds its own head.
  for (int lines : {70000, 100000}) {
    SCOPED_TRACE(lines);
    std::string run;
    run.reserve(static_cast<size_t>(lines) * 5);
    for (int i = 0; i < lines; ++i) run += "// c\n";
    // The run sits between the clause and the first import, inside the list before "os", and again
    // after it, so comments are skipped in every position an import head allows.
    const std::string head = "package main\n" + run + "import \"fmt\"\nimport (\n" + run + "\t\"os\"\n" + run + ")\n";
    auto got = reader.imports(head);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (List{"fmt", "os"}));
    // A clause followed only by comments is a valid head: it gives an empty list, not none.
    auto bare = reader.imports("package main\n" + run);
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->empty());
  }
}

TEST(GoImportReader, NoClauseOrABrokenHeadGivesNone) {
  GoImportReader reader;
  // There is no package clause, so the result is none even though the import itself is well
  // formed.
  EXPECT_FALSE(reader.imports("import \"fmt\"\n").has_value());
  // The import list is never closed, which is a syntax error, so the result is none.
  EXPECT_FALSE(reader.imports("package main\nimport (\n\t\"fmt\"\n").has_value());
  auto spaced = reader.imports("// lead\npackage main // clause\n/* a */ import f \"fmt\"\n");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(*spaced, (List{"fmt"}));
}

// A head read without the grammar reads as the grammar reads it; heads of
// every other form are left to the grammar.
TEST(GoImportReader, PlainHeadsReadAsTheGrammarReadsThem) {
  // Heads PlainImports must accept: semicolons, CRLF line ends, named, dot and blank imports,
  // empty lists, and comments around the clause and the paths.
  const std::vector<std::string> plain = {
      "package main\n",
      "package main",
      "package p;import \"a\"",
      "// Package p does it.\npackage p\n\nimport (\n\t\"fmt\"\n\t\"strings\"\n\n\t\"example.com/bench/p007\"\n)\n\n"
      "// F0x0 joins its words and reports them.\n",
      "// Copyright\n// License\n\n//go:build linux\n\npackage p // clause\n\nimport \"fmt\" // why\nimport f \"os\"\n",
      "package p\r\nimport (\r\n\t. \"a\"\r\n\t_ \"b\" ; x \"c\"\r\n\t/* c */ \"d\" /* e */\r\n)\r\n",
      "package p\nimport (\"a\")\nimport ()\nimport (\n)\n",
      "/* a\n b */ package p\n/* c\n */\nimport \"x/y.z\" /* d */ ; import \"w\"\n/* \xc3\xa9 */\n",
      "package p\nimport (\n\t\"a\"; \"b\";\n)\n",
      "package p;",
      "package p\nimport f\"a\"\nimport .\"b\"\nimport _\"c\"\nimport int \"d\"\n",
  };
  // Heads PlainImports must decline. They include leading bytes before the clause, comments
  // spanning lines between declarations, escaped, raw or non-ASCII paths, keywords as names,
  // missing or doubled separators, unclosed lists or literals, a form feed, and empty or
  // clause-less text.
  const std::vector<std::string> other = {
      "\xEF\xBB\xBFpackage p\nimport \"a\"\n",
      "package p /* a\n */ import \"b\"\n",
      "package p\nimport \"a\" /* b\n */ import \"c\"\n",
      "package p\nimport \"a\\x41\"\n",
      "package p\nimport `a`\n",
      "package p\nimport \"\xc3\xa9\"\n",
      "package _\nimport \"a\"\n",
      "package func\n",
      "package p\nimport func \"a\"\n",
      "package p\nimport \"a\" \"b\"\n",
      "package p\nimport (\"a\" \"b\")\n",
      "package p\nimport \"a\";;\n",
      "package p\nimport (\n\t\"a\"\n",
      "package p\nimport \"a\n",
      "package p\nx := 1\n",
      "package p\nimport \"a\"\n// \x01\n",
      "package p\nimport \"a\"\n/* open\n",
      "package p\xc3\xa9\n",
      "package p\nimport f\xc3\xa9 \"a\"\n",
      "package p\n\f\nimport \"a\"\n",
      "import \"fmt\"\n",
      "package\n",
      "",
  };
  GoImportReader reader;
  for (const std::string& head : plain) {
    SCOPED_TRACE(head);
    auto fast = gosyntax::PlainImports(head);
    auto parsed = reader.parsedImports(head);
    ASSERT_TRUE(fast.has_value());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*fast, *parsed);
  }
  // Checks plain[5] by value, so the two readers cannot agree on a wrong list: its dot, blank,
  // named and commented imports keep only their paths.
  EXPECT_EQ(gosyntax::PlainImports(plain[5]), (List{"a", "b", "c", "d"}));
  for (const std::string& head : other) {
    SCOPED_TRACE(head);
    EXPECT_FALSE(gosyntax::PlainImports(head).has_value());
    // Comparing the optionals also covers heads where both readers give none.
    EXPECT_EQ(reader.imports(head), reader.parsedImports(head));
  }
}

}  // namespace
}  // namespace tarnvik::graph
