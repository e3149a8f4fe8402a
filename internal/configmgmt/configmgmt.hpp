// The project's configuration files: found by fixed name patterns, told
// apart by format and environment from their paths, and one key changed in
// each matching file by a model that rewrites the file (previewed, or
// written with apply).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::configmgmt {

struct ConfigFile {
  std::string Path;         // relative to the project directory
  std::string Format;       // "JSON", "YAML", "TOML", "ENV", "INI", "Ruby", "Elixir" or "Unknown"
  std::string Environment;  // "production", "development", "test", "staging" or "all"
  std::string Content;      // the whole file as read
};

struct ConfigChange {
  std::string File;
  std::string Environment;
  std::string Key;
  std::string OldValue;  // empty when the current content has none
  std::string NewValue;
  std::string Reason;  // always "User-requested update"
};

struct ConfigReport {
  std::vector<ConfigFile> Detected;   // in detection order
  std::vector<ConfigChange> Changes;  // in file order
  // Each path with a change once, in the order of its first change; filled
  // in a preview too.
  std::vector<std::string> UpdatedFiles;
  // One per file whose update failed: "<path>: <cause>".
  std::vector<Error> Errors;
};

class Manager {
 public:
  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string dir;  // absolute

  // Detects the files, then (unless key or value is empty, the listing
  // mode) asks the model once per file whose environment equals envFilter
  // or is "all" (every file for an empty filter) and that holds the key
  // (tools::holdsKey): a file without it is neither sent nor changed, one
  // where a bare key names several settings is an error. With apply each
  // answer is written over its file as soon as it arrives. Never fails as
  // a whole: unreadable matches are skipped, failed files go to Errors.
  ConfigReport DetectAndUpdate(Context& ctx, std::string_view envFilter, std::string_view key, std::string_view value,
                               bool apply) const;

  // Every match of getConfigPatterns(language), pattern by pattern, each
  // pattern's matches in sorted order; a file matched twice is listed twice.
  // A match that resolves outside the project is not read; its refusal goes
  // to refused when given.
  std::vector<ConfigFile> findConfigFiles(std::string_view language, std::vector<Error>* refused = nullptr) const;

  // One model request for one file and the change it makes. The answer is
  // cut by extract::ClosedBlockOrListedOpener with the configuration openers
  // (extract::kConfigOpeners) and must pass the project writer's check for the
  // file's kind (tools::checkAnswer) and change only the key, to value
  // (tools::checkChangesOnlyKey), with and without apply; with apply it
  // replaces the file at path through the project writer.
  Result<ConfigChange> updateConfig(Context& ctx, const std::string& path, const std::string& format,
                                    const std::string& environment, const std::string& content, std::string_view key,
                                    std::string_view value, bool apply) const;

  // The value of the first line whose trimmed form begins with key: the
  // trimmed text after its first "=", else after its first ":"; a line with
  // neither is passed over. "" when no line gives one.
  std::string extractValue(std::string_view content, std::string_view key) const;
};

// A manager for the project directory (made absolute against the working
// directory when relative).
Manager NewManager(std::shared_ptr<llm::Provider> provider, std::string model, std::string projectDir);

// The search patterns, relative to the project directory: the base list,
// then the extras of the language.
std::vector<std::string> getConfigPatterns(std::string_view language);

// The format by the lower-cased extension after the last "/": ".env" is
// "ENV", ".env.production" "Unknown".
std::string detectFormat(std::string_view path);

// The environment by the lower-cased path: "prod", "dev", "test", "stag",
// first match wins; else "all".
std::string detectEnvironment(std::string_view path);

// One path element against a shell wildcard pattern: "*" any run of
// characters (a leading "." included), "?" one character, "[...]" a class
// with ranges and "!" or "^" negation, "\" quoting the next character. A
// malformed pattern (an unclosed class, a trailing "\") matches nothing.
bool matchName(std::string_view pattern, std::string_view name);

}  // namespace tarnvik::configmgmt
