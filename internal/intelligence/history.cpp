#include "internal/intelligence/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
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

}  // namespace

std::string EncodeExecution(const TaskExecution& e) {
  ordered_json j = ordered_json::object();
  j["timestamp"] = base::FormatRFC3339Nano(e.timestamp);
  j["task"] = e.task;
  j["backend"] = e.backend;
  j["model"] = e.model;
  j["success"] = e.success;
  if (!e.error.empty()) j["error"] = e.error;
  if (e.features.is_object() && !e.features.empty()) j["features"] = ordered_json(e.features);
  if (e.latency_ms != 0) j["latency_ms"] = e.latency_ms;
  return base::MarshalJSON(j);
}

Result<void> RecordExecution(TaskExecution execution) {
  auto path = historyPath();
  if (!path) return Fail(path.error());
  execution.timestamp = std::chrono::system_clock::now();
  return files::AppendLine(*path, EncodeExecution(execution), files::kFileMode);
}

namespace {

// The newest n decodable records, newest first, as much of each as a
// summary needs. Only they count, so the file is read backwards block by
// block and the older lines are never read: a history grows without bound.
// A line longer than a block is never gathered in memory: its end is
// remembered while its start is sought, and it is then decoded as it is read
// again piece by piece.
Result<std::vector<TaskExecution>> readNewest(const std::string& path, int64_t n) {
  std::vector<TaskExecution> newest;
  // Without blocking, so a FIFO in the record's place is refused below
  // instead of waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return newest;
    return Fail(ErrnoError("open " + path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file", ErrorCode::kInvalid);

  constexpr off_t kBlock = 64 * 1024;
  auto readAt = [&](char* into, size_t size, off_t at) -> Result<void> {
    size_t got = 0;
    while (got < size) {
      ssize_t r = ::pread(fd, into + got, size - got, at + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return Fail(ErrnoError("read " + path, r < 0 ? errno : EIO));
      got += static_cast<size_t>(r);
    }
    return {};
  };

  std::string block(static_cast<size_t>(std::min<off_t>(kBlock, st.st_size)), '\0');
  std::string piece;
  // The line [start, end) of the file; block holds [pos, pos + its size).
  auto take = [&](off_t start, off_t end, off_t pos) -> Result<void> {
    if (start == end) return {};
    std::optional<TaskExecution> e;
    if (end - pos <= static_cast<off_t>(block.size())) {
      e = DecodeExecution(
          std::string_view(block).substr(static_cast<size_t>(start - pos), static_cast<size_t>(end - start)),
          DecodeFields::Summary);
    } else {
      piece.resize(static_cast<size_t>(kBlock));
      off_t at = start;
      Error failed;
      const std::function<std::string_view()> next = [&]() -> std::string_view {
        if (at == end || failed) return {};
        const size_t len = static_cast<size_t>(std::min<off_t>(kBlock, end - at));
        if (auto r = readAt(piece.data(), len, at); !r) {
          failed = r.error();
          return {};
        }
        at += static_cast<off_t>(len);
        return std::string_view(piece).substr(0, len);
      };
      e = DecodeExecution(next, DecodeFields::Summary);
      if (failed) return Fail(failed);
    }
    if (e) newest.push_back(std::move(*e));
    return {};
  };

  off_t pos = st.st_size;
  off_t lineEnd = st.st_size;  // the end of the line whose start is sought
  while (pos > 0 && static_cast<int64_t>(newest.size()) < n) {
    const off_t len = std::min(kBlock, pos);
    pos -= len;
    block.resize(static_cast<size_t>(len));
    if (auto r = readAt(block.data(), block.size(), pos); !r) return Fail(r.error());
    size_t end = block.size();
    while (static_cast<int64_t>(newest.size()) < n) {
      const void* nl = end == 0 ? nullptr : ::memrchr(block.data(), '\n', end);
      if (!nl) {
        if (pos == 0)
          if (auto r = take(0, lineEnd, pos); !r) return Fail(r.error());
        break;
      }
      end = static_cast<size_t>(static_cast<const char*>(nl) - block.data());
      if (auto r = take(pos + static_cast<off_t>(end) + 1, lineEnd, pos); !r) return Fail(r.error());
      lineEnd = pos + static_cast<off_t>(end);
    }
  }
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
