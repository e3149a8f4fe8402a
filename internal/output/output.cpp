#include "internal/output/output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <fmt/core.h>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"

namespace tarnvik::output {
namespace {

constexpr int kDefaultWidth = 80;
// Nesting from a model answer is bounded: past this many block containers
// (quotes, lists) or inline spans (emphasis, links), the rest of the
// element is printed as plain text at the last prefix. The prefix and the
// recursion then stay small however deep the input nests.
constexpr int kMaxBlockDepth = 32;
constexpr int kMaxInlineDepth = 16;
constexpr std::string_view kSeparatorColor = "#3b4261";

struct Palette {
  std::string_view heading, code, codeBlock, link, quote, rule;
};

constexpr Palette kDark{"#7aa2f7", "#e0af68", "#9ece6a", "#7dcfff", "#565f89", "#3b4261"};
constexpr Palette kLight{"#2e59a8", "#8f5e15", "#385f0d", "#006c86", "#6a6f87", "#9699a3"};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The index in the xterm 256-colour palette (its 6x6x6 cube or its grey
// ramp) closest to the colour.
int nearest256(int r, int g, int b) {
  constexpr int kLevels[] = {0, 95, 135, 175, 215, 255};
  auto level = [&](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i)
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    return best;
  };
  const int ri = level(r), gi = level(g), bi = level(b);
  auto dist = [&](int x, int y, int z) { return (x - r) * (x - r) + (y - g) * (y - g) + (z - b) * (z - b); };
  const int cube = 16 + 36 * ri + 6 * gi + bi;
  const int cubeDist = dist(kLevels[ri], kLevels[gi], kLevels[bi]);
  const int grey = std::clamp(((r + g + b) / 3 - 8 + 5) / 10, 0, 23);
  const int greyValue = 8 + 10 * grey;
  return dist(greyValue, greyValue, greyValue) < cubeDist ? 232 + grey : cube;
}

// The SGR parameters of a foreground colour "#rrggbb" at the depth.
std::string colorParams(std::string_view hex, ColorDepth depth) {
  if (depth == ColorDepth::kNone || hex.size() != 7) return {};
  const int r = hexDigit(hex[1]) * 16 + hexDigit(hex[2]);
  const int g = hexDigit(hex[3]) * 16 + hexDigit(hex[4]);
  const int b = hexDigit(hex[5]) * 16 + hexDigit(hex[6]);
  if (depth == ColorDepth::kTrueColor) return fmt::format("38;2;{};{};{}", r, g, b);
  return fmt::format("38;5;{}", nearest256(r, g, b));
}

// Display columns of UTF-8 text; escape sequences take none.
int displayWidth(std::string_view s) { return base::DisplayWidth(s); }

std::string repeat(std::string_view unit, int n) {
  std::string out;
  out.reserve(unit.size() * static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

std::string literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? s : "";
}

bool isType(cmark_node* n, const char* name) { return std::strcmp(cmark_node_get_type_string(n), name) == 0; }

class Writer {
 public:
  explicit Writer(const RenderOptions& o)
      : styled_(o.theme != Theme::kPlain && o.depth != ColorDepth::kNone),
        palette_(o.theme == Theme::kLight ? &kLight : &kDark),
        depth_(o.depth),
        width_(std::max(o.width, 1)),
        code_(params(palette_->code)),
        codeBlock_(params(palette_->codeBlock)),
        heading_(params(palette_->heading, "1")),
        link_(params(palette_->link, "4")),
        quote_(params(palette_->quote)),
        rule_(params(palette_->rule)) {}

  std::string Document(cmark_node* doc, size_t sizeHint) {
    out_.reserve(sizeHint);
    blocks(doc, "", "", false, 0);
    return std::move(out_);
  }

 private:
  // SGR parameters for a colour plus extra attributes; empty when unstyled.
  std::string params(std::string_view color, std::string_view attrs = {}) const {
    if (!styled_) return {};
    std::string p(attrs);
    const std::string c = colorParams(color, depth_);
    if (!c.empty()) p += (p.empty() ? "" : ";") + c;
    return p;
  }

  // text in the style, returning to the enclosing style afterwards.
  static std::string paint(std::string_view text, const std::string& own, const std::string& outer) {
    if (own.empty()) return std::string(text);
    std::string s = "\x1b[" + own + "m";
    s += text;
    s += "\x1b[0m";
    if (!outer.empty()) s += "\x1b[" + outer + "m";
    return s;
  }

  // The SGR parameters of a span inside another: the outer ones, then
  // those of its own not yet there, one colour only (the inner one). A
  // colour runs to the end of a list as params builds it, so nesting never
  // makes the list longer than its few kinds of attribute.
  static std::string join(const std::string& outer, const std::string& own) {
    if (outer.empty()) return own;
    if (own.empty()) return outer;
    auto split = [](std::string_view p) {
      const size_t c = p.starts_with("38;") ? 0 : p.find(";38;");
      if (c == std::string_view::npos) return std::pair{p, std::string_view()};
      return c == 0 ? std::pair{std::string_view(), p} : std::pair{p.substr(0, c), p.substr(c + 1)};
    };
    const auto [outerAttrs, outerColor] = split(outer);
    const auto [ownAttrs, ownColor] = split(own);
    std::string out(outerAttrs);
    auto has = [&](std::string_view a) {
      for (std::string_view rest = out; !rest.empty();) {
        const size_t semi = rest.find(';');
        if (rest.substr(0, semi) == a) return true;
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
      return false;
    };
    for (std::string_view rest = ownAttrs; !rest.empty();) {
      const size_t semi = rest.find(';');
      const std::string_view a = rest.substr(0, semi);
      if (!a.empty() && !has(a)) out += (out.empty() ? "" : ";") + std::string(a);
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    const std::string_view color = ownColor.empty() ? outerColor : ownColor;
    if (!color.empty()) out += (out.empty() ? "" : ";") + std::string(color);
    return out;
  }

  // The text of an element and everything under it, without styling: what
  // is shown past the nesting bounds. Walked with cmark's iterator, so it
  // costs no stack however deep the element nests; each block ends a line.
  static std::string plainText(cmark_node* root) {
    std::string s;
    cmark_iter* it = cmark_iter_new(root);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      if (ev != CMARK_EVENT_ENTER) continue;
      cmark_node* n = cmark_iter_get_node(it);
      const cmark_node_type type = cmark_node_get_type(n);
      const bool isBlock = (type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK;
      if (isBlock && !s.empty() && s.back() != '\n') s += '\n';
      switch (type) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE:
        case CMARK_NODE_CODE_BLOCK:
        case CMARK_NODE_HTML_BLOCK: s += literal(n); break;
        case CMARK_NODE_SOFTBREAK: s += ' '; break;
        case CMARK_NODE_LINEBREAK: s += '\n'; break;
        default: break;
      }
    }
    cmark_iter_free(it);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  std::string inlines(cmark_node* parent, const std::string& active, int depth = 0) {
    std::string s;
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
      const cmark_node_type type = cmark_node_get_type(n);
      if (depth >= kMaxInlineDepth && cmark_node_first_child(n)) {
        s += plainText(n);
        continue;
      }
      switch (type) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE: s += literal(n); break;
        case CMARK_NODE_SOFTBREAK: s += ' '; break;
        case CMARK_NODE_LINEBREAK: s += '\n'; break;
        case CMARK_NODE_CODE: {
          const std::string own = join(active, code_);
          s += paint(literal(n), styled_ ? own : "", active);
          break;
        }
        case CMARK_NODE_EMPH:
        case CMARK_NODE_STRONG: {
          const bool strong = type == CMARK_NODE_STRONG;
          const std::string own = styled_ ? join(active, strong ? "1" : "3") : "";
          s += paint(inlines(n, own, depth + 1), own, active);
          break;
        }
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE: {
          const std::string text = inlines(n, active, depth + 1);
          const char* u = cmark_node_get_url(n);
          const std::string url = u ? u : "";
          const bool image = type == CMARK_NODE_IMAGE;
          std::string shown = image ? "[image: " + text + "]" : text;
          const std::string own = styled_ ? join(active, link_) : "";
          if (url.empty() || url == text || "mailto:" + text == url) {
            s += paint(url.empty() ? shown : url, own, active);
          } else {
            s += shown + " " + paint(url, own, active);
          }
          break;
        }
        default:
          if (isType(n, "strikethrough")) {
            const std::string own = styled_ ? join(active, "9") : "";
            s += paint(inlines(n, own, depth + 1), own, active);
          } else {
            s += inlines(n, active, depth + 1);
          }
      }
    }
    return s;
  }

  // Written straight into the output, which is reserved once for the
  // whole render: a temporary per line was most of a large plan's cost.
  void line(std::string_view prefix, std::string_view text) {
    const size_t start = out_.size();
    out_ += prefix;
    out_ += text;
    size_t end = out_.size();
    while (end > start && base::IsSpace(out_[end - 1])) --end;
    out_.resize(end);
    out_ += '\n';
  }

  // Greedy word wrap: breaks only at spaces, so neither a word nor an escape
  // sequence is ever split.
  void wrap(const std::string& text, std::string first, const std::string& rest) {
    for (std::string_view piece : base::SplitLines(text)) {
      std::string current;
      int currentWidth = 0;
      const std::string* prefix = &first;
      auto flush = [&] {
        line(*prefix, current);
        prefix = &rest;
        current.clear();
        currentWidth = 0;
      };
      const int room = std::max(width_ - displayWidth(rest), 1);
      size_t i = 0;
      bool any = false;
      while (i <= piece.size()) {
        size_t j = piece.find(' ', i);
        if (j == std::string_view::npos) j = piece.size();
        const std::string_view word = piece.substr(i, j - i);
        i = j + 1;
        if (word.empty()) continue;
        const int w = displayWidth(word);
        const int limit = prefix == &first ? std::max(width_ - displayWidth(first), 1) : room;
        if (any && currentWidth + 1 + w > limit) flush();
        else if (any) {
          current += ' ';
          currentWidth += 1;
        }
        current += word;
        currentWidth += w;
        any = true;
      }
      flush();
      first = rest;
    }
  }

  void blank(const std::string& rest) { line(rest, ""); }

  void blocks(cmark_node* parent, const std::string& first, const std::string& rest, bool tight, int depth) {
    bool firstChild = true;
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
      if (!firstChild && !tight) blank(rest);
      block(n, firstChild ? first : rest, rest, tight, depth);
      firstChild = false;
    }
  }

  void block(cmark_node* n, const std::string& first, const std::string& rest, bool tight, int depth) {
    const cmark_node_type type = cmark_node_get_type(n);
    if (depth >= kMaxBlockDepth &&
        (type == CMARK_NODE_BLOCK_QUOTE || type == CMARK_NODE_LIST || type == CMARK_NODE_ITEM || isType(n, "table"))) {
      wrap(plainText(n), first, rest);
      return;
    }
    switch (type) {
      case CMARK_NODE_PARAGRAPH: wrap(inlines(n, ""), first, rest); return;
      case CMARK_NODE_HEADING: {
        const std::string own = heading_;
        const std::string marks = repeat("#", cmark_node_get_heading_level(n)) + " ";
        wrap(paint(marks + inlines(n, own), own, ""), first, rest);
        return;
      }
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_BLOCK: {
        std::string text = literal(n);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        const bool code = cmark_node_get_type(n) == CMARK_NODE_CODE_BLOCK;
        const std::string own = code ? codeBlock_ : "";
        const std::string indent = code ? "    " : "";
        bool head = true;
        for (std::string_view l : base::SplitLines(text)) {
          line(head ? first : rest, indent + paint(l, own, ""));
          head = false;
        }
        return;
      }
      case CMARK_NODE_BLOCK_QUOTE: {
        const std::string bar = paint("│", quote_, "") + " ";
        blocks(n, first + bar, rest + bar, false, depth + 1);
        return;
      }
      case CMARK_NODE_LIST: {
        const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
        const bool tightList = cmark_node_get_list_tight(n) != 0;
        int number = cmark_node_get_list_start(n);
        const char delim = cmark_node_get_list_delim(n) == CMARK_PAREN_DELIM ? ')' : '.';
        bool head = true;
        for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
          if (!head && !tightList) blank(rest);
          std::string marker = ordered ? fmt::format("{}{} ", number++, delim) : "• ";
          if (isType(item, "tasklist")) {
            marker += cmark_gfm_extensions_get_tasklist_item_checked(item) ? "[x] " : "[ ] ";
          }
          const std::string pad(static_cast<size_t>(displayWidth(marker)), ' ');
          blocks(item, (head ? first : rest) + marker, rest + pad, tightList, depth + 1);
          head = false;
        }
        return;
      }
      case CMARK_NODE_THEMATIC_BREAK: {
        const int w = std::max(width_ - displayWidth(rest), 3);
        line(first, styled_ ? paint(repeat("─", w), rule_, "") : repeat("-", std::min(w, 8)));
        return;
      }
      default:
        if (isType(n, "table")) {
          table(n, first, rest);
          return;
        }
        blocks(n, first, rest, tight, depth + 1);
    }
  }

  void table(cmark_node* n, const std::string& first, const std::string& rest) {
    const uint16_t columns = cmark_gfm_extensions_get_table_columns(n);
    const uint8_t* align = cmark_gfm_extensions_get_table_alignments(n);
    std::vector<std::vector<std::string>> rows;
    std::vector<int> widths(columns, 0);
    size_t headerRows = 0;
    for (cmark_node* row = cmark_node_first_child(n); row; row = cmark_node_next(row)) {
      if (cmark_gfm_extensions_get_table_row_is_header(row)) ++headerRows;
      auto& cells = rows.emplace_back();
      for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
        cells.push_back(inlines(cell, ""));
      }
      cells.resize(columns);
      for (size_t c = 0; c < columns; ++c) widths[c] = std::max(widths[c], displayWidth(cells[c]));
    }
    const std::string border = rule_;
    const std::string sep = " " + paint("│", border, "") + " ";
    bool head = true;
    for (size_t r = 0; r < rows.size(); ++r) {
      std::string text;
      for (size_t c = 0; c < columns; ++c) {
        const int gap = widths[c] - displayWidth(rows[r][c]);
        const char a = align ? static_cast<char>(align[c]) : 0;
        const int left = a == 'r' ? gap : a == 'c' ? gap / 2 : 0;
        if (c) text += sep;
        text += std::string(static_cast<size_t>(left), ' ') + rows[r][c] +
                std::string(static_cast<size_t>(gap - left), ' ');
      }
      line(head ? first : rest, text);
      head = false;
      if (r + 1 == headerRows) {
        std::string rule;
        for (size_t c = 0; c < columns; ++c) rule += (c ? "─┼─" : "") + repeat("─", widths[c]);
        line(rest, paint(rule, border, ""));
      }
    }
  }

  bool styled_;
  const Palette* palette_;
  ColorDepth depth_;
  int width_;
  // The SGR parameters of each element, worked out once per render.
  std::string code_, codeBlock_, heading_, link_, quote_, rule_;
  std::string out_;
};

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

// The parser opens one container per marker, and on thousands of them its
// own cost grows far past the renderer's. A line's block markers ("> ",
// "- ", "* ", "+ ", "1. ", "1) ") past the first kMaxMarkers are escaped,
// (the first of them is, and the rest of the line follows it as text):
// what the renderer shows past its depth bound anyway.
constexpr int kMaxMarkers = 2 * kMaxBlockDepth;

// The length of the block marker at s[i], 0 when none begins there.
size_t markerAt(std::string_view s, size_t i) {
  auto spaceAfter = [&](size_t j) { return j == s.size() || s[j] == ' ' || s[j] == '\t' || s[j] == '\n'; };
  if (s[i] == '>') return 1;
  if ((s[i] == '-' || s[i] == '*' || s[i] == '+') && spaceAfter(i + 1)) return 1;
  size_t j = i;
  while (j < s.size() && j - i < 9 && s[j] >= '0' && s[j] <= '9') ++j;
  if (j > i && j < s.size() && (s[j] == '.' || s[j] == ')') && spaceAfter(j + 1)) return j - i + 1;
  return 0;
}

// The text with the markers past kMaxMarkers escaped; none when no line
// has that many.
std::optional<std::string> boundedMarkers(std::string_view md) {
  std::optional<std::string> out;
  size_t copied = 0;
  for (size_t start = 0; start < md.size();) {
    size_t end = md.find('\n', start);
    if (end == std::string_view::npos) end = md.size();
    int count = 0;
    for (size_t i = start; i < end;) {
      if (md[i] == ' ' || md[i] == '\t') {
        ++i;
        continue;
      }
      const size_t n = markerAt(md, i);
      if (n == 0) break;
      if (++count > kMaxMarkers) {
        if (!out) out.emplace();
        out->append(md.substr(copied, i + n - 1 - copied));
        out->push_back('\\');
        copied = i + n - 1;
        break;  // the rest of the line is text now
      }
      i += n;
    }
    start = end + 1;
  }
  if (out) out->append(md.substr(copied));
  return out;
}

}  // namespace

Result<std::string> Render(std::string_view markdown, const RenderOptions& options) {
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  if (!parser) return Fail("markdown parser could not be created");
  for (const char* name : {"table", "strikethrough", "tasklist", "autolink"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (!ext || !cmark_parser_attach_syntax_extension(parser, ext)) {
      cmark_parser_free(parser);
      return Failf("markdown extension %s is not available", name);
    }
  }
  const std::optional<std::string> bounded = boundedMarkers(markdown);
  const std::string_view text = bounded ? std::string_view(*bounded) : markdown;
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(parser);
  if (!doc) {
    cmark_parser_free(parser);
    return Fail("markdown could not be parsed");
  }
  // Styles and prefixes make the output somewhat longer than the input.
  std::string out = Writer(options).Document(doc, markdown.size() + markdown.size() / 2 + 64);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

Theme DetectTheme() {
  // COLORFGBG is "fg;bg" (sometimes "fg;default;bg"); the last field is the
  // background's palette index, where 0-6 and 8 are the dark ones.
  const char* v = std::getenv("COLORFGBG");
  if (!v) return Theme::kLight;
  std::string_view s(v);
  const size_t semi = s.rfind(';');
  if (semi == std::string_view::npos) return Theme::kLight;
  const std::string_view bg = s.substr(semi + 1);
  if (bg.empty() || bg.size() > 2 || !std::all_of(bg.begin(), bg.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Theme::kLight;
  const int index = std::stoi(std::string(bg));
  return (index <= 6 || index == 8) ? Theme::kDark : Theme::kLight;
}

ColorDepth DetectColorDepth() {
  const char* term = std::getenv("TERM");
  if (!term || !*term || std::string_view(term) == "dumb") return ColorDepth::kNone;
  const char* ct = std::getenv("COLORTERM");
  const std::string colorterm = ct ? base::ToLower(ct) : "";
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorDepth::kTrueColor;
  return ColorDepth::k256;
}

Rendered RenderMarkdown(std::string_view markdown) {
  RenderOptions o;
  if (stdoutIsTerminal()) {
    o.theme = DetectTheme();
    o.depth = DetectColorDepth();
  }
  // Control characters of the answer itself are shown, never sent; the
  // styles are added after.
  const std::string shown = base::Printable(markdown);
  auto r = Render(shown, o);
  if (!r) return {shown, r.error()};
  return {std::move(*r), {}};
}

int GetTerminalWidth() {
  if (!stdoutIsTerminal()) return kDefaultWidth;
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col < 1) return kDefaultWidth;
  return ws.ws_col;
}

std::string Separator() {
  const std::string line = repeat("━", GetTerminalWidth());
  if (!stdoutIsTerminal()) return line;
  const std::string p = colorParams(kSeparatorColor, DetectColorDepth());
  if (p.empty()) return line;
  return "\x1b[" + p + "m" + line + "\x1b[0m";
}

}  // namespace tarnvik::output
