// Model answers for the terminal: Markdown rendered with a style that suits
// where standard output goes, and a full-width separator line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::output {

inline constexpr int kWrapWidth = 100;

// Plain has no escape codes at all; dark and light differ only in colours.
enum class Theme { kPlain, kDark, kLight };
// What the terminal shows: 24-bit colour, the 256-colour palette, or none.
enum class ColorDepth { kNone, k256, kTrueColor };

struct RenderOptions {
  Theme theme = Theme::kPlain;
  ColorDepth depth = ColorDepth::kTrueColor;
  int width = kWrapWidth;  // in display columns
};

// Renders GitHub-flavoured Markdown (tables, strikethrough, task lists,
// autolinks). Paragraphs wrap at width display columns between words; a word
// longer than the width keeps a line of its own. The control characters of
// the text, character references decoded, are shown in visible form: the
// only escape sequences in the result are the style's own. The cost is
// linear in the text; shapes that would make the parser's cost or the
// result grow faster are shown as plain text.
Result<std::string> Render(std::string_view markdown, const RenderOptions& options);

// What of a document's outline the renderer's parser sees, in document
// order: each heading (ATX or setext, in quotes and lists too; none inside
// code, an HTML block or a comment) with its level and its text as shown
// (spans and references resolved, runs of white space one blank), and each
// HTML block with its text and level 0, for checks that read headings
// written as HTML. Read under the same bounds as Render, so it costs time
// linear in the text.
struct OutlineItem {
  int level = 0;  // 1 to 6; 0 for an HTML block
  std::string text;
};
Result<std::vector<OutlineItem>> Outline(std::string_view markdown);

struct Rendered {
  std::string text;
  Error error;
};
// Render with the automatic style: plain when standard output is not a
// terminal, else dark or light by the terminal's background, wrapped at
// kWrapWidth. On failure text is the input unchanged and error says why.
Rendered RenderMarkdown(std::string_view markdown);

// The automatic style's parts, from the environment: COLORFGBG tells the
// background (light when unset or unreadable); TERM unset or "dumb" means no
// colour, COLORTERM "truecolor" or "24bit" 24-bit colour, else 256 colours.
Theme DetectTheme();
ColorDepth DetectColorDepth();

// The columns of the terminal on standard output; 80 when it is not a
// terminal, the size cannot be read, or it is below 1.
int GetTerminalWidth();

// "━" repeated GetTerminalWidth() times, in #3b4261 on a terminal that shows
// colour.
std::string Separator();

}  // namespace tarnvik::output
