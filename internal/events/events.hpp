// Progress events of long-running work: every event is appended to the
// permanent log ~/.tarnvik/events.jsonl, and, for an editor integration that
// runs this program as a child, also written as a marker line to a writer
// when TARNVIK_NVIM_MODE is "1".
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnvik::events {

// Where marker lines go. Each Write gets one whole marker line and must hand
// it on in one piece.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> Write(std::string_view data) = 0;
  // Pushes written bytes to the device when the writer is a file; the outcome
  // does not matter to the emitter.
  virtual void Sync() {}
};

// Standard error, for the marker lines of an editor integration.
std::shared_ptr<Writer> StderrWriter();
// A writer over a stream (not owned; it must outlive the writer).
std::shared_ptr<Writer> NewStreamWriter(std::ostream& out);

using EventType = std::string;

struct Event {
  EventType Type;
  base::json Data = base::json::object();  // keys are written in ascending order
  int64_t Timestamp = 0;                   // Unix milliseconds
};

// The compact JSON of an event: {"type":...,"data":{...},"timestamp":...}.
// Fails when a value has no JSON form (a NaN or infinite number).
Result<std::string> EncodeEvent(const Event& event);

class Emitter {
 public:
  // Emits one event: the marker line (when enabled), then the log line. Only
  // an encoding failure or a failed marker-line write is an error; the log
  // is best effort.
  Result<void> Emit(std::string_view type, const base::json& data);

  Result<void> Status(std::string_view status);
  Result<void> Notify(std::string_view message, std::string_view level);
  Result<void> Complete();
  Result<void> Message(std::string_view content);
  Result<void> OpenPlan(std::string_view path);

  const std::string& EventLog() const { return eventLog; }

 private:
  friend Emitter NewEmitter(std::shared_ptr<Writer> writer);
  std::shared_ptr<Writer> writer;  // null: marker lines are discarded
  std::string eventLog;
};

// Builds an emitter. The writer is kept only when TARNVIK_NVIM_MODE is exactly
// "1" now; a null writer discards. The log's directory is created if it can be.
Emitter NewEmitter(std::shared_ptr<Writer> writer);

}  // namespace tarnvik::events
