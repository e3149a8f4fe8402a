#include "internal/feedback/capture.hpp"

#include "internal/files/files.hpp"
#include "internal/gittool/gittool.hpp"

namespace tarnvik::feedback {

std::string CaptureDiff(std::string_view dir, base::TimePoint now) {
  if (!gittool::InsideWorkTree(dir)) return "";
  gittool::Outcome diff = gittool::Git(dir, {"diff"}, gittool::Output::kStdout);
  if (!diff.ok() || diff.output.empty()) return "";
  const std::string diffs = files::UserPathOrLocal("diffs");
  const std::string path = files::Join(diffs, base::FormatLocal(now, "%Y%m%d-%H%M%S") + ".patch");
  // A failed write must not leave the event pointing at a patch that is not
  // there; the submission goes on without it.
  if (!files::MkdirAll(diffs) || !files::WriteFileAtomic(path, diff.output)) return "";
  return path;
}

}  // namespace tarnvik::feedback
