// The configuration manager's wildcard matcher: pattern, NUL, name.

#include "internal/configmgmt/configmgmt.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  const auto parts = fuzz::Parts(fuzz::Bytes(data, size), 2);
  (void)configmgmt::matchName(parts[0], parts[1]);
  return 0;
}
