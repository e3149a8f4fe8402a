#include "internal/events/events.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "internal/files/files.hpp"

namespace tarnvik::events {
namespace {

class StreamWriter : public Writer {
 public:
  explicit StreamWriter(std::ostream& out) : out_(out) {}
  Result<void> Write(std::string_view data) override {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    out_.flush();
    if (!out_) return Fail("write: stream failed");
    return Ok();
  }

 private:
  std::ostream& out_;
};

std::string logPath() { return files::UserPathOrLocal("events.jsonl"); }

// The log is best effort: nothing here may fail an emit.
void appendToLog(const std::string& path, const std::string& line) {
  (void)files::AppendLine(path, line, files::kFileMode);
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Through the stream, not the descriptor: JSON leaves DEL, C1 controls and
// bidirectional overrides in a string as they are, and the standard error
// stream shows them instead.
std::shared_ptr<Writer> StderrWriter() { return NewStreamWriter(std::cerr); }
std::shared_ptr<Writer> NewStreamWriter(std::ostream& out) { return std::make_shared<StreamWriter>(out); }

Result<std::string> EncodeEvent(const Event& event) {
  base::json data = event.Data.is_null() ? base::json::object() : event.Data;
  if (auto r = base::CheckEncodable(data); !r) return Fail(r.error());
  // Written piece by piece so the data map keeps its sorted keys while the
  // event's own members keep their declared order.
  return "{\"type\":" + base::MarshalJSON(base::json(event.Type)) + ",\"data\":" + base::MarshalJSON(data) +
         ",\"timestamp\":" + std::to_string(event.Timestamp) + "}";
}

Emitter NewEmitter(std::shared_ptr<Writer> writer) {
  Emitter e;
  e.eventLog = logPath();
  std::string dir = e.eventLog.substr(0, e.eventLog.rfind('/'));
  (void)files::MkdirAll(dir, files::kDirMode);
  const char* mode = std::getenv("TARNVIK_NVIM_MODE");
  if (mode != nullptr && std::string_view(mode) == "1") e.writer = std::move(writer);
  return e;
}

Result<void> Emitter::Emit(std::string_view type, const base::json& data) {
  auto encoded = EncodeEvent(Event{std::string(type), data, nowMillis()});
  if (!encoded) return Fail(encoded.error());
  if (writer) {
    if (auto r = writer->Write("__EVENT__" + *encoded + "__EVENT__\n"); !r) return r;
    writer->Sync();
  }
  appendToLog(eventLog, *encoded + "\n");
  return Ok();
}

Result<void> Emitter::Status(std::string_view status) { return Emit("status", {{"status", status}}); }

Result<void> Emitter::Notify(std::string_view message, std::string_view level) {
  return Emit("notify", {{"message", message}, {"level", level}});
}

Result<void> Emitter::Complete() { return Emit("complete", base::json::object()); }

Result<void> Emitter::Message(std::string_view content) { return Emit("message", {{"content", content}}); }

Result<void> Emitter::OpenPlan(std::string_view path) { return Emit("open_plan", {{"path", path}}); }

}  // namespace tarnvik::events
