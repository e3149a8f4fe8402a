#include "internal/tools/docanswer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnvik::tools {
namespace {

TEST(MarkdownHeadings, ReadsTheOutline) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  };
  for (const Case& c : {
           Case{"atx",
                "# One\n## Two ##\n###   Three   spaced\n####### seven\n#nospace\n",
                {"One", "Two", "Three spaced"}},
           Case{"setext", "Title\n=====\n\nSub title\nover two lines\n---\n", {"Title", "Sub title over two lines"}},
           Case{"fences skipped", "```sh\n# comment\n```\n~~~~\n# also\n~~~\n# still code\n~~~~\n# Real\n", {"Real"}},
           Case{"an unclosed fence hides the rest", "# A\n```\n# B\n", {"A"}},
           Case{"indented code", "    # not a heading\n\n# Yes\n", {"Yes"}},
           Case{"a rule under a list is no heading", "- item\n---\n> quote\n---\n", {}},
           Case{"crlf", "# A\r\nB\r\n==\r\n", {"A", "B"}},
           Case{"closing hashes kept when glued", "# C#\n", {"C#"}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markdownHeadings(c.text), c.want);
  }
  EXPECT_EQ(markdownHeadings("<h1 align=\"center\"><img src=x> Cobra</h1>\n", true), std::vector<std::string>{"Cobra"});
  EXPECT_TRUE(markdownHeadings("<h1>Cobra</h1>\n").empty());
}

TEST(CheckKeepsHeadings, KeepsTheOutlineOfTheDocument) {
  const std::string readme = "# Cobra\n\nIntro.\n\n## Install\n\n## Usage\n";
  struct Case {
    std::string name, after, refusal;
  };
  for (const Case& c : {
           Case{"ok", "ok", "answer is not Markdown: README.md would have no heading"},
           Case{"one dropped", "# Cobra\n\n## Usage\n", "answer drops headings of README.md: Install"},
           Case{"all but the title", "# Cobra\n", "answer drops headings of README.md: Install, Usage"},
           Case{"reworded under, one added", "# Cobra\n\nNew intro.\n\n## install\n\nStep.\n\n## Usage\n\n## Export\n",
                ""},
           Case{"levels changed", "Cobra\n=====\n\n### Install\n\n### Usage\n", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto checked = checkKeepsHeadings("README.md", readme, c.after);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace tarnvik::tools
