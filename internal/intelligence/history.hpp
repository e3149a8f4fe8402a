// The per-user execution history (~/.tarnvik/task_execution_history.jsonl):
// one JSON line per finished attempt, summarised per backend and model.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/timefmt.hpp"

namespace tarnvik::intelligence {

struct TaskExecution {
  base::TimePoint timestamp{};
  std::string task;
  std::string backend;
  std::string model;
  bool success = false;
  std::string error;                                   // left out when empty
  nlohmann::json features = nlohmann::json::object();  // left out when empty
  int64_t latency_ms = 0;                              // left out when 0
};

struct ModelSuccess {
  std::string Backend;
  std::string Model;
  double SuccessRate = 0;  // 0 to 1
  int64_t TotalTasks = 0;
  int64_t AvgLatency = 0;  // milliseconds; 0 when no record had one
};

// Appends one line; the timestamp becomes the current time.
Result<void> RecordExecution(TaskExecution execution);

// Summaries over the newest n decodable records, best success rate first.
// A missing history is an empty list.
Result<std::vector<ModelSuccess>> GetRecentModelPerformance(int64_t n);

// The line as written (compact JSON, no line feed).
std::string EncodeExecution(const TaskExecution& execution);

// A line as a record, or none when its JSON does not fit the record (not
// valid JSON, a field of the wrong type, a bad timestamp). The whole line is
// checked whatever is kept; Summary keeps only backend, model, success and
// latency_ms. The timestamp is checked, not kept.
enum class DecodeFields { All, Summary };
std::optional<TaskExecution> DecodeExecution(std::string_view line, DecodeFields fields = DecodeFields::All);
// The same over a line given in pieces: next() returns the following piece,
// and an empty one at the end.
std::optional<TaskExecution> DecodeExecution(const std::function<std::string_view()>& next, DecodeFields fields);

}  // namespace tarnvik::intelligence
