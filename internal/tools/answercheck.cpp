#include "internal/tools/answercheck.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <toml++/toml.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/gosyntax/gosyntax.hpp"
#include "internal/tools/sqlanswer.hpp"

namespace tarnvik::tools {
namespace {

// A package clause stands at the top of a file, after its comments; a
// licence header longer than this is not worth reading on.
constexpr size_t kMaxGoPackageProbe = size_t{1} << 20;
// Enough of a directory's Go files to know its package.
constexpr int kMaxGoPackageSiblings = 200;

std::string_view kindName(FileKind kind) {
  switch (kind) {
    case FileKind::kText: return "text";
    case FileKind::kGo: return "Go";
    case FileKind::kJSON: return "JSON";
    case FileKind::kYAML: return "YAML";
    case FileKind::kTOML: return "TOML";
    case FileKind::kEnv: return ".env";
    case FileKind::kINI: return "INI";
    case FileKind::kSQL: return "SQL";
  }
  return "text";
}

Error syntaxAt(std::string_view kind, int line, int column) {
  return Errorf("answer is not valid %s: syntax error at line %d, column %d", kind, line, column);
}

// A Go answer parses whole and is a source file, not a statement or a
// sentence the grammar happens to take; its tree, for the checks after.
Result<gosyntax::Tree> checkGo(std::string_view text) {
  // Checked as it will be written, with its final line feed.
  auto tree = parseGoAnswer(text);
  if (!tree) return Failf("answer is not valid Go: %s", tree.error().message());
  return tree;
}

Result<void> checkJSON(std::string_view text) {
  if (auto parsed = base::ParseJSONWithComments(text); !parsed)
    return Failf("answer is not valid JSON: %w", parsed.error());
  return Ok();
}

// What each document of a YAML stream is, read from the parser's events: a
// configuration file is a mapping or a list, while a sentence of prose is a
// valid scalar. yaml-cpp 0.7's LoadAll never ends on a stream whose next
// token starts no document (",x" at the top): the parser then hands out an
// empty document at the same place again and again. Here a document that
// does not start past the one before ends the reading as a syntax error.
class YAMLDocuments final : public YAML::EventHandler {
 public:
  enum class Kind { kNull, kScalar, kCollection };
  std::vector<Kind> kinds;
  std::optional<YAML::Mark> stuck;

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (started_ && mark.pos <= start_) stuck = mark;
    started_ = true;
    start_ = mark.pos;
    depth_ = 0;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { top(Kind::kNull); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { top(Kind::kScalar); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {
    top(Kind::kScalar);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open();
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override { open(); }
  void OnMapEnd() override { --depth_; }

 private:
  void top(Kind kind) {
    if (depth_ == 0) kinds.push_back(kind);
  }
  void open() {
    top(Kind::kCollection);
    ++depth_;
  }
  bool started_ = false;
  int start_ = 0;
  int depth_ = 0;
};

// The event pass every reading of YAML text starts with: the syntax error
// where the text has one, else what each document is.
Result<YAMLDocuments> scanYAML(std::string_view text) {
  YAMLDocuments docs;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(docs)) {
      if (docs.stuck) return Fail(syntaxAt("YAML", docs.stuck->line + 1, docs.stuck->column + 1));
    }
  } catch (const YAML::Exception& e) {
    return Fail(syntaxAt("YAML", e.mark.line + 1, e.mark.column + 1));
  }
  return docs;
}

Result<void> checkYAML(std::string_view text) {
  auto docs = scanYAML(text);
  if (!docs) return Fail(docs.error());
  for (YAMLDocuments::Kind kind : docs->kinds) {
    if (kind == YAMLDocuments::Kind::kNull) continue;
    if (kind == YAMLDocuments::Kind::kCollection) return Ok();
    break;
  }
  return Failf("answer is not valid YAML: not a mapping or a list");
}

// The deepest nesting that a TOML answer may build, of tables by dotted keys
// and of arrays and inline tables. The library bounds arrays and inline
// tables itself (at this same depth), but a key of thousands of dotted parts
// makes as many nested tables, which it walks and frees by recursion; real
// files stay within a handful of levels.
constexpr int kMaxTOMLKeyDepth = 256;

// Skips a quoted string that starts at i (at its quote) and returns the
// index after it; multi-line forms may span lines.
size_t skipTOMLString(std::string_view s, size_t i) {
  const char quote = s[i];
  const std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
  const bool multi = s.substr(i).starts_with(triple);
  size_t j = i + (multi ? 3 : 1);
  while (j < s.size()) {
    if (quote == '"' && s[j] == '\\') {
      j += 2;
      continue;
    }
    if (multi && s.substr(j).starts_with(triple)) {
      // A closing """ may have one or two quotes of the content before it:
      // """x"""" holds x".
      size_t end = j + 3;
      for (int extra = 0; extra < 2 && end < s.size() && s[end] == quote; ++extra) ++end;
      return end;
    }
    if (!multi && s[j] == quote) return j + 1;
    if (!multi && s[j] == '\n') return j;
    ++j;
  }
  return j;
}

bool bareTOMLChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '+';
}

// How deep the answer's tables may nest, counted from outside in: a dotted
// key of n parts is n levels beneath the table it stands in, and an inline
// table or array one more. The count is from a plain scan of the text, so
// it may overestimate (a float in a value counts as two parts), never
// underestimate.
Result<void> checkTOMLDepth(std::string_view s) {
  std::vector<int> open;  // the depth outside each open bracket or brace
  int table = 0;          // the depth of the current [table]
  int chain = 0;          // parts of the dotted name being read
  int last = 0;           // parts of the name read last at this level
  bool afterDot = false;
  bool lineStart = true;
  bool header = false;
  auto level = [&] { return open.empty() ? table : open.back(); };
  auto endChain = [&]() -> bool {
    if (chain > 0) last = chain;
    chain = 0;
    return level() + last <= kMaxTOMLKeyDepth;
  };
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '.') {
      afterDot = true;
      ++i;
      continue;
    }
    const bool part = c == '"' || c == '\'' || bareTOMLChar(c);
    const bool atLineStart = lineStart;
    lineStart = false;
    if (part) {
      if (!afterDot && !endChain()) break;
      ++chain;
      afterDot = false;
      if (c == '"' || c == '\'') {
        i = skipTOMLString(s, i);
      } else {
        while (i < s.size() && bareTOMLChar(s[i])) ++i;
      }
      continue;
    }
    afterDot = false;
    if (!endChain()) break;
    ++i;
    switch (c) {
      case '#':
        while (i < s.size() && s[i] != '\n') ++i;
        break;
      case '[':
        // A [table] or [[table]] header names its table from the top.
        if (atLineStart && open.empty()) {
          if (i < s.size() && s[i] == '[') ++i;
          header = true;
          open.push_back(0);
          last = 0;
          break;
        }
        [[fallthrough]];
      case '{':
        open.push_back(level() + last + 1);
        last = 0;
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        if (header && open.empty()) {
          header = false;
          table = last;
          if (i < s.size() && s[i] == ']') ++i;
        }
        last = 0;
        break;
      case '\n':
        if (open.empty()) {
          last = 0;
          lineStart = true;
        }
        break;
      case ',': last = 0; break;
      default: break;
    }
  }
  if (!endChain()) return Failf("answer is not valid TOML: nested deeper than %d levels", kMaxTOMLKeyDepth);
  return Ok();
}

// toml++ 3.3 asks at every place white space may stand whether the character
// there is white space, and for U+00A1-U+0499, U+2C5E-U+2FFF, U+3001-U+3057
// and U+FB26-U+FEFE its answer runs into a point it declares unreachable:
// undefined behaviour, on a character of an answer. None of them is white
// space, and outside white space the library treats every non-ASCII
// character alike, so the check reads a copy in which each is U+0500 (two
// bytes) or U+4E00 (three): the verdict, the lines and the columns stay.
struct TOMLCopy {
  std::string text;
  // Where a character was replaced, by byte offset, and what it was.
  std::vector<std::pair<size_t, std::string_view>> replaced;
};

TOMLCopy tomlCopy(std::string_view s) {
  TOMLCopy copy{std::string(s), {}};
  for (size_t i = 0; i < s.size();) {
    const size_t n = base::UTF8Length(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    const uint32_t cp = base::DecodeUTF8(s.substr(i, n));
    if ((cp >= 0xA1 && cp <= 0x499) || (cp >= 0x2C5E && cp <= 0x2FFF) || (cp >= 0x3001 && cp <= 0x3057) ||
        (cp >= 0xFB26 && cp <= 0xFEFE)) {
      copy.text.replace(i, n, n == 2 ? "\u0500" : "\u4E00");
      copy.replaced.emplace_back(i, s.substr(i, n));
    }
    i += n;
  }
  return copy;
}

}  // namespace

Result<toml::table> readTOML(std::string_view text) {
  if (auto deep = checkTOMLDepth(text); !deep) return Fail(deep.error());
  const TOMLCopy copy = tomlCopy(text);
  try {
    return toml::parse(copy.text);
  } catch (const toml::parse_error& e) {
    // "Error while parsing key-value pair: expected '='": the library's
    // preamble says nothing the user needs.
    std::string what(e.description());
    if (const size_t colon = what.find(": "); what.starts_with("Error while parsing") && colon != std::string::npos)
      what.erase(0, colon + 2);
    const auto line = static_cast<int>(e.source().begin.line);
    const auto column = static_cast<int>(e.source().begin.column);
    // The message names the character at its place as the copy had it.
    size_t at = 0;
    for (int l = 1; l < line && at < copy.text.size(); ++l) {
      const size_t end = copy.text.find('\n', at);
      at = end == std::string::npos ? copy.text.size() : end + 1;
    }
    for (int col = 1; col < column && at < copy.text.size(); ++col) {
      do ++at;
      while (at < copy.text.size() && (static_cast<unsigned char>(copy.text[at]) & 0xC0) == 0x80);
    }
    for (const auto& [offset, original] : copy.replaced) {
      if (offset != at) continue;
      const std::string_view shown = original.size() == 2 ? "\u0500" : "\u4E00";
      if (const size_t pos = what.find(shown); pos != std::string::npos) what.replace(pos, shown.size(), original);
    }
    return Failf("answer is not valid TOML: %s at line %d, column %d", what, line, column);
  }
}

Result<std::vector<YAML::Node>> readYAML(std::string_view text) {
  // The library's own loader is let at the text only after the event pass:
  // on some malformed streams it never ends.
  if (auto docs = scanYAML(text); !docs) return Fail(docs.error());
  try {
    return YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(syntaxAt("YAML", e.mark.line + 1, e.mark.column + 1));
  }
}

namespace {

Result<void> checkTOML(std::string_view text) {
  auto parsed = readTOML(text);
  if (!parsed) return Fail(parsed.error());
  return Ok();
}

bool envKey(std::string_view key) {
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0])) != 0) return false;
  for (char c : key)
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// Whether a quoted value closes on its line; with a backslash escaping in
// double quotes only, as the dotenv readers do.
bool closesOn(std::string_view rest, char quote) {
  for (size_t i = 0; i < rest.size(); ++i) {
    if (quote == '"' && rest[i] == '\\') {
      ++i;
      continue;
    }
    if (rest[i] == quote) return true;
  }
  return false;
}

Result<void> checkEnv(std::string_view text) {
  const std::vector<std::string_view> lines = base::SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = base::TrimSpace(lines[i]);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("export ")) line = base::TrimSpace(line.substr(7));
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || !envKey(base::TrimSpace(line.substr(0, eq))))
      return Failf("answer is not valid .env: line %d is not KEY=VALUE", static_cast<int>(i + 1));
    const std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if (value.empty() || (value[0] != '"' && value[0] != '\'')) continue;
    const char quote = value[0];
    if (closesOn(value.substr(1), quote)) continue;
    const size_t first = i;
    while (++i < lines.size() && !closesOn(lines[i], quote)) {}
    if (i >= lines.size())
      return Failf("answer is not valid .env: the value on line %d is never closed", static_cast<int>(first + 1));
  }
  return Ok();
}

Result<void> checkINI(std::string_view text) {
  const std::vector<std::string_view> lines = base::SplitLines(text);
  bool inEntry = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view raw = lines[i];
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with(';') || line.starts_with('#')) continue;
    // An indented line continues the value above it.
    if (inEntry && (raw.starts_with(' ') || raw.starts_with('\t'))) continue;
    if (line.starts_with('[')) {
      if (!line.ends_with(']') || line.size() < 3)
        return Failf("answer is not valid INI: line %d is not a [section]", static_cast<int>(i + 1));
      inEntry = false;
      continue;
    }
    const size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos || sep == 0)
      return Failf("answer is not valid INI: line %d is not key = value", static_cast<int>(i + 1));
    inEntry = true;
  }
  return Ok();
}

// The name of a Go source's package clause, read past comments and space;
// none when the text does not begin so.
std::optional<std::string> packageClause(std::string_view src) {
  // Go reads past a byte-order mark at the very start.
  size_t i = src.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < src.size()) {
    const char c = src[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (src.substr(i).starts_with("//")) {
      const size_t eol = src.find('\n', i);
      i = eol == std::string_view::npos ? src.size() : eol + 1;
    } else if (src.substr(i).starts_with("/*")) {
      const size_t end = src.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else {
      break;
    }
  }
  std::string_view rest = src.substr(i);
  if (!rest.starts_with("package")) return std::nullopt;
  rest.remove_prefix(7);
  const size_t start = rest.find_first_not_of(" \t");
  if (start == 0 || start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  size_t n = 0;
  while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) != 0 || rest[n] == '_' ||
                             static_cast<unsigned char>(rest[n]) >= 0x80))
    ++n;
  if (n == 0) return std::nullopt;
  return std::string(rest.substr(0, n));
}

bool isTestFile(std::string_view path) { return path.ends_with("_test.go"); }

// The package a test file names without its external-test suffix.
std::string basePackage(std::string name, bool test) {
  if (test && name.ends_with("_test")) name.resize(name.size() - 5);
  return name;
}

// The package of a regular Go file, when it can be read and says one.
std::optional<std::string> packageOfFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = files::ReadRegularFile(path, kMaxGoPackageProbe);
  if (!text) return std::nullopt;
  auto name = packageClause(*text);
  if (!name) return std::nullopt;
  return basePackage(std::move(*name), isTestFile(path));
}

// The package that a Go file at real must be in: the existing file's, else
// the one every other Go file of its directory agrees on; none when nothing
// says (a new directory, or files that disagree, as with build-ignored
// generators).
std::optional<std::string> wantedGoPackage(const std::string& real) {
  if (auto own = packageOfFile(real)) return own;
  const size_t slash = real.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : real.substr(0, slash);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  std::optional<std::string> agreed;
  int seen = 0;
  for (; !ec && it != end && seen < kMaxGoPackageSiblings; it.increment(ec)) {
    const std::string path = it->path().string();
    if (!path.ends_with(".go") || path == real) continue;
    ++seen;
    auto name = packageOfFile(path);
    if (!name) continue;
    if (agreed && *agreed != *name) return std::nullopt;
    agreed = std::move(name);
  }
  return agreed;
}

Result<void> checkGoPackage(const gosyntax::Tree& tree, const std::string& real) {
  const auto want = wantedGoPackage(real);
  if (!want) return Ok();
  auto have = gosyntax::PackageName(tree);
  if (!have) return Failf("answer is not valid Go: %s", have.error().message());
  if (*have == *want || (isTestFile(real) && *have == *want + "_test")) return Ok();
  return Failf("answer is not valid Go: package %s, but the package here is %s", *have, *want);
}

}  // namespace

FileKind kindOfPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string name = base::ToLower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name == ".env" || name.starts_with(".env.")) return FileKind::kEnv;
  if (name.ends_with(".go")) return FileKind::kGo;
  if (name.ends_with(".json")) return FileKind::kJSON;
  if (name.ends_with(".yaml") || name.ends_with(".yml")) return FileKind::kYAML;
  if (name.ends_with(".toml")) return FileKind::kTOML;
  if (name.ends_with(".ini") || name.ends_with(".cfg")) return FileKind::kINI;
  return FileKind::kText;
}

Result<void> checkAnswer(std::string_view text, FileKind kind) {
  if (base::TrimUnicodeSpace(text).empty()) return Failf("empty answer from the model");
  // What the fence rules leave of an answer cut off inside its code block.
  if (extract::OpensWithoutClosing(text)) return Failf("answer was cut off: its code block never closes");
  // The libraries beneath throw more than their documented parse errors
  // (allocation, ranges); an answer is outside input and never ends the
  // program.
  try {
    switch (kind) {
      case FileKind::kText: return Ok();
      case FileKind::kGo:
        if (auto tree = checkGo(text); !tree) return Fail(tree.error());
        return Ok();
      case FileKind::kJSON: return checkJSON(text);
      case FileKind::kYAML: return checkYAML(text);
      case FileKind::kTOML: return checkTOML(text);
      case FileKind::kEnv: return checkEnv(text);
      case FileKind::kINI: return checkINI(text);
      case FileKind::kSQL: return checkSQLAnswer(text);
    }
  } catch (const std::exception& e) {
    return Failf("answer is not valid %s: %s", kindName(kind), e.what());
  }
  return Ok();
}

Result<void> checkAnswerFor(const std::string& real, std::string_view text, FileKind kind) {
  if (kind != FileKind::kGo) return checkAnswer(text, kind);
  if (base::TrimUnicodeSpace(text).empty()) return Failf("empty answer from the model");
  if (extract::OpensWithoutClosing(text)) return Failf("answer was cut off: its code block never closes");
  try {
    auto tree = checkGo(text);
    if (!tree) return Fail(tree.error());
    return checkGoPackage(*tree, real);
  } catch (const std::exception& e) {
    return Failf("answer is not valid Go: %s", e.what());
  }
}

}  // namespace tarnvik::tools
