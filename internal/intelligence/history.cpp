#include "internal/intelligence/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "internal/base/json.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::intelligence {
namespace {

using base::json;
using base::ordered_json;

constexpr std::string_view kHistoryFile = "task_execution_history.jsonl";

Result<std::string> historyPath() { return files::RequireUserPath(kHistoryFile); }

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

namespace {

// The newest n decodable records, newest first. Only they count, so the
// file is read backwards block by block and the older lines are never read:
// a history grows without bound.
Result<std::vector<TaskExecution>> readNewest(const std::string& path, int64_t n) {
  std::vector<TaskExecution> newest;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return newest;
    return Fail(ErrnoError("open " + path, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("stat " + path, err));
  }
  constexpr off_t kBlock = 64 * 1024;
  off_t pos = st.st_size;
  std::string carry;  // the start of a line whose beginning lies in an earlier block
  auto take = [&](std::string_view line) {
    if (line.empty()) return;
    if (auto e = decodeLine(line)) newest.push_back(std::move(*e));
  };
  while (pos > 0 && static_cast<int64_t>(newest.size()) < n) {
    const off_t len = std::min(kBlock, pos);
    pos -= len;
    std::string block(static_cast<size_t>(len), '\0');
    size_t got = 0;
    while (got < block.size()) {
      ssize_t r = ::pread(fd, block.data() + got, block.size() - got, pos + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        int err = r < 0 ? errno : EIO;
        ::close(fd);
        return Fail(ErrnoError("read " + path, err));
      }
      got += static_cast<size_t>(r);
    }
    block += carry;
    std::string_view text = block;
    size_t end = text.size();
    carry.clear();
    while (static_cast<int64_t>(newest.size()) < n) {
      size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
      if (nl == std::string_view::npos) {
        if (pos == 0) take(text.substr(0, end));
        else carry.assign(text.substr(0, end));
        break;
      }
      take(text.substr(nl + 1, end - nl - 1));
      end = nl;
    }
  }
  ::close(fd);
  return newest;
}

}  // namespace

Result<std::vector<ModelSuccess>> GetRecentModelPerformance(int64_t n) {
  auto path = historyPath();
  if (!path) return Fail(path.error());
  auto read = readNewest(*path, n);
  if (!read) return Fail(read.error());
  const std::vector<TaskExecution>& newest = *read;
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
