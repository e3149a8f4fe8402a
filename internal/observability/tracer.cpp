/*
 * Records run traces. TracerImpl gathers steps under one mutex between Begin and End.
 * RecordDecision and RecordMetrics wrap their argument in a timestamped StepTrace and pass it to
 * RecordStep, which appends the step, extends the node path, adds to the total cost and streams
 * the step to the live client when one is set. End builds a SessionTrace, writes it as indented
 * JSON in the working directory, and then streams the whole session. The JSON helpers keep a fixed
 * key order and leave out empty or zero fields.
 */
#include "internal/observability/tracer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>

#include "internal/base/format.hpp"
#include "internal/files/files.hpp"
#include "internal/files/root.hpp"
#include "internal/live/live.hpp"

namespace tarnvik::observability {
namespace {

using base::ordered_json;

// duration_ms is always written; the other fields appear only when set. For example, DurationMs 12
// with everything else zero gives {"duration_ms":12}.
base::ordered_json metricsJSON(const Metrics& m) {
  ordered_json v = ordered_json::object();
  v["duration_ms"] = m.DurationMs;
  if (m.TokensIn != 0) v["tokens_in"] = m.TokensIn;
  if (m.TokensOut != 0) v["tokens_out"] = m.TokensOut;
  if (m.Cost != 0) v["cost"] = m.Cost;
  if (m.CacheHit) v["cache_hit"] = true;
  if (m.RetryCount != 0) v["retry_count"] = m.RetryCount;
  if (!m.ErrorMessage.empty()) v["error_message"] = m.ErrorMessage;
  return v;
}

// type and chosen are always present, even when empty.
base::ordered_json decisionJSON(const Decision& d) {
  ordered_json v = ordered_json::object();
  v["type"] = d.Type;
  v["chosen"] = d.Chosen;
  if (!d.Alternatives.empty()) v["alternatives"] = d.Alternatives;
  if (!d.Attribution.empty()) {
    ordered_json a = ordered_json::object();
    for (const auto& [name, weight] : d.Attribution) a[name] = weight;
    v["attribution"] = a;
  }
  if (!d.Reasoning.empty()) v["reasoning"] = d.Reasoning;
  return v;
}

// Keys come out in std::map order, which is sorted.
base::ordered_json mapJSON(const std::map<std::string, base::json>& m) {
  ordered_json v = ordered_json::object();
  for (const auto& [key, value] : m) v[key] = ordered_json(value);
  return v;
}

// metrics is always written, even for a decision step whose metrics are all zero.
base::ordered_json stepJSON(const StepTrace& s) {
  ordered_json v = ordered_json::object();
  v["node"] = s.Node;
  v["timestamp"] = base::FormatRFC3339Nano(s.Timestamp);
  v["metrics"] = metricsJSON(s.Metrics);
  if (!s.Inputs.empty()) v["inputs"] = mapJSON(s.Inputs);
  if (!s.Outputs.empty()) v["outputs"] = mapJSON(s.Outputs);
  if (s.Decision) v["decision"] = decisionJSON(*s.Decision);
  return v;
}

// Atomic, so SetLiveClient and the recording threads can swap and read the pointer without a lock.
// The caller keeps the client alive.
std::atomic<live::Client*> liveClient{nullptr};

// A step as it is streamed: {"type":"step_trace","session_id","step"}.
Result<void> streamToLive(const std::string& sessionID, const StepTrace& step) {
  live::Client* client = liveClient.load();
  // No client means streaming is skipped and counts as success.
  if (!client) return Ok();
  base::json message = base::json::object();
  message["type"] = "step_trace";
  message["session_id"] = sessionID;
  message["step"] = base::json(stepJSON(step));
  return client->SendTraceData(message);
}

// The finished session as it is streamed: the trace record with the
// command, the outcome, the duration and the cost beside it.
Result<void> streamToLiveSession(const SessionTrace& trace) {
  live::Client* client = liveClient.load();
  if (!client) return Ok();
  base::json message = base::json::object();
  message["type"] = "session_trace";
  // The full record is sent together with copies of its headline fields.
  message["session_trace"] = base::json(ToJSON(trace));
  message["command"] = trace.Command;
  message["success"] = trace.Success;
  message["total_duration"] = trace.TotalTimeMs;
  message["total_cost"] = trace.TotalCost;
  return client->SendTraceData(message);
}

}  // namespace

void SetLiveClient(live::Client* client) { liveClient.store(client); }

base::ordered_json ToJSON(const SessionTrace& t) {
  ordered_json v = ordered_json::object();
  v["session_id"] = t.SessionID;
  v["command"] = t.Command;
  v["start_time"] = base::FormatRFC3339Nano(t.StartTime);
  if (t.EndTime) v["end_time"] = base::FormatRFC3339Nano(*t.EndTime);
  ordered_json steps = ordered_json::array();
  for (const auto& s : t.Steps) steps.push_back(stepJSON(s));
  v["steps"] = steps;
  // An empty path is still written explicitly as [].
  v["path"] = t.Path.empty() ? ordered_json::array() : ordered_json(t.Path);
  v["total_cost"] = t.TotalCost;
  v["total_time_ms"] = t.TotalTimeMs;
  v["success"] = t.Success;
  return v;
}

std::unique_ptr<TracerImpl> NewTracer() { return std::make_unique<TracerImpl>(); }

// Both clocks are read here: the wall clock for the timestamp, and the steady clock for the
// duration.
Result<void> TracerImpl::Begin(std::string_view id, std::string_view cmd) {
  std::lock_guard lock(mutex);
  sessionID = id;
  command = cmd;
  startTime = std::chrono::system_clock::now();
  startMono = std::chrono::steady_clock::now();
  return Ok();
}

Result<void> TracerImpl::RecordStep(const StepTrace& step) {
  std::lock_guard lock(mutex);
  steps.push_back(step);
  // A linear search keeps each node's first position. Nodes A, B, A give the path [A, B].
  if (std::find(path.begin(), path.end(), step.Node) == path.end()) path.push_back(step.Node);
  totalCost += step.Metrics.Cost;
  // A streaming failure only prints a warning to stderr, so recording a step never fails.
  if (auto streamed = streamToLive(sessionID, step); !streamed)
    std::cerr << Sprintf("Warning: failed to stream to Live dashboard: %v\n", streamed.error());
  return Ok();
}

Result<void> TracerImpl::RecordDecision(std::string_view node, const Decision& decision) {
  StepTrace step;
  step.Node = node;
  step.Timestamp = std::chrono::system_clock::now();
  step.Decision = decision;
  // The mutex is not held here. RecordStep takes it, and std::mutex cannot be locked twice by the
  // same thread.
  return RecordStep(step);
}

Result<void> TracerImpl::RecordMetrics(std::string_view node, const Metrics& metrics) {
  StepTrace step;
  step.Node = node;
  step.Timestamp = std::chrono::system_clock::now();
  step.Metrics = metrics;
  return RecordStep(step);
}

Result<void> TracerImpl::End(bool success) {
  std::lock_guard lock(mutex);
  TimePoint end = std::chrono::system_clock::now();
  // Without a Begin, the steady-clock reading is absent. The wall-clock time since startTime is
  // used instead, and that time is zero for a tracer made by NewTracer.
  std::chrono::nanoseconds elapsed =
      startMono ? std::chrono::steady_clock::now() - *startMono : std::chrono::nanoseconds(end - startTime);
  // Integer division truncates the duration, so 1,999,999 ns gives 1 ms. Steps and path are
  // copied, so the tracer keeps its state and End can run again.
  SessionTrace trace{
      .SessionID = sessionID,
      .Command = command,
      .StartTime = startTime,
      .EndTime = end,
      .Steps = steps,
      .Path = path,
      .TotalCost = totalCost,
      .TotalTimeMs = elapsed.count() / 1000000,
      .Success = success,
  };
  // A failed write returns before the session is streamed.
  if (auto r = writeToFile(trace); !r) return Failf("failed to write trace to file: %w", r.error());
  if (auto streamed = streamToLiveSession(trace); !streamed)
    std::cerr << Sprintf("Warning: failed to stream session to Live dashboard: %v\n", streamed.error());
  return Ok();
}

// Nothing is buffered between calls; the file is written only in End.
Result<void> TracerImpl::Flush() { return Ok(); }

Result<void> TracerImpl::writeToFile(const SessionTrace& trace) const {
  ordered_json record = ToJSON(trace);
  // The record is checked before the file name is made or the directory opened, so a bad record
  // leaves no file behind.
  if (auto r = base::CheckEncodable(record); !r) return Failf("failed to marshal session trace: %w", r.error());
  // The file is named from the session ID and the start time in local time, in the form
  // YYYYMMDD_hhmmss.
  std::string name = Sprintf("trace_%s_%s.json", trace.SessionID, base::FormatLocal(trace.StartTime, "%Y%m%d_%H%M%S"));
  // The working directory is the project: the trace lands beneath it.
  auto root = files::Root::Open("");
  if (!root) return Fail(root.error());
  // The file is indented by two spaces and written with files::kFileMode through the root opened
  // on "".
  return (*root)->Write(name, base::MarshalIndentJSON(record, 2), files::kFileMode);
}

}  // namespace tarnvik::observability
