// The writer: the tree as terminal text, with its palettes and colours.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/base/unicode.hpp"
#include "internal/output/render_internal.hpp"

namespace tarnvik::output {

namespace {

struct Palette {
  std::string_view heading, code, codeBlock, link, quote, rule;
};

constexpr Palette kDark{"#7aa2f7", "#e0af68", "#9ece6a", "#7dcfff", "#565f89", "#3b4261"};
constexpr Palette kLight{"#2e59a8", "#8f5e15", "#385f0d", "#006c86", "#6a6f87", "#9699a3"};

}  // namespace

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

namespace {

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

}  // namespace

// The SGR parameters of a foreground colour "#rrggbb" at the depth.
std::string colorParams(std::string_view hex, ColorDepth depth) {
  if (depth == ColorDepth::kNone || hex.size() != 7) return {};
  const int r = hexDigit(hex[1]) * 16 + hexDigit(hex[2]);
  const int g = hexDigit(hex[3]) * 16 + hexDigit(hex[4]);
  const int b = hexDigit(hex[5]) * 16 + hexDigit(hex[6]);
  if (depth == ColorDepth::kTrueColor) return fmt::format("38;2;{};{};{}", r, g, b);
  return fmt::format("38;5;{}", nearest256(r, g, b));
}

namespace {

// Display columns of UTF-8 text; escape sequences take none.
int displayWidth(std::string_view s) { return base::DisplayWidth(s); }

}  // namespace

std::string repeat(std::string_view unit, int n) {
  std::string out;
  out.reserve(unit.size() * static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

namespace {

// The length of a web address that begins at s[i] (after "www." or a scheme
// "http://", "https://" or "ftp://"), 0 when none does. Like the extended
// autolinks of GitHub's Markdown: a domain of at least two labels, then
// anything up to white space or '<', without trailing punctuation, an
// unmatched closing parenthesis or a trailing "&name;".
size_t webAddressAt(std::string_view s, size_t i) {
  size_t j = i;
  if (s.substr(i).starts_with("www.")) {
    j = i + 4;
  } else {
    bool scheme = false;
    for (std::string_view p : {"http://", "https://", "ftp://"}) {
      if (s.substr(i).starts_with(p)) {
        j = i + p.size();
        scheme = true;
        break;
      }
    }
    if (!scheme) return 0;
  }
  const size_t domain = j;
  int dots = 0;
  size_t lastDot = std::string_view::npos, lastUnderscore = std::string_view::npos, beforeLastDot = 0;
  while (j < s.size()) {
    const char c = s[j];
    if (c == '.') {
      if (j == domain || s[j - 1] == '.') break;
      ++dots;
      beforeLastDot = lastDot == std::string_view::npos ? domain : lastDot;
      lastDot = j;
    } else if (c == '_') {
      lastUnderscore = j;
    } else if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || static_cast<unsigned char>(c) >= 0x80)) {
      break;
    }
    ++j;
  }
  const bool www = s[i] == 'w';
  if (j == domain || (!www && dots == 0)) return 0;
  // No underscore in the last two labels.
  if (lastUnderscore != std::string_view::npos && lastDot != std::string_view::npos && lastUnderscore > beforeLastDot)
    return 0;
  while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n' && s[j] != '<') ++j;
  // Trailing punctuation is the sentence's, not the address's.
  for (size_t end = j;;) {
    if (end <= domain) return 0;
    const char c = s[end - 1];
    if (std::strchr("?!.,:*_~'\"", c)) {
      --end;
    } else if (c == ')') {
      int balance = 0;
      for (size_t k = i; k < end; ++k) balance += s[k] == '(' ? 1 : s[k] == ')' ? -1 : 0;
      if (balance >= 0) return end - i;
      --end;
    } else if (c == ';') {
      size_t k = end - 1;
      while (k > i && std::isalnum(static_cast<unsigned char>(s[k - 1]))) --k;
      if (k > i && s[k - 1] == '&' && k < end - 1) end = k - 1;
      else return end - i;
    } else {
      return end - i;
    }
  }
}

class Writer {
 public:
  Writer(const RenderOptions& o, const Tree& tree)
      : tree_(tree),
        styled_(o.theme != Theme::kPlain && o.depth != ColorDepth::kNone),
        palette_(o.theme == Theme::kLight ? &kLight : &kDark),
        depth_(o.depth),
        width_(std::max(o.width, 1)),
        code_(params(palette_->code)),
        codeBlock_(params(palette_->codeBlock)),
        heading_(params(palette_->heading, "1")),
        link_(params(palette_->link, "4")),
        quote_(params(palette_->quote)),
        rule_(params(palette_->rule)) {}

  std::string Document(size_t sizeHint) {
    out_.reserve(sizeHint);
    blocks(0, "", "", false, 0);
    return std::move(out_);
  }

 private:
  const Node& node(uint32_t i) const { return tree_.at(i); }
  // The text of a node as it may reach the terminal: control characters
  // are shown, never sent. The styling added around it is the only escape
  // sequence in the output.
  std::string shown(const Node& n) const { return base::Printable(tree_.text(n)); }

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
  // is shown past the nesting bounds. Walked with a stack of its own, so it
  // costs no call stack however deep the element nests; each block ends a
  // line.
  std::string plainText(uint32_t root) const {
    std::string s;
    std::vector<uint32_t> next{root};  // the nodes still to visit, the next one last
    while (!next.empty()) {
      const uint32_t i = next.back();
      next.pop_back();
      const Node& n = node(i);
      if (i != root && n.next != kNone) next.push_back(n.next);
      if (n.first != kNone) next.push_back(n.first);
      if (isBlockKind(n.kind) && !s.empty() && s.back() != '\n') s += '\n';
      switch (n.kind) {
        case Kind::kText:
        case Kind::kCode:
        case Kind::kHtml:
        case Kind::kCodeBlock:
        case Kind::kHtmlBlock: s += shown(n); break;
        case Kind::kLineBreak: s += '\n'; break;
        default: break;
      }
    }
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // Text with its web addresses in the link style.
  std::string autolinked(std::string text, const std::string& active) const {
    if (text.find("www.") == std::string::npos && text.find("://") == std::string::npos) return text;
    std::string s;
    size_t copied = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const char before = i == 0 ? ' ' : text[i - 1];
      if (!(before == ' ' || before == '\t' || before == '\n' || before == '*' || before == '_' || before == '~' ||
            before == '('))
        continue;
      const size_t n = webAddressAt(text, i);
      if (n == 0) continue;
      const std::string_view address = std::string_view(text).substr(i, n);
      s.append(text, copied, i - copied);
      const std::string own = styled_ ? join(active, link_) : "";
      if (text[i] == 'w') s += std::string(address) + " " + paint("http://" + std::string(address), own, active);
      else s += paint(address, own, active);
      copied = i + n;
      i = copied - 1;
    }
    s.append(text, copied);
    return s;
  }

  std::string inlines(uint32_t parent, const std::string& active, int depth = 0, bool inLink = false) {
    std::string s;
    for (uint32_t i = node(parent).first; i != kNone; i = node(i).next) {
      const Node& n = node(i);
      if (depth >= kMaxInlineDepth && n.first != kNone) {
        s += plainText(i);
        continue;
      }
      switch (n.kind) {
        case Kind::kText: s += inLink ? shown(n) : autolinked(shown(n), active); break;
        case Kind::kHtml: s += shown(n); break;
        case Kind::kLineBreak: s += '\n'; break;
        case Kind::kCode: {
          const std::string own = join(active, code_);
          s += paint(shown(n), styled_ ? own : "", active);
          break;
        }
        case Kind::kEmph:
        case Kind::kStrong: {
          const std::string own = styled_ ? join(active, n.kind == Kind::kStrong ? "1" : "3") : "";
          s += paint(inlines(i, own, depth + 1, inLink), own, active);
          break;
        }
        case Kind::kStrike: {
          const std::string own = styled_ ? join(active, "9") : "";
          s += paint(inlines(i, own, depth + 1, inLink), own, active);
          break;
        }
        case Kind::kLink:
        case Kind::kImage: {
          const std::string text = inlines(i, active, depth + 1, true);
          const std::string url = shown(n);
          const bool image = n.kind == Kind::kImage;
          std::string label = image ? "[image: " + text + "]" : text;
          const std::string own = styled_ ? join(active, link_) : "";
          if (url.empty() || url == text || "mailto:" + text == url) {
            s += paint(url.empty() ? label : url, own, active);
          } else {
            s += label + " " + paint(url, own, active);
          }
          break;
        }
        default: s += inlines(i, active, depth + 1, inLink);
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

  void blocks(uint32_t parent, const std::string& first, const std::string& rest, bool tight, int depth) {
    bool firstChild = true;
    for (uint32_t i = node(parent).first; i != kNone; i = node(i).next) {
      if (!firstChild && !tight) blank(rest);
      block(i, firstChild ? first : rest, rest, tight, depth);
      firstChild = false;
    }
  }

  void block(uint32_t i, const std::string& first, const std::string& rest, bool tight, int depth) {
    const Node& n = node(i);
    if (depth >= kMaxBlockDepth &&
        (n.kind == Kind::kQuote || n.kind == Kind::kList || n.kind == Kind::kItem || n.kind == Kind::kTable)) {
      wrap(plainText(i), first, rest);
      return;
    }
    switch (n.kind) {
      case Kind::kParagraph: wrap(inlines(i, ""), first, rest); return;
      case Kind::kHeading: {
        const std::string own = heading_;
        const std::string marks = repeat("#", static_cast<int>(n.number)) + " ";
        wrap(paint(marks + inlines(i, own), own, ""), first, rest);
        return;
      }
      case Kind::kCodeBlock:
      case Kind::kHtmlBlock: {
        std::string text = shown(n);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        const bool code = n.kind == Kind::kCodeBlock;
        const std::string own = code ? codeBlock_ : "";
        const std::string indent = code ? "    " : "";
        bool head = true;
        for (std::string_view l : base::SplitLines(text)) {
          line(head ? first : rest, indent + paint(l, own, ""));
          head = false;
        }
        return;
      }
      case Kind::kQuote: {
        const std::string bar = paint("│", quote_, "") + " ";
        blocks(i, first + bar, rest + bar, false, depth + 1);
        return;
      }
      case Kind::kList: {
        const bool ordered = n.flag;
        uint32_t number = n.number;
        const char delim = n.mark == ')' ? ')' : '.';
        bool head = true;
        for (uint32_t item = n.first; item != kNone; item = node(item).next) {
          if (!head && !n.tight) blank(rest);
          std::string marker = ordered ? fmt::format("{}{} ", number++, delim) : "• ";
          if (node(item).mark == 'x') marker += "[x] ";
          else if (node(item).mark == ' ') marker += "[ ] ";
          const std::string pad(static_cast<size_t>(displayWidth(marker)), ' ');
          blocks(item, (head ? first : rest) + marker, rest + pad, n.tight, depth + 1);
          head = false;
        }
        return;
      }
      case Kind::kRule: {
        const int w = std::max(width_ - displayWidth(rest), 3);
        line(first, styled_ ? paint(repeat("─", w), rule_, "") : repeat("-", std::min(w, 8)));
        return;
      }
      case Kind::kTable: table(i, first, rest); return;
      default: blocks(i, first, rest, tight, depth + 1);
    }
  }

  void table(uint32_t t, const std::string& first, const std::string& rest) {
    const size_t columns = node(t).number;
    std::vector<std::vector<std::string>> rows;
    std::vector<int> widths(columns, 0);
    std::vector<char> align(columns, '\0');
    size_t headerRows = 0, textBytes = 0;
    for (uint32_t row = node(t).first; row != kNone; row = node(row).next) {
      if (node(row).flag) ++headerRows;
      auto& cells = rows.emplace_back();
      for (uint32_t cell = node(row).first; cell != kNone && cells.size() < columns; cell = node(cell).next) {
        if (rows.size() == 1) align[cells.size()] = node(cell).mark;
        cells.push_back(inlines(cell, ""));
        textBytes += cells.back().size() + 1;
      }
      while (!cells.empty() && cells.back().empty() && rows.size() > 1) cells.pop_back();
      for (size_t c = 0; c < cells.size(); ++c) widths[c] = std::max(widths[c], displayWidth(cells[c]));
    }
    const std::string sep = " " + paint("│", rule_, "") + " ";
    // Every row is padded to the widest cell of each column, so a few wide
    // cells over many short rows would make the table many times the size of
    // its text. Such a table is shown without the padding.
    size_t rowWidth = 0;
    for (int w : widths) rowWidth += static_cast<size_t>(w) + sep.size();
    const bool padded = rowWidth * rows.size() <= 16 * textBytes + 4096;
    bool head = true;
    for (size_t r = 0; r < rows.size(); ++r) {
      std::string text;
      const size_t shownColumns = padded ? columns : rows[r].size();
      for (size_t c = 0; c < shownColumns; ++c) {
        const std::string empty;
        const std::string& cell = c < rows[r].size() ? rows[r][c] : empty;
        if (c) text += sep;
        if (!padded) {
          text += cell;
          continue;
        }
        const int gap = widths[c] - displayWidth(cell);
        const int left = align[c] == 'r' ? gap : align[c] == 'c' ? gap / 2 : 0;
        text += std::string(static_cast<size_t>(left), ' ') + cell + std::string(static_cast<size_t>(gap - left), ' ');
      }
      line(head ? first : rest, text);
      head = false;
      if (r + 1 == headerRows && padded) {
        std::string rule;
        for (size_t c = 0; c < columns; ++c) rule += (c ? "─┼─" : "") + repeat("─", widths[c]);
        line(rest, paint(rule, rule_, ""));
      }
    }
  }

  const Tree& tree_;
  bool styled_;
  const Palette* palette_;
  ColorDepth depth_;
  int width_;
  // The SGR parameters of each element, worked out once per render.
  std::string code_, codeBlock_, heading_, link_, quote_, rule_;
  std::string out_;
};

}  // namespace

std::string WriteDocument(const RenderOptions& options, const Tree& tree, size_t sizeHint) {
  return Writer(options, tree).Document(sizeHint);
}

}  // namespace tarnvik::output
