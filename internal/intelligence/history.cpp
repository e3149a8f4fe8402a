#include "internal/intelligence/history.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "internal/base/json.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::intelligence {
namespace {

using base::json;
using base::ordered_json;

constexpr std::string_view kHistoryFile = "task_execution_history.jsonl";

Result<std::string> historyPath() {
  const std::string home = files::HomeDir();
  if (home.empty()) return Fail("$HOME is not defined", ErrorCode::kNotFound);
  return files::Join(files::Join(home, ".tarnvik"), kHistoryFile);
}

bool validTime(const std::string& text) {
  std::string t = text;
  // Years the clock cannot hold only need to be well formed.
  if (t.size() >= 4 && std::all_of(t.begin(), t.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
    int year = std::stoi(t.substr(0, 4));
    if (year < 1678 || year > 2261) t.replace(0, 4, "2000");
  }
  return static_cast<bool>(base::ParseRFC3339(t));
}

// A line as a record; a line whose JSON does not fit the record is none.
std::optional<TaskExecution> decodeLine(std::string_view line) {
  json v = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  TaskExecution e;
  if (v.is_null()) return e;
  if (!v.is_object()) return std::nullopt;
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) continue;
    std::string* text = nullptr;
    if (key == "task") text = &e.task;
    else if (key == "backend") text = &e.backend;
    else if (key == "model") text = &e.model;
    else if (key == "error") text = &e.error;
    if (text) {
      if (!value.is_string()) return std::nullopt;
      *text = value.get<std::string>();
    } else if (key == "success") {
      if (!value.is_boolean()) return std::nullopt;
      e.success = value.get<bool>();
    } else if (key == "latency_ms") {
      if (!value.is_number_integer()) return std::nullopt;
      e.latency_ms = value.get<int64_t>();
    } else if (key == "features") {
      if (!value.is_object()) return std::nullopt;
      e.features = value;
    } else if (key == "timestamp") {
      if (!value.is_string() || !validTime(value.get<std::string>())) return std::nullopt;
    }
  }
  return e;
}

}  // namespace

std::string EncodeExecution(const TaskExecution& e) {
  ordered_json j = ordered_json::object();
  j["timestamp"] = base::FormatRFC3339Nano(e.timestamp);
  j["task"] = e.task;
  j["backend"] = e.backend;
  j["model"] = e.model;
  j["success"] = e.success;
  if (!e.error.empty()) j["error"] = e.error;
  if (e.features.is_object() && !e.features.empty()) j["features"] = ordered_json::parse(e.features.dump());
  if (e.latency_ms != 0) j["latency_ms"] = e.latency_ms;
  return base::MarshalJSON(j);
}

Result<void> RecordExecution(TaskExecution execution) {
  auto path = historyPath();
  if (!path) return Fail(path.error());
  execution.timestamp = std::chrono::system_clock::now();
  return files::AppendFile(*path, EncodeExecution(execution) + "\n", files::kFileMode);
}

Result<std::vector<ModelSuccess>> GetRecentModelPerformance(int64_t n) {
  auto path = historyPath();
  if (!path) return Fail(path.error());
  auto data = files::ReadFile(*path);
  if (!data) {
    if (data.error().Is(ErrorCode::kNotFound)) return std::vector<ModelSuccess>{};
    return Fail(data.error());
  }
  // Only the newest n records count, so the file is decoded from its end
  // and stops once n records are found; the older lines are never parsed.
  std::vector<TaskExecution> newest;
  const std::string_view text = *data;
  size_t end = text.size();
  while (end > 0 && static_cast<int64_t>(newest.size()) < n) {
    size_t start = text.rfind('\n', end - 1);
    size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = text.substr(from, end - from);
    if (!line.empty())
      if (auto e = decodeLine(line)) newest.push_back(std::move(*e));
    if (start == std::string_view::npos) break;
    end = start;
  }
  struct Tally {
    int64_t records = 0, successes = 0, latency_sum = 0, latency_count = 0;
    std::string backend, model;
  };
  std::map<std::string, Tally> tallies;
  for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
    Tally& t = tallies[it->backend + "/" + it->model];
    t.backend = it->backend;
    t.model = it->model;
    ++t.records;
    if (it->success) ++t.successes;
    if (it->latency_ms > 0) {
      t.latency_sum += it->latency_ms;
      ++t.latency_count;
    }
  }
  std::vector<ModelSuccess> out;
  for (const auto& [key, t] : tallies)
    out.push_back({t.backend, t.model, static_cast<double>(t.successes) / static_cast<double>(t.records), t.records,
                   t.latency_count > 0 ? t.latency_sum / t.latency_count : 0});
  std::stable_sort(out.begin(), out.end(),
                   [](const ModelSuccess& a, const ModelSuccess& b) { return a.SuccessRate > b.SuccessRate; });
  return out;
}

}  // namespace tarnvik::intelligence
