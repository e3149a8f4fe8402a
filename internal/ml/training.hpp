// The results file an outside training loop leaves behind: the graded runs
// of the agents on sample issues and the loop's own counters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::ml {

struct TrainingRun {
  std::string repo;
  int64_t issue = 0;
  std::string language;
  std::string result;
  bool l1_syntax = false;
  std::string l2_review;
  bool l3_tests = false;
  bool l4_analysis = false;
  int64_t duration = 0;
  int64_t files_changed = 0;
};

struct TrainingStats {
  int64_t total = 0, l1_syntax_pass = 0, l2_review_approved = 0, l3_tests_pass = 0, l4_analysis_clean = 0,
          full_success = 0, skipped = 0, failed = 0;
};

struct TrainingResults {
  int64_t version = 0;
  std::string started_at;
  std::vector<TrainingRun> runs;
  TrainingStats stats;
};

// Unknown keys are ignored; missing keys and nulls read as zero, false or
// empty. A value of the wrong type fails the whole file.
Result<TrainingResults> DecodeTrainingResults(std::string_view text);

}  // namespace tarnvik::ml
