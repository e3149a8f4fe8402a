// The setup file (~/.tarnvik/setup.yaml): what decodes encodes to a text that
// decodes to the same.

#include "internal/config/setup.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  auto setup = config::DecodeSetup(fuzz::Bytes(data, size));
  if (!setup) return 0;
  const std::string text = config::EncodeSetup(*setup);
  auto again = config::DecodeSetup(text);
  if (!again) fuzz::Broken("written setup does not read back: " + again.error().message() + "\n" + text);
  fuzz::Check(config::EncodeSetup(*again) == text, "setup round trip:\n" + text);
  return 0;
}
