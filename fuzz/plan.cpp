// The Markdown plan grammar of the plan executor.

#include "internal/maestro/plan.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnvik::maestro::ParsePlan(tarnvik::fuzz::Bytes(data, size));
  return 0;
}
