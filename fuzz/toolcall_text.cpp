// The text tool-call parser: tool calls a model wrote into its reply text.

#include "internal/llm/toolparse.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  (void)llm::ParseToolCallsFromText(fuzz::Bytes(data, size));
  return 0;
}
