/*
 * Table tests for markdownHeadings and checkKeepsHeadings. The headings helper records a failure
 * when the outline cannot be read and then returns an empty list, so the comparison fails too
 * without reading the error's value. ReadsTheOutline checks which lines count as headings and how
 * their text is shown, then the HTML scan. KeepsTheOutlineOfTheDocument feeds before and after
 * pairs under the name README.md and compares the exact refusal message; an empty refusal means
 * the answer has to pass.
 */
#include "internal/tools/docanswer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnvik::tools {
namespace {

std::vector<std::string> headings(std::string_view text, bool html = false) {
  auto found = markdownHeadings(text, html);
  EXPECT_TRUE(found) << found.error().message();
  return found ? *found : std::vector<std::string>{};
}

TEST(MarkdownHeadings, ReadsTheOutline) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  };
  // The expected lists are for html off. A fence opened by ~~~~ is not closed by ~~~. A --- under
  // a list item or a quote is no setext underline. "####### seven" has too many hashes and
  // "#nospace" lacks the blank, so neither is a heading.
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
           Case{"spans shown as text",
                "## The `run` **command** and [its flags](#flags)\n",
                {"The run command and its flags"}},
           Case{"in a quote and a list", "> # Quoted\n\n- ## Listed\n", {"Quoted", "Listed"}},
           Case{"a comment hides its headings", "# A\n\n<!--\n## Hidden\n-->\n\n## B\n", {"A", "B"}},
           Case{"an HTML block holds none", "<div>\n# not one\n</div>\n\n# One\n", {"One"}},
           // CommonMark opens no fence inside an HTML block, so the headings
           // after it are there.
           Case{"a fence line in an HTML block",
                "<div align=\"center\">\n```\n</div>\n\n## Install\n\n## License\n",
                {"Install", "License"}},
           Case{"duplicates kept", "## Example\n\nOne.\n\n## Example\n\nTwo.\n", {"Example", "Example"}},
       }) {
    // All cases share one loop, so the trace labels each failure with its case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headings(c.text), c.want);
  }
  // With html on, tags inside the heading drop out, leaving "Cobra".
  EXPECT_EQ(headings("<h1 align=\"center\"><img src=x> Cobra</h1>\n", true), std::vector<std::string>{"Cobra"});
  // The commented <h2>Old</h2> is removed before the scan, so only New is found.
  EXPECT_EQ(headings("<div>\n<!-- <h2>Old</h2> -->\n<h2>New</h2>\n</div>\n", true), std::vector<std::string>{"New"});
  // With html off, an HTML block yields no heading.
  EXPECT_TRUE(headings("<h1>Cobra</h1>\n").empty());
}

TEST(CheckKeepsHeadings, KeepsTheOutlineOfTheDocument) {
  const std::string readme = "# Cobra\n\nIntro.\n\n## Install\n\n## Usage\n";
  // Here "Example" stands twice, so losing one is reported as "(1 of 2)", and losing both in the
  // commented case as "(2 of 2)".
  const std::string examples = "# Tool\n\n## API\n\n#### Example\n\nOne.\n\n#### Example\n\nTwo.\n\n## License\n";
  struct Case {
    std::string name, before, after, refusal;
  };
  for (const Case& c : {
           // The answer "ok" has no heading at all, so the refusal is the not-Markdown one rather
           // than a list of drops.
           Case{"ok", readme, "ok", "answer is not Markdown: README.md would have no heading"},
           Case{"one dropped", readme, "# Cobra\n\n## Usage\n", "answer drops headings of README.md: Install"},
           Case{"all but the title", readme, "# Cobra\n", "answer drops headings of README.md: Install, Usage"},
           Case{"reworded under, one added", readme,
                "# Cobra\n\nNew intro.\n\n## install\n\nStep.\n\n## Usage\n\n## Export\n", ""},
           Case{"levels changed", readme, "Cobra\n=====\n\n### Install\n\n### Usage\n", ""},
           Case{"one of two of a name dropped", examples, "# Tool\n\n## API\n\n#### Example\n\nOne.\n\n## License\n",
                "answer drops headings of README.md: Example (1 of 2)"},
           Case{"both of a name kept", examples, examples + "\n## Export\n", ""},
           Case{"sections wrapped in a comment", examples,
                "# Tool\n\n<!--\n## API\n\n#### Example\n\n#### Example\n-->\n\n## License\n",
                "answer drops headings of README.md: API, Example (2 of 2)"},
           Case{"headings after a fence line in an HTML block",
                "<div align=\"center\">\n```\n</div>\n\n## Install\n\n## License\n",
                "<div align=\"center\">\n```\n</div>\n\n# New\n",
                "answer drops headings of README.md: Install, License"},
       }) {
    SCOPED_TRACE(c.name);
    // "## install" still keeps "Install" because the counts are case aside. Changing levels
    // passes, because only the texts are compared.
    auto checked = checkKeepsHeadings("README.md", c.before, c.after);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      // ASSERT_FALSE ends the whole test when an answer passes that should be refused. The error
      // of a success is then never read, and the later cases do not run.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace tarnvik::tools
