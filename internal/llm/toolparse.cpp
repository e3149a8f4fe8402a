/*
 * Recovers tool calls that a model wrote as plain text. Four patterns are tried in a fixed order
 * over the whole text, and each collects all of its matches, so calls come grouped by pattern
 * rather than in text order. Each match gives a name and an argument text, which argumentsFor
 * turns into JSON object text.
 */
#include "internal/llm/toolparse.hpp"

#include <array>

#include <re2/re2.h>

#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"

namespace tarnvik::llm {
namespace {

// Quotes of either kind are stripped repeatedly from both ends, unbalanced ones too, so a value
// written as "x becomes x.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// "call_" and the character 97 + k: "call_a", "call_b", ... (past "z" the
// ids go on through the following code points).
std::string generateID(size_t k) {
  uint32_t cp = 97 + static_cast<uint32_t>(k);
  std::string out = "call_";
  base::AppendUTF8(out, cp);
  return out;
}

// Commas inside single or double quotes do not split.
std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  char quote = 0;
  for (char c : text) {
    if (c == '"' || c == '\'') {
      // A quote of the other kind inside an open quote is kept as text and does not close it.
      if (quote == 0) quote = c;
      else if (quote == c) quote = 0;
      current += c;
    } else if (c == ',' && quote == 0) {
      pieces.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // A trailing empty piece is dropped here, unlike splitAtCommas, which keeps every piece.
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::vector<std::string> splitAtCommas(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    pieces.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

// key=value pieces as a JSON object of strings, members sorted by key.
std::string pairsToJSON(std::string_view text, bool quote_aware) {
  nlohmann::json obj = nlohmann::json::object();
  if (!text.empty()) {
    // With quote awareness, a="x,y", b=2 gives {"a":"x,y","b":"2"}. Without it, the pieces are
    // a="x, then y", then b=2, so a becomes x and the piece with no = is skipped.
    for (const std::string& raw : quote_aware ? splitArgs(text) : splitAtCommas(text)) {
      std::string_view piece = base::TrimSpace(raw);
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      // A repeated key keeps its last value.
      obj[std::string(base::TrimSpace(piece.substr(0, eq)))] =
          std::string(trimQuotes(base::TrimSpace(piece.substr(eq + 1))));
    }
  }
  return base::MarshalJSON(obj);
}

enum class Style { kPython, kXML, kGroq, kSimple };

struct Pattern {
  Style style;
  RE2 re;
};

const std::array<Pattern, 4>& patterns() {
  static const std::array<Pattern, 4> all = {{
      {Style::kPython, RE2(R"(\[(\w+)\((.*?)\)\])")},
      {Style::kXML, RE2(R"(<function=(\w+)=?(.*?)>)")},
      {Style::kGroq, RE2(R"((\w+)\((.*?)\)</function>)")},
      {Style::kSimple, RE2(R"((?m)^\s*(\w+)\((.*)\)\s*$)")},
  }};
  return all;
}

std::string argumentsFor(Style style, std::string_view args) {
  switch (style) {
    case Style::kXML: {
      if (args.empty()) return "{}";
      std::string_view t = base::TrimSpace(args);
      // Argument text that is already braced is passed on as it stands, without parsing; only
      // key=value text is rebuilt.
      if (t.starts_with("{") && t.ends_with("}")) return std::string(t);
      return pairsToJSON(args, false);
    }
    case Style::kSimple: return pairsToJSON(args, true);
    default: return pairsToJSON(args, false);
  }
}

}  // namespace

std::vector<ChatToolCall> ParseToolCallsFromText(std::string_view text) {
  std::vector<ChatToolCall> calls;
  for (const Pattern& p : patterns()) {
    re2::StringPiece groups[3];
    size_t pos = 0;
    // k restarts for each pattern, so the first match of every pattern gets the same first id.
    size_t k = 0;
    while (pos <= text.size() &&
           p.re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 3)) {
      calls.push_back(ChatToolCall{generateID(k++), std::string(groups[1].data(), groups[1].size()),
                                   argumentsFor(p.style, std::string_view(groups[2].data(), groups[2].size()))});
      size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
      // An empty match would be found again at the same place, so the search moves one past it.
      pos = groups[0].empty() ? end + 1 : end;
    }
  }
  return calls;
}

}  // namespace tarnvik::llm
