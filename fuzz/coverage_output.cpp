// The Go cover tool's function summary as the coverage analyzer reads it.

#include "internal/coverage/coverage.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  (void)coverage::CoverageAnalyzer::parseCoverageOutput(fuzz::Bytes(data, size));
  return 0;
}
