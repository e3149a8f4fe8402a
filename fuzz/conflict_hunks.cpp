// The check that a conflict resolution keeps every line outside the
// conflicts: the conflicted file is the user's, the resolution a model's.

#include <algorithm>

#include "internal/merge/merge.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  const auto parts = fuzz::Parts(fuzz::Bytes(data, size), 2);
  const std::string& content = parts[0];
  const std::string& resolved = parts[1];
  // Each conflict resolved to itself changes nothing outside it.
  fuzz::Check(bool(merge::KeepsOutsideConflicts(content, content)), "a file refused as its own resolution");
  auto kept = merge::KeepsOutsideConflicts(content, resolved);
  // A resolution that keeps the file's first line keeps it first.
  if (kept && merge::OpensConflict(content) && !content.starts_with("<<<<<<< ")) {
    const std::string_view first = std::string_view(content).substr(0, content.find('\n'));
    fuzz::Check(std::string_view(resolved).starts_with(first), "a resolution passed without the first line");
  }
  // A resolution without a final line feed is the same as one with it.
  if (!resolved.empty() && !resolved.ends_with('\n'))
    fuzz::Check(bool(merge::KeepsOutsideConflicts(content, resolved + "\n")) == bool(kept),
                "the final line feed changed the verdict");
  return 0;
}
