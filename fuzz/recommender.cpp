// The learned success model (ml/recommender/model.json).

#include "internal/config/recommender.hpp"

#include "fuzz/fuzz_support.hpp"

// Only decoding runs and its result is dropped, so only a crash or hang fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tarnvik::config::DecodeRecommender(tarnvik::fuzz::Bytes(data, size));
  return 0;
}
