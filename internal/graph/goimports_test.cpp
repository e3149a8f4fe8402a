#include "internal/graph/goimports.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnvik::graph {
namespace {

using List = std::vector<std::string>;

// Runs of comment lines, before the imports and inside an import list, the
// longest past the 70,000 lines that once corrupted the heap as the tree
// was freed (the sanitizer build stops at such a fault).
TEST(GoImportReader, LongRunsOfCommentsParse) {
  GoImportReader reader;
  for (int lines : {70000, 100000}) {
    SCOPED_TRACE(lines);
    std::string run;
    run.reserve(static_cast<size_t>(lines) * 5);
    for (int i = 0; i < lines; ++i) run += "// c\n";
    const std::string head = "package main\n" + run + "import \"fmt\"\nimport (\n" + run + "\t\"os\"\n" + run + ")\n";
    auto got = reader.imports(head);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (List{"fmt", "os"}));
    auto bare = reader.imports("package main\n" + run);
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->empty());
  }
}

TEST(GoImportReader, NoClauseOrABrokenHeadGivesNone) {
  GoImportReader reader;
  EXPECT_FALSE(reader.imports("import \"fmt\"\n").has_value());
  EXPECT_FALSE(reader.imports("package main\nimport (\n\t\"fmt\"\n").has_value());
  auto spaced = reader.imports("// lead\npackage main // clause\n/* a */ import f \"fmt\"\n");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(*spaced, (List{"fmt"}));
}

}  // namespace
}  // namespace tarnvik::graph
