// Verdicts on model answers ("good" or "bad"), one JSON file per day under
// ~/.tarnvik/feedback, with counts per backend, model and agent and an
// anonymised export.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/timefmt.hpp"

namespace tarnvik::feedback {

using Sentiment = std::string;  // "good", "bad"
using EventKind = std::string;

struct Event {
  base::TimePoint timestamp{};  // the zero value: "now" when recorded
  Sentiment sentiment;
  std::string backend;
  std::string model;
  std::string agent;
  std::string task;
  std::string context;
  std::string wrong_response;
  std::string correct_response;
  std::string source;
  EventKind kind;
  std::vector<std::string> files;
  std::string diff_path;
  std::map<std::string, std::string> metadata;
};

struct BackendStats {
  int64_t good = 0, bad = 0, total = 0;
  double ratio = 0;
};
using AgentStats = BackendStats;
struct ModelStats {
  int64_t good = 0, bad = 0, total = 0;
  double ratio = 0;
  std::string backend;
};

struct Stats {
  int64_t total_events = 0;
  int64_t good_count = 0;
  int64_t bad_count = 0;
  std::map<std::string, BackendStats> by_backend;
  std::map<std::string, ModelStats> by_model;
  std::map<std::string, AgentStats> by_agent;
  std::vector<Event> recent_events;
};

struct AnonymizedEvent {
  std::string date;  // YYYY-MM-DD
  std::string sentiment;
  std::string backend;
  std::string model;
  std::string agent;
  std::string language;    // may be empty
  std::string complexity;  // may be empty
};

// ~/.tarnvik/feedback; ".tarnvik/feedback" when no home directory is known.
std::string GetFeedbackDir();

// Appends the event to the file of its day. A day file that exists but
// cannot be read or decoded is left untouched and the call fails.
Result<void> Record(Event event);

// Every event of every day file, oldest day first; unusable files are skipped.
Result<std::vector<Event>> LoadAll();

Stats Analyze(const std::vector<Event>& events);
std::vector<AnonymizedEvent> Anonymize(const std::vector<Event>& events);

// Writes the anonymised events to path as a JSON array.
Result<void> ExportAnonymized(const std::string& path);

// The records' JSON forms (keys in declared order, empty optional fields left out).
base::ordered_json EventToJSON(const Event& e);
base::ordered_json StatsToJSON(const Stats& s);
base::ordered_json AnonymizedEventToJSON(const AnonymizedEvent& e);
// Decodes a day file's JSON array.
Result<std::vector<Event>> DecodeEvents(std::string_view text);
// Decodes one event object (a JSON submission) by the record's keys; null
// is the empty event.
Result<Event> DecodeEvent(std::string_view text);

}  // namespace tarnvik::feedback
