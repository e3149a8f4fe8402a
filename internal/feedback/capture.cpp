#include "internal/feedback/capture.hpp"

#include "internal/base/format.hpp"
#include "internal/files/files.hpp"
#include "internal/gittool/gittool.hpp"

namespace tarnvik::feedback {

std::string CaptureDiff(std::string_view dir, base::TimePoint now) {
  if (!gittool::InsideWorkTree(dir)) return "";
  gittool::Outcome diff = gittool::Git(dir, {"diff"}, gittool::Output::kStdout);
  if (!diff.ok() || diff.output.empty()) return "";
  const std::string diffs = files::UserPathOrLocal("diffs");
  const std::string stamp = base::FormatLocal(now, "%Y%m%d-%H%M%S");
  // A failed write must not leave the event pointing at a patch that is not
  // there; the submission goes on without it. Each submission keeps its own
  // patch, also two in one second: the name is taken by the write.
  if (!files::MkdirAll(diffs)) return "";
  auto path = files::WriteNew(
      diffs, [&](int n) { return n == 1 ? stamp + ".patch" : Sprintf("%s-%d.patch", stamp, n); }, diff.output);
  return path ? *path : "";
}

}  // namespace tarnvik::feedback
