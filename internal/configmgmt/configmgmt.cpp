#include "internal/configmgmt/configmgmt.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/files/walk.hpp"
#include "internal/langdetect/langdetect.hpp"
#include "internal/tools/configanswer.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::configmgmt {
namespace {

constexpr std::string_view kSystemPrompt = "You are a helpful assistant that updates configuration files accurately.";
constexpr std::string_view kReason = "User-requested update";

// One character of a name or pattern: a UTF-8 sequence as its code point, or
// a stray byte as a value no valid sequence decodes to, so it still matches
// only itself.
struct Rune {
  char32_t cp;
  size_t len;
};

Rune decodeRune(std::string_view s, size_t at) {
  const base::UTF8Char ch = base::DecodeUTF8At(s, at);
  if (!ch.ok) return Rune{static_cast<char32_t>(0x110000 + static_cast<unsigned char>(s[at])), 1};
  return Rune{ch.cp, ch.len};
}

struct Token {
  enum class Kind { kLiteral, kOne, kStar, kClass };
  Kind kind = Kind::kLiteral;
  char32_t literal = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  static Token of(Kind kind, char32_t literal = 0) {
    Token t;
    t.kind = kind;
    t.literal = literal;
    return t;
  }

  bool matches(char32_t c) const {
    switch (kind) {
      case Kind::kLiteral: return c == literal;
      case Kind::kOne: return true;
      case Kind::kStar: return false;
      case Kind::kClass: {
        bool in =
            std::any_of(ranges.begin(), ranges.end(), [c](const auto& r) { return r.first <= c && c <= r.second; });
        return in != negated;
      }
    }
    return false;
  }
};

// The pattern as tokens; none when it is malformed.
std::optional<std::vector<Token>> parsePattern(std::string_view p) {
  std::vector<Token> out;
  size_t i = 0;
  // The character at j, taking a "\" as quoting the next one.
  auto quoted = [&p](size_t& j) -> std::optional<char32_t> {
    if (p[j] == '\\' && ++j >= p.size()) return std::nullopt;
    Rune r = decodeRune(p, j);
    j += r.len;
    return r.cp;
  };
  while (i < p.size()) {
    if (p[i] == '*') {
      out.push_back(Token::of(Token::Kind::kStar));
      ++i;
    } else if (p[i] == '?') {
      out.push_back(Token::of(Token::Kind::kOne));
      ++i;
    } else if (p[i] == '[') {
      Token t = Token::of(Token::Kind::kClass);
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        t.negated = true;
        ++j;
      }
      bool first = true;
      for (;;) {
        if (j >= p.size()) return std::nullopt;
        if (p[j] == ']' && !first) {
          ++j;
          break;
        }
        auto lo = quoted(j);
        if (!lo) return std::nullopt;
        char32_t hi = *lo;
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
          ++j;
          auto end = quoted(j);
          if (!end) return std::nullopt;
          hi = *end;
        }
        t.ranges.emplace_back(*lo, hi);
        first = false;
      }
      out.push_back(std::move(t));
      i = j;
    } else {
      auto c = quoted(i);
      if (!c) return std::nullopt;
      out.push_back(Token::of(Token::Kind::kLiteral, *c));
    }
  }
  return out;
}

// The sorted names of the regular files in a directory (links to them
// included); none when it cannot be listed.
std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  files::WalkVisitor visit;
  visit.file = [&](const files::WalkEntry& e) {
    names.emplace_back(e.name);
    return true;
  };
  (void)files::Walk(dir, visit, {.links = files::Links::kFiles, .maxDepth = 1});
  return names;
}

// The user prompt of one file's update.
std::string updatePrompt(const std::string& path, const std::string& format, const std::string& environment,
                         const std::string& content, std::string_view key, std::string_view value) {
  return Sprintf(
      "Update configuration file:\n\nFile: %s\nFormat: %s\nEnvironment: %s\n\nKey to update: %s\nNew value: %s\n\n"
      "Current content:\n%s\n\nUpdate the configuration. Return ONLY the complete updated file content, no "
      "explanations.",
      path, format, environment, key, value, content);
}

// How a file is read for its settings: Ruby and Elixir files are code,
// read by lines, whatever their names say.
tools::FileKind kindOf(std::string_view format, std::string_view path) {
  return format == "Ruby" || format == "Elixir" ? tools::FileKind::kText : tools::kindOfPath(path);
}

}  // namespace

Manager NewManager(std::shared_ptr<llm::Provider> provider, std::string model, std::string projectDir) {
  if (projectDir.empty() || projectDir[0] != '/') projectDir = files::Join(files::CurrentDir(), projectDir);
  return Manager{std::move(provider), std::move(model), files::Clean(projectDir)};
}

std::vector<std::string> getConfigPatterns(std::string_view language) {
  std::vector<std::string> patterns = {".env",        ".env.*",     "config.json",   "config/*.json",
                                       "config.yaml", "config.yml", "config/*.yaml", "config/*.yml"};
  std::vector<std::string> extras;
  if (language == "go") extras = {"config.toml", "*.toml"};
  else if (language == "ruby") extras = {"config/*.rb", "config/environments/*.rb"};
  else if (language == "elixir") extras = {"config/*.exs"};
  else if (language == "python") extras = {"setup.cfg", "pyproject.toml", "*.ini"};
  else if (language == "typescript") extras = {"tsconfig.json", "package.json"};
  patterns.insert(patterns.end(), extras.begin(), extras.end());
  return patterns;
}

std::string detectFormat(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "Unknown";
  const std::string ext = base::ToLower(base.substr(dot));
  if (ext == ".json") return "JSON";
  if (ext == ".yaml" || ext == ".yml") return "YAML";
  if (ext == ".toml") return "TOML";
  if (ext == ".env") return "ENV";
  if (ext == ".ini") return "INI";
  if (ext == ".rb") return "Ruby";
  if (ext == ".exs") return "Elixir";
  return "Unknown";
}

std::string detectEnvironment(std::string_view path) {
  const std::string lower = base::ToLower(path);
  if (lower.find("prod") != std::string::npos) return "production";
  if (lower.find("dev") != std::string::npos) return "development";
  if (lower.find("test") != std::string::npos) return "test";
  if (lower.find("stag") != std::string::npos) return "staging";
  return "all";
}

bool matchName(std::string_view pattern, std::string_view name) {
  const auto tokens = parsePattern(pattern);
  if (!tokens) return false;
  std::vector<char32_t> runes;
  for (size_t i = 0; i < name.size();) {
    Rune r = decodeRune(name, i);
    runes.push_back(r.cp);
    i += r.len;
  }
  // Greedy with a step back to the last star: each other token takes one
  // character, so this finds a match whenever there is one.
  const std::vector<Token>& t = *tokens;
  size_t ti = 0, ni = 0, star = std::string::npos, mark = 0;
  while (ni < runes.size()) {
    if (ti < t.size() && t[ti].kind == Token::Kind::kStar) {
      star = ti++;
      mark = ni;
    } else if (ti < t.size() && t[ti].matches(runes[ni])) {
      ++ti;
      ++ni;
    } else if (star != std::string::npos) {
      ti = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (ti < t.size() && t[ti].kind == Token::Kind::kStar) ++ti;
  return ti == t.size();
}

std::vector<ConfigFile> Manager::findConfigFiles(std::string_view language, std::vector<Error>* refused) const {
  std::vector<ConfigFile> found;
  for (const std::string& pattern : getConfigPatterns(language)) {
    // Only the last element is a wildcard pattern; the directory part is a
    // plain path, and the project directory itself is never matched.
    const size_t slash = pattern.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : pattern.substr(0, slash);
    const std::string last = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    for (const std::string& name : listNames(folder.empty() ? dir : files::Join(dir, folder))) {
      if (!matchName(last, name)) continue;
      const std::string rel = folder.empty() ? name : folder + "/" + name;
      // A file two patterns match ("config.toml" and "*.toml") is one file:
      // asked about and written once.
      if (std::any_of(found.begin(), found.end(), [&](const ConfigFile& f) { return f.Path == rel; })) continue;
      // Read through the project check: a file that leads outside the
      // project is never sent to the model.
      auto content = tools::readProjectFile(dir, rel);
      if (!content) {
        if (refused && content.error().message().starts_with("refusing to read outside"))
          refused->push_back(content.error());
        continue;
      }
      found.push_back({rel, detectFormat(rel), detectEnvironment(rel), std::move(*content)});
    }
  }
  return found;
}

ConfigReport Manager::DetectAndUpdate(Context& ctx, std::string_view envFilter, std::string_view key,
                                      std::string_view value, bool apply) const {
  ConfigReport report;
  const bool listing = key.empty() || value.empty();
  report.Detected = findConfigFiles(langdetect::DetectLanguage(dir), listing ? nullptr : &report.Errors);
  if (listing) return report;
  for (const ConfigFile& file : report.Detected) {
    if (!envFilter.empty() && envFilter != file.Environment && file.Environment != "all") continue;
    // A file without the key has nothing to change, and its other settings
    // (a .env's secrets beside the config.yaml that holds the key) are no
    // business of the model's.
    auto holds = tools::holdsKey(file.Path, kindOf(file.Format, file.Path), file.Content, key);
    if (!holds) {
      report.Errors.push_back(Errorf("%s: %w", file.Path, holds.error()));
      continue;
    }
    if (!*holds) continue;
    auto change = updateConfig(ctx, file.Path, file.Format, file.Environment, file.Content, key, value, apply);
    if (!change) {
      report.Errors.push_back(Errorf("%s: %w", file.Path, change.error()));
      continue;
    }
    if (std::ranges::find(report.UpdatedFiles, file.Path) == report.UpdatedFiles.end())
      report.UpdatedFiles.push_back(file.Path);
    report.Changes.push_back(std::move(*change));
  }
  return report;
}

Result<ConfigChange> Manager::updateConfig(Context& ctx, const std::string& path, const std::string& format,
                                           const std::string& environment, const std::string& content,
                                           std::string_view key, std::string_view value, bool apply) const {
  // A preview of an answer that could not be written would promise a change
  // that never comes, so the same check holds with and without apply.
  const tools::FileKind kind = kindOf(format, path);
  answer::FileRequest req{
      .system = std::string(kSystemPrompt),
      .user = updatePrompt(path, format, environment, content, key, value),
      .path = path,
      .extract =
          [](std::string_view answer) { return extract::ClosedBlockOrListedOpener(answer, extract::kConfigOpeners); },
      .kind = kind,
      // The model rewrites the whole file for one key; every
      // other setting is the user's and stays as it is.
      .write = {.onlyKey = std::string(key), .keyValue = std::string(value)}};
  auto held = answer::AskToHold(ctx, *provider, model, dir, req);
  if (!held) return Fail(held.error());
  if (apply)
    if (auto written = held->Commit(); !written) return Fail(written.error());
  return ConfigChange{
      path, environment, std::string(key), extractValue(content, key), std::string(value), std::string(kReason)};
}

std::string Manager::extractValue(std::string_view content, std::string_view key) const {
  for (std::string_view line : base::SplitLines(content)) {
    if (!base::TrimUnicodeSpace(line).starts_with(key)) continue;
    size_t at = line.find('=');
    if (at == std::string_view::npos) at = line.find(':');
    if (at == std::string_view::npos) continue;
    return std::string(base::TrimUnicodeSpace(line.substr(at + 1)));
  }
  return "";
}

}  // namespace tarnvik::configmgmt
