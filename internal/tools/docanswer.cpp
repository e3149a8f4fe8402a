/*
 * Reads the headings of a Markdown text from output::Outline and checks that a rewrite keeps them.
 * markdownHeadings takes each outline item with a level as a heading. When asked, it scans the
 * level-0 items as HTML through htmlHeadings, which first strips comments with uncommented.
 * checkKeepsHeadings runs markdownHeadings with HTML on both texts and compares how often each
 * lowercased heading stands in each.
 */
#include "internal/tools/docanswer.hpp"

#include <map>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/output/output.hpp"

namespace tarnvik::tools {
namespace {

// The HTML without its comments: what a browser shows of it.
std::string uncommented(std::string_view html) {
  std::string out;
  for (size_t at = 0; at < html.size();) {
    const size_t open = html.find("<!--", at);
    // When no further "<!--" is found, open is npos, so substr takes the rest of the text.
    out.append(html.substr(at, open == std::string_view::npos ? open : open - at));
    if (open == std::string_view::npos) break;
    const size_t close = html.find("-->", open + 4);
    // A comment that opens and never closes hides all the text after it.
    if (close == std::string_view::npos) break;
    at = close + 3;
  }
  return out;
}

// The inner texts of the <h1>..<h6> elements of an HTML block, tags inside
// dropped.
void htmlHeadings(std::string_view block, std::vector<std::string>& out) {
  const std::string html = uncommented(block);
  // Matching runs on the lowercased copy, but the text is cut from html at the same positions, so
  // ToLower has to keep the length.
  const std::string lower = base::ToLower(html);
  for (size_t at = lower.find("<h"); at != std::string::npos; at = lower.find("<h", at + 2)) {
    // Only "<h" plus a digit 1 to 6, followed by ">" or white space, counts, so <header> and <h7>
    // are skipped.
    if (at + 3 >= lower.size() || lower[at + 2] < '1' || lower[at + 2] > '6') continue;
    if (lower[at + 3] != '>' && !base::IsSpace(lower[at + 3])) continue;
    const size_t open = lower.find('>', at);
    // A tag or a heading left open ends the scan of the whole block.
    if (open == std::string::npos) return;
    const size_t close = lower.find(std::string("</h") + lower[at + 2], open);
    if (close == std::string::npos) return;
    std::string inner;
    bool tag = false;
    // Everything from "<" to ">" is dropped, so <h1 align="center"><img src=x> Cobra</h1> gives "
    // Cobra", squeezed to "Cobra".
    for (char c : std::string_view(html).substr(open + 1, close - open - 1)) {
      if (c == '<') tag = true;
      else if (c == '>') tag = false;
      else if (!tag) inner += c;
    }
    out.push_back(base::SqueezeSpace(inner));
    at = close;
  }
}

}  // namespace

Result<std::vector<std::string>> markdownHeadings(std::string_view text, bool html) {
  auto outline = output::Outline(text);
  if (!outline) return Fail(outline.error());
  std::vector<std::string> out;
  for (const output::OutlineItem& item : *outline) {
    if (item.level > 0) out.push_back(item.text);
    else if (html) htmlHeadings(item.text, out);
  }
  return out;
}

Result<void> checkKeepsHeadings(std::string_view shown, std::string_view before, std::string_view after) {
  // The answer is read first, so an answer with no heading is refused before the old text is read
  // at all.
  auto now = markdownHeadings(after, /*html=*/true);
  if (!now) return Failf("cannot read the headings of %s: %w", shown, now.error());
  if (now->empty()) return Failf("answer is not Markdown: %s would have no heading", shown);
  auto was = markdownHeadings(before, /*html=*/true);
  if (!was) return Failf("cannot read the headings of %s: %w", shown, was.error());
  // Counted, not collected: a document with two "Example" sections keeps
  // both.
  std::map<std::string, size_t, std::less<>> kept, stood;
  for (const std::string& h : *now) ++kept[base::ToLower(h)];
  for (const std::string& h : *was) ++stood[base::ToLower(h)];
  std::map<std::string, bool, std::less<>> named;
  std::string dropped;
  for (const std::string& h : *was) {
    const std::string key = base::ToLower(h);
    // Case aside, two "## Example" before and one after gives had 2 and has 1, named "Example (1
    // of 2)". The named map keeps each lost heading to one mention, however often it stood.
    const size_t had = stood[key], has = kept[key];
    if (has >= had || named[key]) continue;
    named[key] = true;
    std::string name = h.empty() ? std::string("(empty heading)") : h;
    if (had > 1) name += Sprintf(" (%d of %d)", static_cast<int>(had - has), static_cast<int>(had));
    dropped += (dropped.empty() ? "" : ", ") + name;
  }
  if (!dropped.empty()) return Failf("answer drops headings of %s: %s", shown, dropped);
  return Ok();
}

}  // namespace tarnvik::tools
