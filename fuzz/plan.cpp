// The Markdown plan grammar of the plan executor.

#include "fuzz/fuzz_support.hpp"
#include "internal/maestro/plan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnvik::maestro::ParsePlan(tarnvik::fuzz::Bytes(data, size));
  return 0;
}
