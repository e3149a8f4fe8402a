// The model catalog file (~/.tarnvik/catalog.json).

#include "internal/catalog/catalog.hpp"

#include "fuzz/fuzz_support.hpp"

// Decoding must return for any bytes; its result is discarded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tarnvik::catalog::DecodeOutputJSON(tarnvik::fuzz::Bytes(data, size));
  return 0;
}
