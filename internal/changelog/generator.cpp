#include "internal/changelog/generator.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::changelog {
namespace {

// Bytes, not UTF-8: \w is the ASCII class and "." any byte but a line feed,
// so a subject with broken UTF-8 still matches.
const RE2& conventionalPattern() {
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return RE2(R"(^(\w+)(?:\(([^)]+)\))?(!)?:\s*(.+)$)", options);
  }();
  return pattern;
}

struct Section {
  std::string_view type, title;
};
constexpr Section kSections[] = {
    {"feat", "Features"},       {"fix", "Bug Fixes"},   {"perf", "Performance"},
    {"refactor", "Code Refactoring"}, {"docs", "Documentation"}, {"test", "Tests"},
    {"chore", "Chores"},        {"build", "Build System"}, {"ci", "CI/CD"},
};

// "- **scope**: message (hash)" or "- message (hash)", appended directly:
// a whole history can mean a million lines.
void appendLine(std::string& out, const Commit& c) {
  out += "- ";
  if (!c.Scope.empty()) {
    out += "**";
    out += c.Scope;
    out += "**: ";
  }
  out += c.Message;
  out += " (";
  out += c.Hash;
  out += ")\n";
}

std::string localDate(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

constexpr std::string_view kSystemPrompt =
    "You are a technical writer that improves CHANGELOG entries for clarity and professionalism.";

}  // namespace

CommitGroups groupByType(std::vector<Commit> commits) {
  std::map<std::string, size_t> counts;
  for (const Commit& c : commits) ++counts[c.Type];
  CommitGroups groups;
  for (const auto& [type, n] : counts) groups[type].reserve(n);
  for (Commit& c : commits) groups[c.Type].push_back(std::move(c));
  return groups;
}

ChangelogGenerator NewChangelogGenerator(std::shared_ptr<llm::Provider> provider, std::string model,
                                         std::string workDir) {
  ChangelogGenerator g;
  g.provider = std::move(provider);
  g.model = std::move(model);
  g.workDir = std::move(workDir);
  return g;
}

Result<std::vector<std::string>> ChangelogGenerator::getCommits(Context& ctx, std::string_view from,
                                                                std::string_view to) const {
  proc::Command cmd;
  cmd.args = {"git", "log", "--pretty=format:%H|||%s|||%b",
              from.empty() ? std::string(to) : Sprintf("%s..%s", from, to)};
  cmd.dir = workDir;
  proc::Outcome done = proc::Run(ctx, cmd);
  if (!done.ok()) return Failf("git log failed: %w", done.error);
  std::vector<std::string> lines;
  std::string_view text = done.stdout_text;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!base::TrimSpace(line).empty()) lines.emplace_back(line);
    start = nl + 1;
  }
  return lines;
}

std::vector<Commit> ChangelogGenerator::parseCommits(const std::vector<std::string>& lines) {
  std::vector<Commit> commits;
  commits.reserve(lines.size());
  const RE2& pattern = conventionalPattern();
  for (const std::string& line : lines) {
    std::string_view rest = line;
    std::string_view parts[3];
    size_t count = 0;
    while (count < 3) {
      const size_t sep = rest.find("|||");
      if (sep == std::string_view::npos) {
        parts[count++] = rest;
        break;
      }
      parts[count++] = rest.substr(0, sep);
      rest = rest.substr(sep + 3);
    }
    if (count < 2) continue;
    re2::StringPiece type, scope, bang, message;
    if (!RE2::FullMatch(re2::StringPiece(parts[1].data(), parts[1].size()), pattern, &type, &scope, &bang,
                        &message))
      continue;
    Commit c;
    c.Hash = std::string(parts[0].substr(0, 7));
    c.Type = std::string(type);
    c.Scope = std::string(scope);
    c.Message = std::string(message);
    c.Body = std::string(parts[2]);
    c.Breaking = bang == "!" || c.Body.find("BREAKING CHANGE:") != std::string::npos;
    commits.push_back(std::move(c));
  }
  return commits;
}

std::string ChangelogGenerator::formatChangelog(const CommitGroups& groups, std::string_view,
                                                std::string_view to) const {
  const std::string version = to.empty() || to == "HEAD" ? std::string("Unreleased") : std::string(to);
  std::string out = Sprintf("## [%s] - %s\n\n", version, localDate(now()));
  size_t size = 0;
  for (const auto& [type, commits] : groups)
    for (const Commit& c : commits) size += c.Message.size() + c.Scope.size() + c.Hash.size() + 16;
  out.reserve(out.size() + 2 * size + 256);
  std::vector<const Commit*> breaking;
  for (const auto& [type, commits] : groups)
    for (const Commit& c : commits)
      if (c.Breaking) breaking.push_back(&c);
  if (!breaking.empty()) {
    out += "### ⚠ BREAKING CHANGES\n\n";
    for (const Commit* c : breaking) appendLine(out, *c);
    out += "\n";
  }
  for (const Section& section : kSections) {
    auto it = groups.find(std::string(section.type));
    if (it == groups.end() || it->second.empty()) continue;
    std::vector<const Commit*> sorted;
    sorted.reserve(it->second.size());
    for (const Commit& c : it->second) sorted.push_back(&c);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Commit* a, const Commit* b) { return a->Scope < b->Scope; });
    out += Sprintf("### %s\n\n", section.title);
    for (const Commit* c : sorted) appendLine(out, *c);
    out += "\n";
  }
  return out;
}

Result<std::string> ChangelogGenerator::improveWithLLM(Context& ctx, std::string_view entry) const {
  llm::ChatRequest req;
  req.SystemPrompt = std::string(kSystemPrompt);
  req.Model = model;
  req.UserPrompt = Sprintf(
      "You are a technical writer. Improve this CHANGELOG entry for clarity and professionalism.\n\n"
      "Rules:\n"
      "- Keep the structure (headings and bullets)\n"
      "- Keep the commit hashes\n"
      "- Improve the wording for clarity\n"
      "- Group related changes if appropriate\n"
      "- Add brief context where helpful\n"
      "- Keep it concise\n\n"
      "Original CHANGELOG:\n%s\n\n"
      "Return ONLY the improved CHANGELOG, without explanations.",
      entry);
  auto resp = provider->Chat(ctx, req);
  if (!resp) return Fail(resp.error());
  return std::string(base::TrimSpace(resp->Text));
}

Result<std::string> ChangelogGenerator::Generate(Context& ctx, std::string_view from, std::string_view to) {
  auto lines = getCommits(ctx, from, to);
  if (!lines) return Failf("failed to get commits: %w", lines.error());
  if (lines->empty()) return Failf("no commits found between %s and %s", from, to);
  const CommitGroups groups = groupByType(parseCommits(*lines));
  std::string entry = formatChangelog(groups, from, to);
  auto polished = improveWithLLM(ctx, entry);
  if (!polished) return entry;
  return *polished;
}

}  // namespace tarnvik::changelog
