#include "internal/merge/merge.hpp"

#include <algorithm>
#include <chrono>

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
  if (auto written = held->Commit(); !written) return Failf("failed to write file: %w", written.error());
  // "--" keeps a file named like an option ("-A") a path, and a literal
  // pathspec one named like a pattern ("*.txt") that file alone.
  gittool::Outcome added = gittool::Git(*top, {"--literal-pathspecs", "add", "--", file.Path});
  if (!added.ok()) return Failf("failed to stage file: %w", added.error);
  return Ok();
}

}  // namespace tarnvik::merge
