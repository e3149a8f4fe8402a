// The excerpt of a failed CI run's log.

#include "fuzz/fuzz_support.hpp"
#include "internal/ci/ci.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  static const ci::Handler handler("owner/repo", fuzz::ScratchDir(), nullptr, "m");
  (void)handler.ParseCIFailure(fuzz::Bytes(data, size));
  return 0;
}
