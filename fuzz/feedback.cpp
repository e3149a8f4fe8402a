// The feedback records (~/.tarnvik/feedback.jsonl), whole and one event.

#include "internal/feedback/feedback.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  (void)feedback::DecodeEvents(fuzz::Bytes(data, size));
  (void)feedback::DecodeEvent(fuzz::Bytes(data, size));
  return 0;
}
