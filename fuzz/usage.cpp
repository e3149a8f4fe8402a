// The usage records (~/.tarnvik/usage.json): what decodes encodes to a text
// that decodes to the same.
#include "fuzz/fuzz_support.hpp"
#include "internal/config/selector.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  auto usage = config::DecodeUsage(fuzz::Bytes(data, size));
  if (!usage) return 0;
  const std::string text = config::EncodeUsage(*usage);
  auto again = config::DecodeUsage(text);
  fuzz::Check(again.has_value(), "written usage reads back");
  fuzz::Check(config::EncodeUsage(*again) == text, "usage round trip");
  return 0;
}
