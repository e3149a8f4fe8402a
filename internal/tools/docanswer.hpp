// The check a Markdown document answer passes before it replaces the
// document: it is Markdown and keeps the document's outline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::tools {

// The headings of a Markdown text in order, found as the renderer's parser
// finds them (output::Outline): ATX ("## Usage") and setext (a line
// underlined with = or -), none inside code, an HTML block or a comment,
// each as the text it shows with runs of white space made one blank. With
// html, the <h1>..<h6> elements of the HTML blocks count too, outside their
// comments. Fails only when the parser cannot be had.
Result<std::vector<std::string>> markdownHeadings(std::string_view text, bool html = false);

// Whether after, a rewrite of the Markdown document before, is Markdown with
// a heading ("answer is not Markdown: README.md would have no heading") and
// keeps every heading of before as often as it stood, case aside; it may
// add sections and reword what stands under them: "answer drops headings of
// README.md: Installation, Example (1 of 2)".
Result<void> checkKeepsHeadings(std::string_view shown, std::string_view before, std::string_view after);

}  // namespace tarnvik::tools
