#include "internal/changelog/generator.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::changelog {
namespace {

// The pieces of a conventional subject, "type(scope)!: message".
struct Subject {
  std::string_view type, scope, message;
  bool bang = false;
};

bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Matches bytes as ^(\w+)(?:\(([^)]+)\))?(!)?:\s*(.+)$ would with leftmost-first
// captures, \w and \s the ASCII classes and "." any byte but a line feed (so
// broken UTF-8 still matches), without a regex engine: a whole history is a
// million subjects. The message is what follows the colon and its blanks; a
// subject blank to the end keeps its last blank as the message.
bool matchSubject(std::string_view s, Subject& out) {
  size_t i = 0;
  while (i < s.size() && isWordByte(s[i])) ++i;
  if (i == 0) return false;
  out.type = s.substr(0, i);
  out.scope = {};
  if (i < s.size() && s[i] == '(') {
    const size_t close = s.find(')', i + 1);
    if (close == std::string_view::npos || close == i + 1) return false;
    out.scope = s.substr(i + 1, close - i - 1);
    i = close + 1;
  }
  out.bang = i < s.size() && s[i] == '!';
  if (out.bang) ++i;
  if (i == s.size() || s[i] != ':') return false;
  const std::string_view rest = s.substr(i + 1);
  size_t blank = 0;
  while (blank < rest.size() && isSpaceByte(rest[blank])) ++blank;
  if (blank == rest.size()) {
    if (rest.empty() || rest.back() == '\n') return false;
    out.message = rest.substr(rest.size() - 1);
    return true;
  }
  out.message = rest.substr(blank);
  return out.message.find('\n') == std::string_view::npos;
}

// Asks for huge pages under a large buffer that is reserved but not yet
// written: a whole history fills hundreds of megabytes, and faulting them in
// a small page at a time costs more than the parse itself. Only a hint: where
// the kernel declines, nothing changes.
void adviseHugePages(const void* data, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

struct Section {
  std::string_view type, title;
};
constexpr Section kSections[] = {
    {"feat", "Features"},      {"fix", "Bug Fixes"}, {"perf", "Performance"}, {"refactor", "Code Refactoring"},
    {"docs", "Documentation"}, {"test", "Tests"},    {"chore", "Chores"},     {"build", "Build System"},
    {"ci", "CI/CD"},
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
  for (const auto& [type, n] : counts) {
    std::vector<Commit>& group = groups[type];
    group.reserve(n);
    adviseHugePages(group.data(), n * sizeof(Commit));
  }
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
  // A name that is no commit (a tag not made yet, a typo) is named as
  // such, before git log fails on it with only its exit status.
  for (std::string_view rev : {from, to}) {
    if (rev.empty()) continue;
    proc::Command verify;
    verify.args = {"git", "rev-parse", "-q", "--verify", "--end-of-options", std::string(rev) + "^{commit}"};
    verify.dir = workDir;
    if (proc::Outcome known = proc::Run(ctx, verify); !known.ok() && known.exit_code == 1)
      return Failf("unknown revision %s: no tag, branch or commit of that name", rev);
  }
  proc::Command cmd;
  // Fields and commits apart by NUL, the one byte no subject or body can
  // hold: any printable separator can turn up in a subject and cut it.
  cmd.args = {"git", "log", "-z", "--pretty=format:%H%x00%s%x00%b",
              from.empty() ? std::string(to) : Sprintf("%s..%s", from, to)};
  cmd.dir = workDir;
  proc::Outcome done = proc::Run(ctx, cmd);
  if (!done.ok()) {
    const std::string_view said = base::TrimSpace(done.stderr_text);
    if (said.empty()) return Failf("git log failed: %w", done.error);
    return Failf("git log failed: %v: %s", done.error, said.substr(0, said.find('\n')));
  }
  std::vector<std::string_view> fields;
  std::string_view text = done.stdout_text;
  while (!text.empty()) {
    const size_t end = text.find('\0');
    fields.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  std::vector<std::string> records;
  for (size_t i = 0; i + 1 < fields.size(); i += 3) {
    // Only the body's first line is read, as a footer there is all that
    // marks a breaking change.
    const std::string_view body = i + 2 < fields.size() ? fields[i + 2] : std::string_view();
    std::string record(fields[i]);
    record += kFieldSeparator;
    record += fields[i + 1];
    record += kFieldSeparator;
    record += body.substr(0, body.find('\n'));
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<Commit> ChangelogGenerator::parseCommits(const std::vector<std::string>& lines) {
  // Room for every kept piece up front: the views taken below must never see
  // the buffer move.
  size_t room = 0;
  for (const std::string& line : lines) room += line.size();
  auto text = std::make_shared<std::string>();
  text->reserve(room);
  adviseHugePages(text->data(), room);
  const auto keep = [&text](std::string_view piece) {
    const size_t at = text->size();
    text->append(piece);
    return std::string_view(text->data() + at, piece.size());
  };
  std::vector<Commit> commits;
  commits.reserve(lines.size());
  adviseHugePages(commits.data(), lines.size() * sizeof(Commit));
  for (const std::string& line : lines) {
    std::string_view rest = line;
    std::string_view parts[3];
    size_t count = 0;
    while (count < 3) {
      const size_t sep = rest.find(kFieldSeparator);
      if (sep == std::string_view::npos) {
        parts[count++] = rest;
        break;
      }
      parts[count++] = rest.substr(0, sep);
      rest = rest.substr(sep + 1);
    }
    if (count < 2) continue;
    Subject subject;
    if (!matchSubject(parts[1], subject)) continue;
    Commit& c = commits.emplace_back();
    c.Hash = keep(parts[0].substr(0, 7));
    c.Type.assign(subject.type);
    c.Scope = keep(subject.scope);
    c.Message = keep(subject.message);
    c.Body = keep(parts[2]);
    c.Breaking = subject.bang || c.Body.find("BREAKING CHANGE:") != std::string_view::npos;
    c.text = text;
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
  adviseHugePages(out.data(), out.capacity());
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
  auto resp =
      llm::Ask(ctx, *provider, model, kSystemPrompt,
               Sprintf("You are a technical writer. Improve this CHANGELOG entry for clarity and professionalism.\n\n"
                       "Rules:\n"
                       "- Keep the structure (headings and bullets)\n"
                       "- Keep the commit hashes\n"
                       "- Improve the wording for clarity\n"
                       "- Group related changes if appropriate\n"
                       "- Add brief context where helpful\n"
                       "- Keep it concise\n\n"
                       "Original CHANGELOG:\n%s\n\n"
                       "Return ONLY the improved CHANGELOG, without explanations.",
                       entry));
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
