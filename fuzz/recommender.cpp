// The learned success model (ml/recommender/model.json).

#include "fuzz/fuzz_support.hpp"
#include "internal/config/recommender.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tarnvik::config::DecodeRecommender(tarnvik::fuzz::Bytes(data, size));
  return 0;
}
