// Run traces: what the components of one conductor or plan-executor run did,
// which choices they made and how long each step took, written as one JSON
// file "trace_<session>_<YYYYMMDD_hhmmss>.json" in the working directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/timefmt.hpp"

namespace tarnvik::live {
class Client;
}

namespace tarnvik::observability {

using base::TimePoint;

// Measurements of one step; zero values are left out of the trace, except
// the duration.
struct Metrics {
  int64_t DurationMs = 0;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  double Cost = 0;
  bool CacheHit = false;
  int64_t RetryCount = 0;
  std::string ErrorMessage{};
};

// One choice made by a component.
struct Decision {
  std::string Type{};
  std::string Chosen{};
  std::vector<std::string> Alternatives{};
  std::map<std::string, double> Attribution{};  // factor name -> weight
  std::string Reasoning{};
};

struct StepTrace {
  std::string Node{};  // the component that acted
  TimePoint Timestamp{};
  observability::Metrics Metrics{};
  std::map<std::string, base::json> Inputs{};
  std::map<std::string, base::json> Outputs{};
  std::optional<observability::Decision> Decision{};
};

// The content of a trace file.
struct SessionTrace {
  std::string SessionID{};
  std::string Command{};
  TimePoint StartTime{};
  std::optional<TimePoint> EndTime{};
  std::vector<StepTrace> Steps{};
  std::vector<std::string> Path{};  // distinct node names, in order of first appearance
  double TotalCost = 0;
  int64_t TotalTimeMs = 0;
  bool Success = false;
};

// The trace file's JSON record, keys in the file's order.
base::ordered_json ToJSON(const SessionTrace& trace);

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Opens a session; steps recorded earlier are kept.
  virtual Result<void> Begin(std::string_view sessionID, std::string_view command) = 0;
  // Writes the trace file; may be called again to rewrite it.
  virtual Result<void> End(bool success) = 0;
  virtual Result<void> Flush() = 0;
  virtual Result<void> RecordDecision(std::string_view node, const Decision& decision) = 0;
  virtual Result<void> RecordMetrics(std::string_view node, const Metrics& metrics) = 0;
  virtual Result<void> RecordStep(const StepTrace& step) = 0;
};

class TracerImpl : public Tracer {
 public:
  Result<void> Begin(std::string_view sessionID, std::string_view command) override;
  Result<void> End(bool success) override;
  Result<void> Flush() override;
  Result<void> RecordDecision(std::string_view node, const Decision& decision) override;
  Result<void> RecordMetrics(std::string_view node, const Metrics& metrics) override;
  Result<void> RecordStep(const StepTrace& step) override;

 private:
  Result<void> writeToFile(const SessionTrace& trace) const;

  std::string sessionID;
  std::string command;
  TimePoint startTime{};
  std::vector<StepTrace> steps;
  std::vector<std::string> path;
  double totalCost = 0;
  std::mutex mutex;
  // The monotonic reading taken with startTime, so a clock change during the
  // run cannot make its duration wrong; absent before the first Begin.
  std::optional<std::chrono::steady_clock::time_point> startMono;
};

// A new tracer with no session, no steps and a zero start time.
std::unique_ptr<TracerImpl> NewTracer();

// The dashboard client every tracer streams each recorded step and each
// finished session to ("trace_data" frames); none at the start, and the
// program sets none, so traces go to files only. A client set must outlive
// its use; nullptr takes it away again.
void SetLiveClient(live::Client* client);

}  // namespace tarnvik::observability
