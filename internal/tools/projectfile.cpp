#include "internal/tools/projectfile.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"
#include "internal/files/files.hpp"
#include "internal/files/root.hpp"
#include "internal/gosyntax/gosyntax.hpp"

namespace tarnvik::tools {
namespace {
namespace answercheck {

Error syntaxAt(std::string_view kind, int line, int column) {
  return Errorf("answer is not valid %s: syntax error at line %d, column %d", kind, line, column);
}

Result<void> checkGo(std::string_view text) {
  // Checked as it will be written, with its final line feed.
  std::string source(text);
  if (!source.ends_with('\n')) source += '\n';
  auto tree = gosyntax::Parse(std::move(source));
  if (!tree) return Failf("answer is not valid Go: %s", tree.error().message());
  return Ok();
}

Result<void> checkJSON(std::string_view text) {
  try {
    // Comments are allowed: tsconfig.json and friends carry them.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, true, true);
    (void)parsed;
  } catch (const nlohmann::json::parse_error& e) {
    return Failf("answer is not valid JSON: syntax error at byte %d", static_cast<long long>(e.byte));
  }
  return Ok();
}

Result<void> checkYAML(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(syntaxAt("YAML", e.mark.line + 1, e.mark.column + 1));
  }
  // A sentence of prose is a valid YAML scalar; a configuration file never is.
  for (const YAML::Node& doc : docs) {
    if (doc.IsNull()) continue;
    if (doc.IsMap() || doc.IsSequence()) return Ok();
    break;
  }
  return Failf("answer is not valid YAML: not a mapping or a list");
}

// TOML by its grammar, strictly enough to tell a configuration file from
// prose or a cut-off answer; values are not interpreted.
class TomlScan {
 public:
  explicit TomlScan(std::string_view text) : s_(text) {}

  Result<void> run() {
    while (true) {
      skipBlankLines();
      if (done()) return Ok();
      if (peek() == '[') {
        const bool array = peek(1) == '[';
        advance(array ? 2 : 1);
        skipSpace();
        if (!key()) return bad();
        skipSpace();
        if (!eat(']') || (array && !eat(']'))) return bad();
      } else {
        if (!keyValue()) return bad();
      }
      if (!endOfLine()) return bad();
    }
  }

 private:
  bool done() const { return pos_ >= s_.size(); }
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  void advance(size_t n = 1) {
    for (size_t i = 0; i < n && !done(); ++i) {
      if (s_[pos_] == '\n') {
        ++line_;
        lineStart_ = pos_ + 1;
      }
      ++pos_;
    }
  }
  bool eat(char c) {
    if (peek() != c) return false;
    advance();
    return true;
  }
  bool startsWith(std::string_view what) const { return s_.substr(pos_).starts_with(what); }
  Result<void> bad() const { return Fail(syntaxAt("TOML", line_, static_cast<int>(pos_ - lineStart_) + 1)); }

  void skipSpace() {
    while (peek() == ' ' || peek() == '\t') advance();
  }
  void skipComment() {
    if (peek() != '#') return;
    while (!done() && peek() != '\n') advance();
  }
  // Space, comments and line ends, as between array elements.
  void skipBlankLines() {
    while (true) {
      skipSpace();
      skipComment();
      if (peek() == '\r' && peek(1) == '\n') advance();
      if (!eat('\n')) return;
    }
  }
  bool endOfLine() {
    skipSpace();
    skipComment();
    if (done()) return true;
    if (peek() == '\r') advance();
    return eat('\n');
  }

  static bool bareKeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }
  bool simpleKey() {
    if (peek() == '"') return basicString();
    if (peek() == '\'') return literalString();
    if (!bareKeyChar(peek())) return false;
    while (bareKeyChar(peek())) advance();
    return true;
  }
  bool key() {
    if (!simpleKey()) return false;
    while (true) {
      skipSpace();
      if (peek() != '.') return true;
      advance();
      skipSpace();
      if (!simpleKey()) return false;
    }
  }
  bool keyValue() {
    if (!key()) return false;
    skipSpace();
    if (!eat('=')) return false;
    skipSpace();
    return value();
  }

  bool basicString() {
    if (startsWith("\"\"\"")) {
      advance(3);
      while (!done()) {
        if (peek() == '\\') {
          advance(2);
          continue;
        }
        if (startsWith("\"\"\"")) {
          advance(3);
          while (peek() == '"') advance();  // up to two quotes may end the content
          return true;
        }
        advance();
      }
      return false;
    }
    advance();
    while (!done() && peek() != '\n') {
      if (peek() == '\\') {
        advance(2);
        continue;
      }
      if (eat('"')) return true;
      advance();
    }
    return false;
  }
  bool literalString() {
    if (startsWith("'''")) {
      advance(3);
      while (!done()) {
        if (startsWith("'''")) {
          advance(3);
          while (peek() == '\'') advance();
          return true;
        }
        advance();
      }
      return false;
    }
    advance();
    while (!done() && peek() != '\n') {
      if (eat('\'')) return true;
      advance();
    }
    return false;
  }
  bool array() {
    advance();
    while (true) {
      skipBlankLines();
      if (eat(']')) return true;
      if (!value()) return false;
      skipBlankLines();
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }
  bool inlineTable() {
    advance();
    skipSpace();
    if (eat('}')) return true;
    while (true) {
      skipSpace();
      if (!keyValue()) return false;
      skipSpace();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }
  static bool scalarChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '+' || c == '-' || c == '.' || c == ':';
  }
  // Numbers, booleans and dates; a date and a time may be parted by a space.
  bool scalar() {
    const size_t start = pos_;
    while (scalarChar(peek())) advance();
    if (pos_ - start == 10 && s_[start + 4] == '-' && peek() == ' ' &&
        std::isdigit(static_cast<unsigned char>(peek(1))) != 0) {
      advance();
      while (scalarChar(peek())) advance();
    }
    const std::string_view token = s_.substr(start, pos_ - start);
    if (token.empty()) return false;
    if (token == "true" || token == "false") return true;
    std::string_view rest = token;
    if (rest[0] == '+' || rest[0] == '-') rest.remove_prefix(1);
    if (rest == "inf" || rest == "nan") return true;
    return !rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])) != 0;
  }
  bool value() {
    switch (peek()) {
      case '"': return basicString();
      case '\'': return literalString();
      case '[': return array();
      case '{': return inlineTable();
      default: return scalar();
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t lineStart_ = 0;
};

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

}  // namespace answercheck

enum class Access { kWrite, kRead, kDirectory };

// A refusal of the root handle in the words of the command that met it.
Error refusal(const Error& why, Access access, const std::string& shown) {
  const char* verb = access == Access::kRead ? "read" : "write";
  std::string said;
  if (why.Is(files::OutsideRoot())) said = Sprintf("refusing to %s outside the project: %s", verb, shown);
  else if (why.Is(files::InsideGit())) said = Sprintf("refusing to write inside .git: %s", shown);
  else if (why.Is(files::ReadOnly())) said = Sprintf("%s is read-only", shown);
  else if (why.Is(files::NotRegular())) said = Sprintf("refusing to %s %s: not a regular file", verb, shown);
  else if (why.Is(files::NotDirectory()) && access == Access::kDirectory)
    said = Sprintf("refusing to write into %s: not a directory", shown);
  else if (why.Is(files::NotDirectory()))
    said = Sprintf("refusing to write %s: a directory on the way is not one", shown);
  else return Wrap(Sprintf("%s %s", verb, shown), why);
  // The cause stays attached, so a caller can word the refusal its own way.
  return Error(std::move(said), why);
}

struct Resolved {
  std::shared_ptr<const files::Root> root;
  std::string rel;  // the path as given, below the root
};

Result<Resolved> resolve(const std::string& projectDir, std::string_view path, Access access, bool reroot) {
  const std::string shown(path);
  auto root = files::Root::Open(projectDir);
  if (!root) return Fail(root.error());
  auto rel = (*root)->Relative(path, reroot);
  if (!rel) return Fail(refusal(rel.error(), access, shown));
  return Resolved{*root, *rel};
}

// The absolute path of a file below the root, as commands print it.
std::string absolute(const files::Root& root, const std::string& rel) {
  return rel.empty() ? root.Path() : files::Join(root.Path(), rel);
}

Result<std::string> checkTarget(const std::string& projectDir, std::string_view path, Access access,
                                bool reroot = false) {
  const std::string shown(path);
  auto r = resolve(projectDir, path, access, reroot);
  if (!r) return Fail(r.error());
  if (access == Access::kDirectory) {
    auto st = r->root->Stat(r->rel);
    if (!st) {
      if (st.error().Is(ErrorCode::kNotFound)) return absolute(*r->root, r->rel);
      return Fail(refusal(st.error(), access, shown));
    }
    if (!S_ISDIR(st->st_mode)) return Fail(refusal(files::NotDirectory(), access, shown));
    if (auto inGit = r->root->WriteTarget(r->rel + "/.probe"); !inGit && inGit.error().Is(files::InsideGit()))
      return Fail(refusal(inGit.error(), access, shown));
    return absolute(*r->root, r->rel);
  }
  auto target = r->root->WriteTarget(r->rel);
  if (!target) {
    // A directory on the way that is not there yet is made by the write.
    if (target.error().Is(ErrorCode::kNotFound)) return absolute(*r->root, r->rel);
    return Fail(refusal(target.error(), access, shown));
  }
  return absolute(*r->root, *target);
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

Result<std::string> projectTarget(const std::string& projectDir, std::string_view path) {
  return checkTarget(projectDir, path, Access::kWrite);
}

Result<std::string> projectDirectory(const std::string& projectDir, std::string_view path) {
  return checkTarget(projectDir, path, Access::kDirectory);
}

Result<std::string> readProjectFile(const std::string& projectDir, std::string_view path, bool reroot) {
  auto r = resolve(projectDir, path, Access::kRead, reroot);
  if (!r) return Fail(r.error());
  auto text = r->root->Read(r->rel);
  if (!text) {
    if (text.error().Is(ErrorCode::kNotFound)) return Fail(text.error());
    if (text.error().Is(files::OutsideRoot()) || text.error().Is(files::NotRegular()))
      return Fail(refusal(text.error(), Access::kRead, std::string(path)));
    return Fail(text.error());
  }
  return text;
}

bool isProjectFile(const std::string& projectDir, std::string_view path) {
  auto r = resolve(projectDir, path, Access::kRead, false);
  if (!r) return false;
  auto st = r->root->Stat(r->rel);
  return st && S_ISREG(st->st_mode);
}

Result<void> checkAnswer(std::string_view text, FileKind kind) {
  if (base::TrimUnicodeSpace(text).empty()) return Failf("empty answer from the model");
  switch (kind) {
    case FileKind::kText: return Ok();
    case FileKind::kGo: return answercheck::checkGo(text);
    case FileKind::kJSON: return answercheck::checkJSON(text);
    case FileKind::kYAML: return answercheck::checkYAML(text);
    case FileKind::kTOML: return answercheck::TomlScan(text).run();
    case FileKind::kEnv: return answercheck::checkEnv(text);
    case FileKind::kINI: return answercheck::checkINI(text);
  }
  return Ok();
}

Result<Written> writeProjectFile(const std::string& projectDir, std::string_view path, std::string_view text,
                                 FileKind kind, const WriteOptions& options) {
  const std::string shown(path);
  auto r = resolve(projectDir, path, Access::kWrite, options.reroot);
  if (!r) return Fail(r.error());
  const files::Root& root = *r->root;
  // Checked before the answer: a bad target is named as such, not as a
  // bad answer.
  auto target = root.WriteTarget(r->rel);
  if (!target && !target.error().Is(ErrorCode::kNotFound)) return Fail(refusal(target.error(), Access::kWrite, shown));
  if (!options.backupSuffix.empty()) {
    const std::string backupShown = shown + options.backupSuffix;
    auto backup = root.WriteTarget(r->rel + options.backupSuffix);
    if (!backup && !backup.error().Is(ErrorCode::kNotFound))
      return Fail(refusal(backup.error(), Access::kWrite, backupShown));
  }
  std::string content(text);
  if (!options.exact) {
    if (auto ok = checkAnswer(text, kind); !ok) return Fail(ok.error());
    if (!content.ends_with('\n')) content += '\n';
  }

  Written written{absolute(root, target ? *target : r->rel), false, target ? *target : r->rel};
  auto existing = root.Stat(r->rel);
  if (existing && !options.backupSuffix.empty()) {
    const std::string backupPath = r->rel + options.backupSuffix;
    auto previous = root.Read(r->rel);
    if (!previous) return Fail(refusal(previous.error(), Access::kRead, shown));
    if (!previous->empty()) {
      if (auto kept = root.Write(backupPath, *previous, existing->st_mode & 0777); !kept)
        return Failf("failed to keep the existing file as %s: %w", std::string(path) + options.backupSuffix,
                     refusal(kept.error(), Access::kWrite, std::string(path) + options.backupSuffix));
      written.backedUp = true;
    }
  }
  const size_t slash = r->rel.rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (auto made = root.MkdirAll(r->rel.substr(0, slash)); !made)
      return Fail(refusal(made.error(), Access::kWrite, shown));
  if (auto done = root.Write(r->rel, content, options.mode); !done)
    return Fail(refusal(done.error(), Access::kWrite, shown));
  return written;
}

}  // namespace tarnvik::tools
