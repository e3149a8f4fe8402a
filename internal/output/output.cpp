#include "internal/output/output.hpp"

#include <dlfcn.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <md4c.h>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/base/unicode.hpp"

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

// The parsed document, built from the parser's events: one array of nodes
// linked by index, their texts (already decoded) in one pool. Nothing in it
// recurses, so no input can exhaust the stack while it is built or freed.
enum class Kind : uint8_t {
  kDocument,
  kParagraph,
  kHeading,
  kCodeBlock,
  kHtmlBlock,
  kQuote,
  kList,
  kItem,
  kRule,
  kTable,
  kRow,
  kCell,
  kText,
  kCode,
  kHtml,
  kLineBreak,
  kEmph,
  kStrong,
  kStrike,
  kLink,
  kSpan,  // a kind the parser is not asked for, shown as its text
  kImage,
};

constexpr uint32_t kNone = UINT32_MAX;

struct Node {
  Kind kind;
  bool flag = false;    // list: ordered; row: in the header; paragraph: implied by a tight item
  bool tight = false;   // list
  char mark = 0;        // list: the delimiter of its numbers; item: task mark; cell: alignment
  uint32_t number = 0;  // heading level, first number of a list, columns of a table
  uint32_t first = kNone, next = kNone;
  uint32_t at = 0, size = 0;  // the literal text or the link target, in the pool
};

bool isBlockKind(Kind k) { return k <= Kind::kCell; }

// The UTF-8 encoding of a code point; U+FFFD for one that is not a
// character (a surrogate, zero, or past U+10FFFF), as the reference rules say.
void appendCodePoint(std::string& out, uint32_t cp) { base::AppendUTF8(out, cp == 0 ? 0xFFFD : cp); }

struct Entity {
  std::string_view name, text;
};
constexpr Entity kEntities[] = {
#include "internal/output/entities.inc"
};

// The text of a character reference as the parser reports it ("&amp;",
// "&#27;", "&#x1b;"); a name not in the HTML list stays as written.
void appendEntity(std::string& out, std::string_view ref) {
  if (ref.size() >= 4 && ref[1] == '#') {
    const bool hex = ref[2] == 'x' || ref[2] == 'X';
    uint32_t cp = 0;
    for (char c : ref.substr(hex ? 3 : 2, ref.size() - (hex ? 4 : 3))) {
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(hexDigit(c));
      if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range however long
    }
    appendCodePoint(out, cp);
    return;
  }
  const std::string_view name = ref.substr(1, ref.size() - 2);
  const auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                                   [](const Entity& e, std::string_view n) { return e.name < n; });
  out += it != std::end(kEntities) && it->name == name ? it->text : ref;
}

// Bytes the input does not hold, which the parser reads as text and the
// tree turns back into '[' and '-': what stands in for a character that must
// lose its meaning to the parser but not its place in the text.
struct StandIns {
  char bracket = '\x1e', dash = '\x1f';
};

// Two control characters of no meaning to the parser (not white space, not a
// line end, not NUL) that the input lacks; when it holds nearly all of them,
// the last two are used anyway, and those bytes then show as '[' and '-'
// (they would be escaped else).
StandIns chooseStandIns(std::string_view md) {
  bool present[32] = {};
  for (char c : md)
    if (static_cast<unsigned char>(c) < 32) present[static_cast<unsigned char>(c)] = true;
  std::vector<char> free;
  for (unsigned char c = 1; c < 32; ++c)
    if (c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r' && !present[c])
      free.push_back(static_cast<char>(c));
  StandIns s;
  if (free.size() >= 2) s = {free[0], free[1]};
  return s;
}

// Past this many '[' still open in one run of lines, the parser's cost grows
// with the square of their number (each new one is tried against every one
// before). A person's text keeps two or three open; past the bound the rest
// are read as plain text, which is what an unmatched '[' shows anyway.
constexpr int kMaxOpenBrackets = 32;

void boundBrackets(std::string& md, char standIn) {
  int open = 0;
  bool lineBlank = true;
  for (char& c : md) {
    if (c == '\n') {
      if (lineBlank) open = 0;  // a blank line ends every inline run
      lineBlank = true;
      continue;
    }
    if (c != ' ' && c != '\t' && c != '\r') lineBlank = false;
    if (c == '[') {
      if (open >= kMaxOpenBrackets) c = standIn;
      else ++open;
    } else if (c == ']' && open > 0) {
      --open;
    }
  }
}

// The parser copies a reference definition's target and title at every use
// of it, so one long definition used many times costs their product. A
// definition longer than this is read as text (its '[' stands in).
constexpr size_t kMaxDefinition = 512;

void boundDefinitions(std::string& md, char standIn) {
  const size_t n = md.size();
  auto blankAfter = [&](size_t nl) {  // the line after the line end at nl is blank
    size_t k = nl + 1;
    while (k < n && (md[k] == ' ' || md[k] == '\t' || md[k] == '\r')) ++k;
    return k >= n || md[k] == '\n';
  };
  for (size_t i = 0; i < n; ++i) {
    if (md[i] != '[') continue;
    // At the start of a line's text: after indentation and quote marks.
    size_t b = i;
    while (b > 0 && (md[b - 1] == ' ' || md[b - 1] == '\t' || md[b - 1] == '>')) --b;
    if (b > 0 && md[b - 1] != '\n') continue;
    // The label ends before the next '[' (a label holds none unescaped).
    size_t j = i + 1;
    while (j < n && md[j] != ']' && md[j] != '[' && j - i <= 1000) j += md[j] == '\\' ? 2 : 1;
    if (j + 1 >= n || md[j] != ']' || md[j + 1] != ':') continue;
    j += 2;
    const size_t start = j;
    bool newline = false;
    while (j < n && (md[j] == ' ' || md[j] == '\t' || (md[j] == '\n' && !newline))) newline |= md[j++] == '\n';
    while (j < n && md[j] != ' ' && md[j] != '\t' && md[j] != '\n' && j - start <= kMaxDefinition) ++j;
    newline = false;
    while (j < n && (md[j] == ' ' || md[j] == '\t' || (md[j] == '\n' && !newline && !blankAfter(j))))
      newline |= md[j++] == '\n';
    if (j < n && (md[j] == '"' || md[j] == '\'' || md[j] == '(')) {
      const char close = md[j] == '(' ? ')' : md[j];
      for (++j; j < n && md[j] != close && j - start <= kMaxDefinition; ++j) {
        if (md[j] == '\n' && blankAfter(j)) break;
      }
    }
    if (j - start > kMaxDefinition) md[i] = standIn;
  }
}

// The cells of a table's delimiter row ("---|:-:|--:"), 0 when the text is
// none; short tells whether a cell has fewer than the three characters the
// parser wants. widened is the row with every cell of three or more.
size_t delimiterCells(std::string_view cells, bool& shortCell, std::string& widened) {
  std::string_view row = base::TrimSpace(cells);
  if (row.find('|') == std::string_view::npos || row.find('-') == std::string_view::npos) return 0;
  const bool leading = row.starts_with('|'), trailing = row.size() > 1 && row.ends_with('|');
  if (leading) row.remove_prefix(1);
  if (trailing) row.remove_suffix(1);
  widened = leading ? "|" : "";
  shortCell = false;
  size_t count = 0;
  for (size_t c = 0;;) {
    const size_t bar = row.find('|', c);
    const std::string_view cell = base::TrimSpace(row.substr(c, bar == std::string_view::npos ? bar : bar - c));
    const bool left = cell.starts_with(':'), right = cell.size() > 1 && cell.ends_with(':');
    const std::string_view dashes = cell.substr(left, cell.size() - left - right);
    if (dashes.empty() || dashes.find_first_not_of('-') != std::string_view::npos) return 0;
    const size_t width = std::max<size_t>(dashes.size(), 3 - left - right);
    shortCell = shortCell || width != dashes.size();
    if (count++) widened += '|';
    widened += left ? ":" : "";
    widened.append(width, '-');
    widened += right ? ":" : "";
    if (bar == std::string_view::npos) break;
    c = bar + 1;
  }
  if (trailing) widened += '|';
  return count;
}

// The parser gives every row of a table all its columns, so a table of
// many columns over many one-cell rows costs their product. A table whose
// rows lack more cells than this many times its text is read as text (a
// '-' of its delimiter row stands in).
constexpr size_t kMaxPaddingPerByte = 2;

// Tables as the parser should see them: the parser takes a delimiter row
// only when each of its cells has three characters or more ("---", ":-:"),
// where GitHub's tables take one ("-|-"), so short cells under a line with a
// '|' are widened to three, outside fenced code; and tables that would cost
// far more than their size are read as text.
std::string prepareTables(std::string_view md, char standIn) {
  std::string out;
  out.reserve(md.size() + 64);
  // A table's own rows ("-|-" may be a row's text) are never delimiters.
  bool inFence = false, previousHasPipe = false, inTable = false;
  char fence = 0;
  size_t tableEnd = 0;  // a table's rows run to the next blank line
  for (size_t start = 0; start < md.size();) {
    size_t end = md.find('\n', start);
    if (end == std::string_view::npos) end = md.size();
    const std::string_view line = md.substr(start, end - start);
    const size_t next = end + 1;
    auto keep = [&] {
      out.append(line);
      if (end < md.size()) out += '\n';
    };
    // The line's text after quote marks, a list marker and indentation.
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>')) ++i;
    std::string_view body = line.substr(i);
    if (body.size() >= 2 && (body[0] == '-' || body[0] == '*' || body[0] == '+') && body[1] == ' ')
      body.remove_prefix(2);
    while (!body.empty() && (body[0] == ' ' || body[0] == '\t')) body.remove_prefix(1);
    if (body.starts_with("```") || body.starts_with("~~~")) {
      if (!inFence) inFence = true, fence = body[0];
      else if (body[0] == fence) inFence = false;
      previousHasPipe = inTable = false;
      keep();
      start = next;
      continue;
    }
    // Four spaces of indentation (outside a quote) make it indented code.
    const std::string_view prefix = line.substr(0, i), cells = line.substr(i);
    const bool indented = prefix.find('>') == std::string_view::npos && prefix.size() >= 4;
    const bool hasPipe = line.find('|') != std::string_view::npos;
    if (start >= tableEnd && (!hasPipe || base::TrimSpace(line).empty())) inTable = false;
    bool shortCell = false;
    std::string widened;
    const size_t columns =
        !inFence && !inTable && previousHasPipe && !indented ? delimiterCells(cells, shortCell, widened) : 0;
    previousHasPipe = !inFence && hasPipe;
    if (columns == 0) {
      keep();
      start = next;
      continue;
    }
    inTable = true;
    // The rows up to the next blank line, and the cells they lack.
    size_t padding = 0, bytes = line.size();
    for (size_t r = next; r < md.size();) {
      size_t e = md.find('\n', r);
      if (e == std::string_view::npos) e = md.size();
      const std::string_view row = base::TrimSpace(md.substr(r, e - r));
      if (row.empty()) break;
      size_t have = 1;
      for (size_t k = 0; k < row.size(); ++k) {
        if (row[k] == '\\') ++k;
        else if (row[k] == '|' && k != 0 && k + 1 != row.size()) ++have;
      }
      padding += columns > have ? columns - have : 0;
      bytes += e - r + 1;
      r = e + 1;
      tableEnd = r;
    }
    out.append(prefix);
    if (padding > kMaxPaddingPerByte * bytes + 256) {
      std::string plain(shortCell ? std::string_view(widened) : base::TrimSpace(cells));
      plain[plain.find('-')] = standIn;
      out += plain;
    } else {
      out += shortCell ? std::string_view(widened) : cells;
    }
    if (end < md.size()) out += '\n';
    start = next;
  }
  return out;
}

class Tree {
 public:
  Tree(StandIns standIns, size_t inputSize) : standIns_(standIns), urlBudget_(2 * inputSize + 4096) {
    nodes_.push_back({.kind = Kind::kDocument});
    // Reserved, not touched: growing by copies was a large part of the cost.
    nodes_.reserve(inputSize + 16);  // a node takes a byte of input or more
    pool_.reserve(2 * inputSize + 64);
  }

  const Node& at(uint32_t i) const { return nodes_[i]; }
  std::string_view text(const Node& n) const { return std::string_view(pool_).substr(n.at, n.size); }

  static int enterBlock(MD_BLOCKTYPE type, void* detail, void* self) {
    static_cast<Tree*>(self)->block(type, detail);
    return 0;
  }
  static int leaveBlock(MD_BLOCKTYPE type, void*, void* self) {
    static_cast<Tree*>(self)->endBlock(type);
    return 0;
  }
  static int enterSpan(MD_SPANTYPE type, void* detail, void* self) {
    static_cast<Tree*>(self)->span(type, detail);
    return 0;
  }
  static int leaveSpan(MD_SPANTYPE type, void*, void* self) {
    static_cast<Tree*>(self)->endSpan(type);
    return 0;
  }
  static int onText(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
    static_cast<Tree*>(self)->addText(type, std::string_view(text, size));
    return 0;
  }

 private:
  uint32_t add(Node n) {
    const auto i = static_cast<uint32_t>(nodes_.size());
    Open& p = open_.back();
    if (p.last == kNone) nodes_[p.node].first = i;
    else nodes_[p.last].next = i;
    p.last = i;
    nodes_.push_back(n);
    return i;
  }
  void open(Node n) {
    current_ = add(n);
    open_.push_back({current_});
  }
  void close() {
    if (open_.size() < 2) return;
    open_.pop_back();
    current_ = open_.back().node;
  }
  // A tight list item holds its text without a paragraph; the renderer
  // wants one, so it is implied and ends at the item's next block.
  void closeImplied() {
    if (nodes_[current_].kind == Kind::kParagraph && nodes_[current_].flag) close();
  }
  void inlineHolder() {
    if (nodes_[current_].kind == Kind::kItem) open({.kind = Kind::kParagraph, .flag = true});
  }

  void block(MD_BLOCKTYPE type, void* detail) {
    closeImplied();
    switch (type) {
      case MD_BLOCK_DOC: return;
      case MD_BLOCK_QUOTE: open({.kind = Kind::kQuote}); return;
      case MD_BLOCK_UL: {
        const auto* d = static_cast<MD_BLOCK_UL_DETAIL*>(detail);
        open({.kind = Kind::kList, .tight = d->is_tight != 0});
        return;
      }
      case MD_BLOCK_OL: {
        const auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
        open({.kind = Kind::kList,
              .flag = true,
              .tight = d->is_tight != 0,
              .mark = d->mark_delimiter,
              .number = d->start});
        return;
      }
      case MD_BLOCK_LI: {
        const auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        open({.kind = Kind::kItem, .mark = d->is_task ? (d->task_mark == ' ' ? ' ' : 'x') : '\0'});
        return;
      }
      case MD_BLOCK_HR: open({.kind = Kind::kRule}); return;
      case MD_BLOCK_H: open({.kind = Kind::kHeading, .number = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level}); return;
      case MD_BLOCK_CODE: open({.kind = Kind::kCodeBlock, .at = pos()}); return;
      case MD_BLOCK_HTML: open({.kind = Kind::kHtmlBlock, .at = pos()}); return;
      case MD_BLOCK_P: open({.kind = Kind::kParagraph}); return;
      case MD_BLOCK_TABLE:
        open({.kind = Kind::kTable, .number = static_cast<MD_BLOCK_TABLE_DETAIL*>(detail)->col_count});
        return;
      case MD_BLOCK_THEAD: inHead_ = true; return;
      case MD_BLOCK_TBODY: inHead_ = false; return;
      case MD_BLOCK_TR: open({.kind = Kind::kRow, .flag = inHead_}); return;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: {
        const MD_ALIGN a = static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align;
        open({.kind = Kind::kCell, .mark = a == MD_ALIGN_RIGHT ? 'r' : a == MD_ALIGN_CENTER ? 'c' : '\0'});
        return;
      }
    }
  }

  void endBlock(MD_BLOCKTYPE type) {
    closeImplied();
    if (type == MD_BLOCK_DOC || type == MD_BLOCK_THEAD || type == MD_BLOCK_TBODY) return;
    close();
  }

  void span(MD_SPANTYPE type, void* detail) {
    inlineHolder();
    switch (type) {
      case MD_SPAN_EM: open({.kind = Kind::kEmph}); return;
      case MD_SPAN_STRONG: open({.kind = Kind::kStrong}); return;
      case MD_SPAN_DEL: open({.kind = Kind::kStrike}); return;
      case MD_SPAN_CODE: open({.kind = Kind::kCode, .at = pos()}); return;
      case MD_SPAN_A: open(target(Kind::kLink, static_cast<MD_SPAN_A_DETAIL*>(detail)->href)); return;
      case MD_SPAN_IMG: open(target(Kind::kImage, static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src)); return;
      default: open({.kind = Kind::kSpan}); return;
    }
  }
  void endSpan(MD_SPANTYPE) { close(); }

  // A link's target, decoded. Every use of a reference definition repeats
  // its target, so the targets together get a budget of twice the input:
  // past it a link shows its text alone, and no answer can make the
  // rendering many times its own size.
  Node target(Kind kind, const MD_ATTRIBUTE& a) {
    Node n{.kind = kind, .at = pos()};
    if (a.size > urlBudget_) return n;
    for (size_t k = 0; a.substr_offsets[k] < a.size; ++k) {
      const std::string_view piece(a.text + a.substr_offsets[k], a.substr_offsets[k + 1] - a.substr_offsets[k]);
      append(a.substr_types[k], piece);
    }
    n.size = pos() - n.at;
    urlBudget_ -= std::min<size_t>(urlBudget_, n.size);
    return n;
  }

  void addText(MD_TEXTTYPE type, std::string_view s) {
    const Kind holder = nodes_[current_].kind;
    if (holder == Kind::kCodeBlock || holder == Kind::kHtmlBlock || holder == Kind::kCode) {
      if (type == MD_TEXT_SOFTBR || type == MD_TEXT_BR) s = holder == Kind::kCode ? " " : "\n";
      append(type, s);
      nodes_[current_].size = pos() - nodes_[current_].at;
      return;
    }
    inlineHolder();
    switch (type) {
      case MD_TEXT_BR: add({.kind = Kind::kLineBreak}); return;
      case MD_TEXT_SOFTBR: type = MD_TEXT_NORMAL, s = " "; break;  // shown as a space, kept in the text
      case MD_TEXT_HTML: {
        const uint32_t start = pos();
        append(type, s);
        add({.kind = Kind::kHtml, .at = start, .size = pos() - start});
        return;
      }
      default: break;
    }
    // Adjacent pieces of text (the parser breaks it at references and
    // delimiters) make one node, so the autolink scan sees them whole.
    const uint32_t last = open_.back().last;
    if (last != kNone && nodes_[last].kind == Kind::kText && nodes_[last].at + nodes_[last].size == pos()) {
      append(type, s);
      nodes_[last].size = pos() - nodes_[last].at;
      return;
    }
    const uint32_t start = pos();
    append(type, s);
    add({.kind = Kind::kText, .at = start, .size = pos() - start});
  }

  // Appends one piece of text as the renderer shows it: references decoded,
  // NUL as U+FFFD, the stand-ins as what they stand for, and every byte that is not
  // part of well-formed UTF-8 as U+FFFD. Each piece is made well-formed on
  // its own, so no two pieces can join into a control character (a lone
  // 0xC2 before a removed backtick and a 0x9B after it) when printed.
  void append(MD_TEXTTYPE type, std::string_view s) {
    if (type == MD_TEXT_NULLCHAR) {
      for (size_t i = 0; i < s.size(); ++i) appendCodePoint(pool_, 0xFFFD);
      return;
    }
    if (type == MD_TEXT_ENTITY) {
      appendEntity(pool_, s);
      return;
    }
    for (size_t i = 0; i < s.size();) {
      // Plain ASCII goes in runs; the rest a character at a time.
      size_t run = i;
      while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80 && s[run] != standIns_.bracket &&
             s[run] != standIns_.dash)
        ++run;
      if (run > i) {
        pool_.append(s.substr(i, run - i));
        i = run;
        continue;
      }
      const size_t n = base::UTF8Length(s, i);
      if (n == 0) {
        appendCodePoint(pool_, 0xFFFD);
        ++i;
      } else {
        if (s[i] == standIns_.bracket) pool_ += '[';
        else if (s[i] == standIns_.dash) pool_ += '-';
        else pool_.append(s.substr(i, n));
        i += n;
      }
    }
  }

  uint32_t pos() const { return static_cast<uint32_t>(pool_.size()); }

  std::vector<Node> nodes_;
  std::string pool_;
  uint32_t current_ = 0;
  // The open nodes from the document down, each with its last child so far.
  struct Open {
    uint32_t node, last = kNone;
  };
  std::vector<Open> open_{{0}};
  bool inHead_ = false;
  StandIns standIns_;
  size_t urlBudget_;
};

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

// The parser's own reading of bare web addresses costs time with the square
// of their number, so it is left off and the renderer finds them in the
// text itself (autolinked); bare e-mail addresses the parser reads.
constexpr unsigned kParserFlags =
    MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_PERMISSIVEEMAILAUTOLINKS;

// The parser takes sizes of 32 bits, and the tree indexes its texts so.
constexpr size_t kMaxInput = size_t{1} << 30;

// The parser is opened on the first render, not when tarnvik starts: it
// comes as a shared library only, and most commands never render. md_parse
// is the only function of it we call.
using ParseFunction = int (*)(const MD_CHAR*, MD_SIZE, const MD_PARSER*, void*);
constexpr const char* kParserLibrary = "libmd4c.so.0";

Result<ParseFunction> openParser() {
  void* lib = ::dlopen(kParserLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return Failf("cannot load the markdown parser: %s", why ? why : kParserLibrary);
  }
  auto parse = reinterpret_cast<ParseFunction>(::dlsym(lib, "md_parse"));
  if (!parse) return Failf("cannot load the markdown parser: %s has no md_parse", kParserLibrary);
  return parse;
}

// Opened once per process; a failure is kept and given to every render.
const Result<ParseFunction>& parseFunction() {
  static const Result<ParseFunction> loaded = openParser();
  return loaded;
}

}  // namespace

Result<std::string> Render(std::string_view markdown, const RenderOptions& options) {
  if (markdown.size() > kMaxInput) return Failf("markdown text of %d bytes is too large", markdown.size());
  const Result<ParseFunction>& parse = parseFunction();
  if (!parse) return Fail(parse.error());
  // Reshaped where the parser's costs would grow faster than the text.
  const StandIns standIns = chooseStandIns(markdown);
  const std::optional<std::string> markers = boundedMarkers(markdown);
  std::string text = prepareTables(markers ? std::string_view(*markers) : markdown, standIns.dash);
  boundDefinitions(text, standIns.bracket);
  boundBrackets(text, standIns.bracket);
  Tree tree(standIns, text.size());
  MD_PARSER parser{};
  parser.flags = kParserFlags;
  parser.enter_block = &Tree::enterBlock;
  parser.leave_block = &Tree::leaveBlock;
  parser.enter_span = &Tree::enterSpan;
  parser.leave_span = &Tree::leaveSpan;
  parser.text = &Tree::onText;
  if ((*parse)(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &tree) != 0)
    return Fail("markdown could not be parsed");
  // Styles and prefixes make the output somewhat longer than the input.
  return Writer(options, tree).Document(markdown.size() + markdown.size() / 2 + 64);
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
  // The renderer shows the control characters of every text it is handed
  // (after references are decoded); on failure the answer is shown so too.
  auto r = Render(markdown, o);
  if (!r) return {base::Printable(markdown), r.error()};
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
