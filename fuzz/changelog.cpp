// The changelog's commit parser over `git log` lines, and their grouping.

#include "internal/base/strings.hpp"
#include "internal/changelog/generator.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  std::vector<std::string> lines;
  for (std::string_view line : base::SplitLines(fuzz::Bytes(data, size))) lines.emplace_back(line);
  (void)changelog::groupByType(changelog::ChangelogGenerator::parseCommits(lines));
  return 0;
}
