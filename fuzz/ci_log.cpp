// The excerpt of a failed CI run's log.

#include "internal/ci/ci.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  static const ci::Handler handler("owner/repo", fuzz::ScratchDir(), nullptr, "m");
  (void)handler.ParseCIFailure(fuzz::Bytes(data, size));
  return 0;
}
