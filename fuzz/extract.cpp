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
  (void)extract::ClosedFencedBlock(answer);
  // A block that never closes keeps its opener, so no rule passes the
  // beginning of a cut answer on as the whole of its code.
  if (extract::OpensWithoutClosing(answer)) {
    fuzz::Check(extract::StripOpeners(answer).starts_with("```"), "rule F dropped a cut answer's opener");
    fuzz::Check(extract::StripOpenersShort(answer).starts_with("```"), "rule F dropped a cut answer's opener");
    fuzz::Check(extract::StripTaggedFence(answer, parts[0]).starts_with("```"), "rule B dropped a cut answer's opener");
  } else {
    (void)extract::StripOpeners(answer);
    (void)extract::StripOpenersShort(answer);
  }
  return 0;
}
