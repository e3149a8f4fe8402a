// A changelog entry in Markdown from a range of git commits: conventional
// subjects grouped into fixed sections, breaking changes first, then
// polished by a model (the unpolished entry stands when that fails).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::changelog {

// Hash, Scope, Message and Body view the text a parse copied them into once,
// which every commit of that parse keeps alive through `text` (a long history
// then costs no allocation per commit). Set by hand, they view what the
// caller keeps alive.
struct Commit {
  std::string_view Hash;  // the first seven characters
  std::string Type;
  std::string_view Scope;
  std::string_view Message;
  std::string_view Body;  // the first body line as git log printed it
  bool Breaking = false;
  std::shared_ptr<const std::string> text = nullptr;
};

// Commits by type, each group in log order.
using CommitGroups = std::map<std::string, std::vector<Commit>>;

// The commits grouped by Type, each group in log order (sized up front, so a
// long history is not moved again and again).
CommitGroups groupByType(std::vector<Commit> commits);

// Between the fields of a commit record: NUL, which git keeps out of every
// subject and body.
inline constexpr char kFieldSeparator = '\0';

class ChangelogGenerator {
 public:
  // The entry for from..to (to alone when from is empty).
  Result<std::string> Generate(Context& ctx, std::string_view from, std::string_view to);

  // One record per commit of `git log -z --pretty=format:%H%x00%s%x00%b`,
  // newest first: hash, subject and the body's first line, untrimmed,
  // joined by kFieldSeparator.
  Result<std::vector<std::string>> getCommits(Context& ctx, std::string_view from, std::string_view to) const;
  // The conventional commits among the records, in order; a record with
  // fewer than two fields is none.
  static std::vector<Commit> parseCommits(const std::vector<std::string>& lines);
  // The Markdown entry, dated today (local time).
  std::string formatChangelog(const CommitGroups& groups, std::string_view from, std::string_view to) const;
  // The model's trimmed answer to the entry.
  Result<std::string> improveWithLLM(Context& ctx, std::string_view entry) const;

  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string workDir;
  // The clock that dates the entry.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

ChangelogGenerator NewChangelogGenerator(std::shared_ptr<llm::Provider> provider, std::string model,
                                         std::string workDir);

}  // namespace tarnvik::changelog
