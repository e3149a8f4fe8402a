// The check a Markdown document answer passes before it replaces the
// document: it is Markdown and keeps the document's outline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::tools {

// The headings of a Markdown text in order, as their text with runs of white
// space made one blank: ATX ("## Usage", closing #s dropped) and setext
// (a line underlined with = or -), none inside fenced code or an indented
// block. With html, one-line <h1>..<h6> elements count too.
std::vector<std::string> markdownHeadings(std::string_view text, bool html = false);

// Whether after, a rewrite of the Markdown document before, is Markdown with
// a heading ("answer is not Markdown: README.md would have no heading") and
// keeps every heading of before, case aside; it may add sections and
// reword what stands under them: "answer drops headings of README.md:
// Installation, Usage".
Result<void> checkKeepsHeadings(std::string_view shown, std::string_view before, std::string_view after);

}  // namespace tarnvik::tools
