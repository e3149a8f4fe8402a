// The configuration manager's wildcard matcher: pattern, NUL, name.

#include "fuzz/fuzz_support.hpp"
#include "internal/configmgmt/configmgmt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  const auto parts = fuzz::Parts(fuzz::Bytes(data, size), 2);
  (void)configmgmt::matchName(parts[0], parts[1]);
  return 0;
}
