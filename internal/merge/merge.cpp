#include "internal/merge/merge.hpp"

#include <chrono>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/gittool/gittool.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::merge {
namespace {

constexpr std::chrono::seconds kFileDeadline{180};

constexpr std::string_view kSystemPrompt =
    "You are a helpful assistant that resolves Git merge conflicts intelligently.";

// Whether git could not merge the file as text: it then writes no markers
// into the file, so a file without them is not one resolved by hand. git's
// own verdict on a stage pair (by content and attributes) is asked: numstat
// shows "-" for lines of a binary pair.
bool binaryConflict(const std::string& path) {
  gittool::Outcome staged = gittool::Git("", {"ls-files", "-u", "-z", "--", path}, gittool::Output::kStdout);
  if (!staged.ok()) return false;
  std::vector<std::string> stages;
  std::string_view rest = staged.output;
  while (!rest.empty()) {
    // "<mode> <object> <stage>\t<path>\0"
    const size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t tab = entry.find('\t');
    if (tab == std::string_view::npos || tab < 1 || entry.substr(tab + 1) != path) continue;
    stages.emplace_back(entry.substr(tab - 1, 1));
  }
  for (size_t i = 1; i < stages.size(); ++i) {
    gittool::Outcome diff =
        gittool::Git("", {"diff", "--numstat", ":" + stages[0] + ":" + path, ":" + stages[i] + ":" + path},
                     gittool::Output::kStdout);
    if (diff.ok() && diff.output.starts_with("-\t-\t")) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> Resolver::DetectConflicts() const {
  // -z: names come as stored, where the plain form quotes unusual ones.
  gittool::Outcome status = gittool::Git("", {"status", "--porcelain", "-z"}, gittool::Output::kStdout);
  if (!status.ok()) return Failf("failed to get git status: %w", gittool::Failure(status));
  std::vector<std::string> paths;
  for (gittool::StatusEntry& entry : gittool::ParseStatusZ(status.output)) {
    if (entry.code == "UU" || entry.code == "AA" || entry.code == "DD") paths.push_back(std::move(entry.path));
  }
  return paths;
}

Resolution Resolver::ResolveAll(Context& ctx) const {
  Resolution out;
  auto paths = DetectConflicts();
  if (!paths) {
    out.error = paths.error();
    return out;
  }
  for (const std::string& path : *paths) {
    auto file = ResolveFile(ctx, path);
    if (!file) {
      out.error = Errorf("failed to resolve %s: %w", path, file.error());
      return out;
    }
    out.files.push_back(std::move(*file));
  }
  return out;
}

Result<ConflictFile> Resolver::ResolveFile(Context& ctx, const std::string& path) const {
  if (binaryConflict(path)) return ConflictFile{.Path = path, .Content = "", .Resolved = "", .Binary = true};
  auto content = files::ReadFile(path);
  if (!content) return Failf("failed to read file: %w", content.error());
  ConflictFile file{.Path = path, .Content = std::move(*content), .Resolved = ""};
  if (file.Content.find("<<<<<<<") == std::string::npos) {
    file.Resolved = file.Content;
    return file;
  }
  auto branches = getConflictBranches();
  const std::string description = branches ? *branches : "unknown branches";

  Context fileCtx = ctx.WithTimeout(kFileDeadline);
  auto resp = llm::Ask(fileCtx, *provider_, model_, kSystemPrompt, buildPrompt(path, description, file.Content));
  fileCtx.Cancel();
  if (!resp) return Failf("LLM resolution failed: %w", resp.error());
  auto whole = llm::WholeFileText(*resp, path);
  if (!whole) return Fail(whole.error());
  file.Resolved = cleanResponse(*whole);
  return file;
}

Result<std::string> Resolver::getConflictBranches() const {
  gittool::Outcome status = gittool::Git("", {"status"}, gittool::Output::kStdout);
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

std::string Resolver::cleanResponse(std::string_view answer) const { return extract::StripOpeners(answer); }

Error Resolver::ValidateResolution(const ConflictFile& file) {
  if (file.Binary) return Errorf("%s: binary conflict, resolve it by hand", file.Path);
  for (std::string_view marker : {"<<<<<<<", "=======", ">>>>>>>"}) {
    if (file.Resolved.find(marker) != std::string::npos) return Error("conflict markers still present in resolution");
  }
  if (file.Resolved.empty()) return Error("resolved content is empty");
  return Error();
}

Result<void> Resolver::ApplyResolution(const ConflictFile& file) {
  // The resolution is model text: it lands only through the project writer,
  // the working directory being the repository the conflict is in.
  if (auto written = tools::writeProjectFile(files::CurrentDir(), file.Path, file.Resolved, tools::FileKind::kText);
      !written) {
    return Failf("failed to write file: %w", written.error());
  }
  // "--" keeps a file named like an option ("-A") a path.
  gittool::Outcome added = gittool::Git("", {"add", "--", file.Path});
  if (!added.ok()) return Failf("failed to stage file: %w", added.error);
  return Ok();
}

}  // namespace tarnvik::merge
