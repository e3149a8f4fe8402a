// The input guards: the markdown reshaped before the parser reads it, where
// the parser's costs would grow faster than the text.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.hpp"
#include "internal/output/render_internal.hpp"

namespace tarnvik::output {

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

namespace {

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

}  // namespace

// The parser gives every row of a table all its columns, so a table of
// many columns over many one-cell rows costs their product. A delimiter row
// of more columns than this is read as text, as later versions of the
// parser read it; so is one whose rows lack more cells than
// kMaxPaddingPerByte times their text (a '-' of the delimiter row stands in).
constexpr size_t kMaxColumns = 128;
constexpr size_t kMaxPaddingPerByte = 2;

namespace {

struct Line {
  size_t start, end;
  size_t prefix;   // the quote marks and indentation before the cells
  bool blank;      // ends a table
  size_t have;     // the cells the line gives as a table row, at most kMaxColumns + 1
  size_t columns;  // the cells of a delimiter row; 0 when it is none
  bool shortCell;  // a delimiter cell of fewer than three characters
  std::string widened;
};

// The cells of a row: one more than its inner unescaped '|'.
size_t rowCells(std::string_view row) {
  size_t have = 1;
  for (size_t k = 0; k < row.size() && have <= kMaxColumns; ++k) {
    if (row[k] == '\\') ++k;
    else if (row[k] == '|' && k != 0 && k + 1 != row.size()) ++have;
  }
  return have;
}

std::vector<Line> tableLines(std::string_view md) {
  std::vector<Line> lines;
  for (size_t start = 0; start < md.size();) {
    size_t end = md.find('\n', start);
    if (end == std::string_view::npos) end = md.size();
    const std::string_view line = md.substr(start, end - start);
    Line l{start, end, 0, base::TrimSpace(line).empty(), 0, 0, false, {}};
    while (l.prefix < line.size() && (line[l.prefix] == ' ' || line[l.prefix] == '\t' || line[l.prefix] == '>'))
      ++l.prefix;
    l.have = rowCells(base::TrimSpace(line.substr(l.prefix)));
    l.columns = delimiterCells(line.substr(l.prefix), l.shortCell, l.widened);
    lines.push_back(std::move(l));
    start = end + 1;
  }
  return lines;
}

// Which delimiter rows make tables that cost too much. Every row that reads
// as one counts, wherever it stands (under a line without a '|', indented
// under a paragraph, after a rule that ended an earlier table, inside code):
// replacing a '-' in code changes nothing shown, and the parser's idea of
// where a table can stand is its own. A table's rows run at most to the next
// blank line; walking each stretch from its end, the cells each row has are
// counted by number, so a delimiter row's padding costs its columns.
std::vector<bool> costlyTables(std::string_view md, const std::vector<Line>& lines) {
  std::vector<bool> costly(lines.size(), false);
  std::vector<size_t> rowsWith(kMaxColumns + 2, 0);
  size_t bytes = 0;
  for (size_t i = lines.size(); i-- > 0;) {
    const Line& l = lines[i];
    if (l.blank) {
      std::fill(rowsWith.begin(), rowsWith.end(), 0);
      bytes = 0;
      continue;
    }
    const size_t size = l.end - l.start;
    if (l.columns > kMaxColumns) {
      costly[i] = true;
    } else if (l.columns > 0) {
      size_t padding = 0;
      for (size_t have = 0; have < l.columns; ++have) padding += rowsWith[have] * (l.columns - have);
      costly[i] = padding > kMaxPaddingPerByte * (bytes + size) + 256;
    }
    ++rowsWith[std::min(l.have, kMaxColumns + 1)];
    bytes += size + (l.end < md.size());
  }
  return costly;
}

}  // namespace

// Tables as the parser should see them: the parser takes a delimiter row
// only when each of its cells has three characters or more ("---", ":-:"),
// where GitHub's tables take one ("-|-"), so short cells under a line with a
// '|' are widened to three, outside fenced code; and tables that would cost
// far more than their size are read as text.
std::string prepareTables(std::string_view md, char standIn) {
  const std::vector<Line> lines = tableLines(md);
  const std::vector<bool> costly = costlyTables(md, lines);
  std::string out;
  out.reserve(md.size() + 64);
  // A table's own rows ("-|-" may be a row's text) are never delimiters.
  bool inFence = false, previousHasPipe = false, inTable = false;
  char fence = 0;
  for (size_t n = 0; n < lines.size(); ++n) {
    const Line& l = lines[n];
    const std::string_view line = md.substr(l.start, l.end - l.start);
    auto finish = [&] {
      if (l.end < md.size()) out += '\n';
    };
    if (costly[n]) {
      std::string plain(line);
      plain[plain.rfind('-')] = standIn;
      out += plain;
      finish();
      previousHasPipe = !inFence;
      inTable = !inFence;
      continue;
    }
    // The line's text after quote marks, a list marker and indentation.
    std::string_view body = line.substr(l.prefix);
    if (body.size() >= 2 && (body[0] == '-' || body[0] == '*' || body[0] == '+') && body[1] == ' ')
      body.remove_prefix(2);
    while (!body.empty() && (body[0] == ' ' || body[0] == '\t')) body.remove_prefix(1);
    if (body.starts_with("```") || body.starts_with("~~~")) {
      if (!inFence) inFence = true, fence = body[0];
      else if (body[0] == fence) inFence = false;
      previousHasPipe = inTable = false;
      out.append(line);
      finish();
      continue;
    }
    // Four spaces of indentation (outside a quote) make it indented code.
    const std::string_view prefix = line.substr(0, l.prefix);
    const bool indented = prefix.find('>') == std::string_view::npos && prefix.size() >= 4;
    const bool hasPipe = line.find('|') != std::string_view::npos;
    if (l.blank) inTable = false;
    const bool delimiter = l.columns > 0 && !inFence && !inTable && previousHasPipe && !indented;
    previousHasPipe = !inFence && hasPipe;
    if (delimiter) inTable = true;
    if (delimiter && l.shortCell) {
      out.append(prefix);
      out += l.widened;
    } else {
      out.append(line);
    }
    finish();
  }
  return out;
}

namespace {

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

}  // namespace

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

}  // namespace tarnvik::output
