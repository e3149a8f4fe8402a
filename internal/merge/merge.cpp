#include "internal/merge/merge.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/extract/extract.hpp"
#include "internal/gittool/gittool.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::merge {
namespace {

// The lines of text, each without its line end (a CRLF file's too).
template <typename Test>
bool anyLine(std::string_view text, Test&& test) {
  for (std::string_view line : base::SplitLines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (test(line)) return true;
  }
  return false;
}

// What keeps a path from being merged as text, read from its stages alone;
// "" for two regular files.
std::string shapeOf(const gittool::UnmergedEntry& entry) {
  for (const gittool::UnmergedEntry::Stage& stage : entry.stages) {
    if (stage.mode == "160000") return "submodule";
  }
  for (const gittool::UnmergedEntry::Stage& stage : entry.stages) {
    if (stage.mode == "120000") return "symbolic link";
  }
  const bool ours = entry.has(2), theirs = entry.has(3);
  if (ours && theirs) {
    // The executable bit is the user's call when both sides set it their
    // own way (or both added the file with different modes): a text merge
    // would keep one mode without a word.
    const std::string& mine = entry.stages[2].mode;
    const std::string& other = entry.stages[3].mode;
    const bool base = entry.has(1);
    if (mine != other && (!base || (mine != entry.stages[1].mode && other != entry.stages[1].mode)))
      return Sprintf("mode conflict: %s and %s", mine, other);
    return "";
  }
  if (entry.has(1) && ours) return "deleted by them";
  if (entry.has(1) && theirs) return "deleted by us";
  // One side's stage alone, or the ancestor's alone: git moved the file
  // (renamed differently on each side, or out of a directory's way).
  return "rename conflict";
}

// Whether a file stands where the other side has a directory. git moves
// such a file aside to "<path>~<branch>" (a branch name holds no "~"), or
// leaves it at its path, with one side's stage alone; the directory's files
// are in the index below the path.
bool directoryInTheWay(const std::string& top, const std::string& path) {
  std::vector<std::string> places = {path};
  if (const size_t tilde = path.rfind('~'); tilde != std::string::npos && tilde > 0)
    places.push_back(path.substr(0, tilde));
  for (const std::string& place : places) {
    gittool::Outcome listed =
        gittool::Git(top, {"--literal-pathspecs", "ls-files", "-z", "--", place}, gittool::Output::kStdout);
    if (!listed.ok()) continue;
    const std::string below = place + "/";
    for (std::string_view rest = listed.output; !rest.empty();) {
      const size_t end = std::min(rest.find('\0'), rest.size());
      if (rest.substr(0, end).starts_with(below)) return true;
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  return false;
}

// Whether git could not merge the two sides as text: it then writes no
// markers into the file, so a file without them is not one resolved by hand.
// git's own verdict on the pair (by content and attributes) is asked:
// numstat shows "-" for the lines of a binary pair.
bool binaryPair(const std::string& top, const std::string& path) {
  gittool::Outcome diff =
      gittool::Git(top, {"diff", "--numstat", ":2:" + path, ":3:" + path}, gittool::Output::kStdout);
  return diff.ok() && diff.output.starts_with("-\t-\t");
}

// Whether the file holds exactly one side's version (what a merge=binary
// attribute leaves): the blob its content would be stored as, with the
// path's filters applied, is that side's.
bool holdsOneSide(const std::string& top, const gittool::UnmergedEntry& entry) {
  gittool::Outcome hashed = gittool::Git(top, {"hash-object", "--", entry.path}, gittool::Output::kStdout);
  if (!hashed.ok()) return false;
  const std::string_view id = base::TrimSpace(hashed.output);
  return id == entry.stages[2].object || id == entry.stages[3].object;
}

// The two sides' versions of a path, ours then theirs; none when either
// cannot be read.
std::vector<std::string> bothSides(const std::string& top, const gittool::UnmergedEntry& entry) {
  std::vector<std::string> sides;
  for (int stage : {2, 3}) {
    gittool::Outcome blob =
        gittool::Git(top, {"cat-file", "blob", entry.stages[stage].object}, gittool::Output::kStdout);
    if (!blob.ok()) return {};
    sides.push_back(std::move(blob.output));
  }
  return sides;
}

Result<std::vector<gittool::UnmergedEntry>> unmerged(const std::string& top) {
  gittool::Outcome listed = gittool::Git(top, {"ls-files", "-u", "-z"}, gittool::Output::kStdout);
  if (!listed.ok()) return Fail(gittool::Failure(listed));
  return gittool::ParseUnmergedZ(listed.output);
}

}  // namespace

bool HasConflictMarkers(std::string_view text) {
  return anyLine(text, [](std::string_view line) {
    return line.starts_with("<<<<<<< ") || line.starts_with("|||||||") || line == "=======" ||
           line.starts_with(">>>>>>> ");
  });
}

bool OpensConflict(std::string_view text) {
  return anyLine(text, [](std::string_view line) { return line.starts_with("<<<<<<< "); });
}

namespace {

// The lines of a text, each without its line feed (a "\r" stays: lines are
// compared byte for byte); a final line feed ends the last line, it opens
// no empty one.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string_view withoutCR(std::string_view line) {
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

// A run of lines of the conflicted file outside every conflict: where it
// starts in the file (0-based) and its lines.
struct Kept {
  size_t first = 0;
  std::vector<std::string_view> lines;
};

// The runs between the conflicts, one more than there are conflicts. A
// conflict runs from its "<<<<<<< " line to the ">>>>>>> " line that closes
// it; one nested in another (git's markers in a merged ancestor) is part of
// it, and one that never closes runs to the end of the file.
std::vector<Kept> keptRuns(const std::vector<std::string_view>& lines) {
  std::vector<Kept> runs(1);
  int depth = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = withoutCR(lines[i]);
    if (line.starts_with("<<<<<<< ")) {
      ++depth;
    } else if (depth > 0 && (line.starts_with(">>>>>>> ") || line == ">>>>>>>")) {
      if (--depth == 0) runs.push_back({.first = i + 1, .lines = {}});
    } else if (depth == 0) {
      if (runs.back().lines.empty()) runs.back().first = i;
      runs.back().lines.push_back(lines[i]);
    }
  }
  return runs;
}

// Where the run first occurs in lines[from, to), found in time linear in
// both (Knuth-Morris-Pratt over lines); else the longest prefix of the run
// seen anywhere there, as the negative of its length minus one.
std::ptrdiff_t findRun(const std::vector<std::string_view>& lines, size_t from, size_t to,
                       const std::vector<std::string_view>& run) {
  std::vector<size_t> fail(run.size() + 1, 0);
  for (size_t i = 1, k = 0; i < run.size(); ++i) {
    while (k > 0 && run[i] != run[k]) k = fail[k];
    if (run[i] == run[k]) ++k;
    fail[i + 1] = k;
  }
  size_t longest = 0;
  for (size_t i = from, k = 0; i < to; ++i) {
    while (k > 0 && lines[i] != run[k]) k = fail[k];
    if (lines[i] == run[k]) ++k;
    longest = std::max(longest, k);
    if (k == run.size()) return static_cast<std::ptrdiff_t>(i + 1 - run.size());
  }
  return -static_cast<std::ptrdiff_t>(longest) - 1;
}

Error notKept(size_t line) {
  return Errorf("resolution changes the file outside its conflicts: line %d is not kept as it was", line + 1);
}

}  // namespace

Result<void> KeepsOutsideConflicts(std::string_view content, std::string_view resolved) {
  if (!OpensConflict(content)) return Ok();
  const std::vector<std::string_view> lines = linesOf(content);
  const std::vector<std::string_view> answer = linesOf(resolved);
  const std::vector<Kept> runs = keptRuns(lines);
  // The run before the first conflict begins the answer, the one after the
  // last ends it, and each between stands whole, in order, in what is left.
  const Kept& head = runs.front();
  for (size_t i = 0; i < head.lines.size(); ++i) {
    if (i >= answer.size() || answer[i] != head.lines[i]) return Fail(notKept(head.first + i));
  }
  // A conflict that never closes runs to the end: nothing follows it.
  if (runs.size() == 1) return Ok();
  const Kept& tail = runs.back();
  for (size_t k = 1; k <= tail.lines.size(); ++k) {
    const size_t line = tail.lines.size() - k;
    if (answer.size() < head.lines.size() + k || answer[answer.size() - k] != tail.lines[line])
      return Fail(notKept(tail.first + line));
  }
  const size_t end = answer.size() - tail.lines.size();
  size_t from = head.lines.size();
  for (size_t r = 1; r + 1 < runs.size(); ++r) {
    if (runs[r].lines.empty()) continue;
    const std::ptrdiff_t at = findRun(answer, from, end, runs[r].lines);
    if (at < 0) return Fail(notKept(runs[r].first + static_cast<size_t>(-at - 1)));
    from = static_cast<size_t>(at) + runs[r].lines.size();
  }
  return Ok();
}

Result<std::vector<std::string>> Resolver::DetectConflicts() const {
  auto top = gittool::TopLevel("");
  if (!top) return Failf("failed to get git status: %w", top.error());
  auto entries = unmerged(*top);
  if (!entries) return Failf("failed to get git status: %w", entries.error());
  std::vector<std::string> paths;
  for (gittool::UnmergedEntry& entry : *entries) paths.push_back(std::move(entry.path));
  return paths;
}

Resolution Resolver::ResolveAll(Context& ctx) const {
  Resolution out;
  auto top = gittool::TopLevel("");
  if (!top) {
    out.error = Errorf("failed to get git status: %w", top.error());
    return out;
  }
  auto entries = unmerged(*top);
  if (!entries) {
    out.error = Errorf("failed to get git status: %w", entries.error());
    return out;
  }
  for (const gittool::UnmergedEntry& entry : *entries) {
    auto file = resolveEntry(ctx, *top, entry.path, &entry);
    if (!file) {
      out.error = Errorf("failed to resolve %s: %w", gittool::QuotePath(entry.path), file.error());
      return out;
    }
    out.files.push_back(std::move(*file));
  }
  return out;
}

Result<ConflictFile> Resolver::ResolveFile(Context& ctx, const std::string& path) const {
  auto top = gittool::TopLevel("");
  if (!top) return Failf("failed to get git status: %w", top.error());
  auto entries = unmerged(*top);
  if (!entries) return Failf("failed to get git status: %w", entries.error());
  for (const gittool::UnmergedEntry& entry : *entries) {
    if (entry.path == path) return resolveEntry(ctx, *top, path, &entry);
  }
  return resolveEntry(ctx, *top, path, nullptr);
}

Result<ConflictFile> Resolver::resolveEntry(Context& ctx, const std::string& top, const std::string& path,
                                            const gittool::UnmergedEntry* entry) const {
  ConflictFile file{.Path = path, .Content = "", .Resolved = "", .Decision = ""};
  if (entry) {
    file.Decision = shapeOf(*entry);
    if (file.Decision == "rename conflict" && directoryInTheWay(top, path)) file.Decision = "file/directory conflict";
    if (file.Decision.empty() && binaryPair(top, path)) file.Decision = "binary";
    if (!file.Decision.empty()) return file;
  }
  auto content = tools::readProjectFile(top, path);
  if (!content) return Failf("failed to read file: %w", content.error());
  file.Content = std::move(*content);
  if (!OpensConflict(file.Content)) {
    if (entry && holdsOneSide(top, *entry)) {
      file.Decision = "one side's version, no markers";
      file.Content.clear();
      return file;
    }
    file.Resolved = file.Content;
    return file;
  }
  if (entry && entry->has(2) && entry->has(3) && tools::kindOfPath(path) == tools::FileKind::kGo)
    file.Sides = bothSides(top, *entry);
  const std::string user = userPrompt(top, path, file.Content);
  if (prompt_.asking) prompt_.asking(path);
  Context fileCtx = prompt_.deadline.count() > 0 ? ctx.WithTimeout(prompt_.deadline) : ctx.WithCancel();
  auto resp = llm::Ask(fileCtx, *provider_, model_, prompt_.system, user);
  fileCtx.Cancel();
  if (!resp) return Fail(prompt_.failed_request.empty() ? resp.error() : Wrap(prompt_.failed_request, resp.error()));
  // Checked now as the write will check it; written once every file is
  // resolved. A resolution may drop one side's declarations.
  answer::FileRequest req{.path = path,
                          .extract = [this](std::string_view text) { return cleanResponse(text); },
                          .write = {.keepCommonOf = file.Sides}};
  auto held = answer::HoldFromReply(*resp, top, req);
  if (!held) {
    // A cut reply ends the run. Anything else is this file's failure alone:
    // markers left or nothing at all are named by ValidateResolution, a text
    // the file's checks refuse by the write, which checks it again.
    if (held.error().Is(answer::CutOff())) return Fail(held.error());
    file.Resolved = cleanResponse(resp->Text);
    return file;
  }
  file.Resolved = held->code();
  file.Held = std::move(*held);
  return file;
}

Result<std::string> Resolver::getConflictBranches(const std::string& top) const {
  gittool::Outcome status = gittool::Git(top, {"status"}, gittool::Output::kStdout);
  if (!status.ok()) return Fail(status.error);
  const std::string& text = status.output;
  if (text.find("both modified") != std::string::npos || text.find("both added") != std::string::npos) {
    if (text.find("rebase") != std::string::npos) return std::string("rebase in progress");
    if (text.find("merge") != std::string::npos) return std::string("merge in progress");
  }
  return std::string("unknown conflict type");
}

std::string Resolver::buildPrompt(std::string_view path, std::string_view description, std::string_view content) const {
  return Sprintf(
      "Resolve this Git merge conflict intelligently.\n\n"
      "File: %s\n"
      "Context: %s\n\n"
      "Content with conflict markers:\n"
      "%s\n\n"
      "Your task:\n"
      "1. Analyze both versions (HEAD and incoming)\n"
      "2. Decide which changes to keep\n"
      "3. Merge them semantically if both changes are needed\n"
      "4. Remove all conflict markers (<<<<<<<, =======, >>>>>>>)\n\n"
      "Return ONLY the resolved file content, nothing else.\n"
      "Do NOT include markdown code blocks or explanations.",
      path, description, content);
}

std::string Resolver::userPrompt(const std::string& top, std::string_view path, std::string_view content) const {
  if (prompt_.user) return prompt_.user(path, content);
  auto branches = getConflictBranches(top);
  return buildPrompt(path, branches ? *branches : "unknown branches", content);
}

std::string Resolver::cleanResponse(std::string_view answer) const {
  return prompt_.cut ? prompt_.cut(answer) : extract::StripOpeners(answer);
}

Error Resolver::ValidateResolution(const ConflictFile& file) {
  if (!file.Decision.empty())
    return Errorf("%s: needs a decision by hand (%s)", gittool::QuotePath(file.Path), file.Decision);
  if (HasConflictMarkers(file.Resolved)) return Error("conflict markers still present in resolution");
  if (file.Resolved.empty()) return Error("resolved content is empty");
  // The text the write would make: the held one has its line end added.
  if (auto kept = KeepsOutsideConflicts(file.Content, file.Held ? file.Held->text() : file.Resolved); !kept)
    return kept.error();
  return Error();
}

Result<void> Resolver::ApplyResolution(const ConflictFile& file) {
  // git names the path from the top of the work tree, wherever we stand.
  auto top = gittool::TopLevel("");
  if (!top) return Failf("failed to write file: %w", top.error());
  // The resolution is model text: it lands only through the door.
  auto held = file.Held ? Result<answer::HeldFile>(*file.Held)
                        : answer::Hold(*top, file.Path, file.Resolved, tools::kindOfPath(file.Path),
                                       {.keepCommonOf = file.Sides});
  if (!held) return Failf("failed to write file: %w", held.error());
  // Bound to the text Commit writes, whoever asks for the write.
  if (auto kept = KeepsOutsideConflicts(file.Content, held->text()); !kept) return Fail(kept.error());
  if (auto written = held->Commit(); !written) return Failf("failed to write file: %w", written.error());
  // "--" keeps a file named like an option ("-A") a path, and a literal
  // pathspec one named like a pattern ("*.txt") that file alone.
  gittool::Outcome added = gittool::Git(*top, {"--literal-pathspecs", "add", "--", file.Path});
  if (!added.ok()) return Failf("failed to stage file: %w", added.error);
  return Ok();
}

Settlement Resolver::ResolveAndStage(Context& ctx) const {
  Settlement out;
  Resolution resolution = ResolveAll(ctx);
  if (resolution.error) {
    out.error = std::move(resolution.error);
    return out;
  }
  for (ConflictFile& file : resolution.files) {
    Settled settled{.file = std::move(file), .state = Settled::State::kStaged};
    if (!settled.file.Decision.empty()) {
      settled.state = Settled::State::kDecision;
      settled.error = ValidateResolution(settled.file);
    } else if (Error invalid = ValidateResolution(settled.file)) {
      settled.state = Settled::State::kRefused;
      settled.error = std::move(invalid);
    } else if (auto applied = ApplyResolution(settled.file); !applied) {
      settled.state = Settled::State::kFailed;
      settled.error = applied.error();
    }
    out.files.push_back(std::move(settled));
  }
  return out;
}

}  // namespace tarnvik::merge
