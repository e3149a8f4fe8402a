// The rules that take code and text out of a model's answer.

#include "internal/extract/extract.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  const auto parts = fuzz::Parts(fuzz::Bytes(data, size), 2);
  const std::string& answer = parts[1];
  for (std::span<const std::string_view> openers : {std::span<const std::string_view>(extract::kConfigOpeners),
                                                    std::span<const std::string_view>(extract::kSnapshotOpeners),
                                                    std::span<const std::string_view>(extract::kMarkdownOpeners)})
    (void)extract::StripListedOpener(answer, openers);
  (void)extract::StripTaggedFence(answer, parts[0]);
  (void)extract::FirstFencedBlock(answer);
  (void)extract::DropFenceLines(answer);
  (void)extract::PathHeadedBlock(answer, parts[0]);
  (void)extract::StripOpeners(answer);
  (void)extract::StripOpenersShort(answer);
  return 0;
}
