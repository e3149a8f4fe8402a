/*
 * Keeps feedback events as JSON lists, one file per calendar day in the feedback directory, and
 * reads them back for statistics and an anonymized export. Record appends through files::Update,
 * which hands the current file text to a callback and writes whatever text it returns;
 * DecodeEvents and decodeEvent parse that text, and EventToJSON with encodeEvents writes it back.
 * LoadAll gathers the events of every day file, skipping any it cannot read or parse. Analyze and
 * Anonymize work on that list, and ExportAnonymized chains LoadAll, Anonymize and
 * AnonymizedEventToJSON into one atomic write.
 */
#include "internal/feedback/feedback.hpp"

#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"
#include "internal/files/walk.hpp"

namespace tarnvik::feedback {
namespace {

using base::json;
using base::ordered_json;

// Times outside what the clock can hold (such as the zero time other
// writers use, year 1) read as the zero value.
Result<base::TimePoint> parseTime(std::string text, std::optional<long>& zone) {
  // The year stays -1 unless the text opens with four digits; then nothing is replaced and
  // ParseRFC3339 alone judges the text.
  int year = -1;
  if (text.size() >= 4 && std::all_of(text.begin(), text.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
    year = std::stoi(text.substr(0, 4));
  const bool representable = year >= 1678 && year <= 2261;
  // The year is swapped for 2000 only so that the rest of the text is still checked:
  // "0001-01-01T00:00:00Z" parses as a year-2000 time, then gives the zero time, and a malformed
  // rest still fails.
  if (!representable && year >= 0) text.replace(0, 4, "2000");
  long offset = 0;
  auto t = base::ParseRFC3339(text, offset);
  if (!t) return Fail(t.error());
  // An out-of-range time leaves zone unset, so such an event later takes its date and its written
  // form without an offset.
  if (!representable) return base::TimePoint{};
  zone = offset;
  return *t;
}

// The date in the offset the timestamp was read with, so an event keeps the day it was recorded
// on; events with no offset use the local date.
std::string dateOf(const Event& e) {
  return e.zone ? base::DateAt(e.timestamp, *e.zone) : base::LocalDate(e.timestamp);
}

Result<Event> decodeEvent(const json& v) {
  Event e;
  // A JSON null decodes to an empty event rather than failing.
  if (v.is_null()) return e;
  if (!v.is_object()) return Fail(base::TypeError("an object for each event", v));
  for (const auto& [key, value] : v.items()) {
    // Null values leave the field at its default, and keys that match none of the branches below
    // are ignored, so unknown fields never fail.
    if (value.is_null()) continue;
    std::string* text = nullptr;
    if (key == "sentiment") text = &e.sentiment;
    else if (key == "backend") text = &e.backend;
    else if (key == "model") text = &e.model;
    else if (key == "agent") text = &e.agent;
    else if (key == "task") text = &e.task;
    else if (key == "context") text = &e.context;
    else if (key == "wrong_response") text = &e.wrong_response;
    else if (key == "correct_response") text = &e.correct_response;
    else if (key == "source") text = &e.source;
    else if (key == "kind") text = &e.kind;
    else if (key == "diff_path") text = &e.diff_path;
    if (text) {
      if (!value.is_string()) return Fail(base::FieldTypeError(key, "string", value));
      *text = value.get<std::string>();
    } else if (key == "timestamp") {
      if (!value.is_string()) return Fail(base::FieldTypeError(key, "string", value));
      auto t = parseTime(value.get<std::string>(), e.zone);
      if (!t) return Fail(t.error());
      e.timestamp = *t;
    } else if (key == "files") {
      if (!value.is_array()) return Fail(base::FieldTypeError(key, "list of strings", value));
      for (const auto& f : value) {
        if (!f.is_string() && !f.is_null()) return Fail(base::FieldTypeError(key, "list of strings", f));
        // Null entries become empty strings, so every entry keeps its position in the list.
        e.files.push_back(f.is_string() ? f.get<std::string>() : "");
      }
    } else if (key == "metadata") {
      if (!value.is_object()) return Fail(base::FieldTypeError(key, "object", value));
      for (const auto& [mk, mv] : value.items()) {
        // The error names the entry as "metadata.<key>".
        if (!mv.is_string() && !mv.is_null()) return Fail(base::FieldTypeError(key + "." + mk, "string", mv));
        e.metadata[mk] = mv.is_string() ? mv.get<std::string>() : "";
      }
    }
  }
  return e;
}

std::string encodeEvents(const std::vector<Event>& events) {
  ordered_json arr = ordered_json::array();
  for (const auto& e : events) arr.push_back(EventToJSON(e));
  return base::MarshalIndentJSON(arr, 2);
}

// Events that are neither "good" nor "bad" count only in total. The ratio is recomputed after each
// event and total is at least 1 by then, so it never divides by zero: good, bad, then other gives
// 1/3.
template <typename S>
void count(S& s, const Event& e) {
  if (e.sentiment == "good") ++s.good;
  if (e.sentiment == "bad") ++s.bad;
  ++s.total;
  s.ratio = static_cast<double>(s.good) / static_cast<double>(s.total);
}

template <typename S>
ordered_json statsJSON(const S& s) {
  ordered_json j = ordered_json::object();
  j["good"] = s.good;
  j["bad"] = s.bad;
  j["total"] = s.total;
  j["ratio"] = s.ratio;
  return j;
}

}  // namespace

ordered_json EventToJSON(const Event& e) {
  ordered_json j = ordered_json::object();
  // An event read with an offset is written with the same offset, so a decode and encode round
  // trip keeps the text of its time.
  j["timestamp"] = e.zone ? base::FormatRFC3339NanoAt(e.timestamp, *e.zone) : base::FormatRFC3339Nano(e.timestamp);
  j["sentiment"] = e.sentiment;
  j["backend"] = e.backend;
  j["model"] = e.model;
  j["agent"] = e.agent;
  // The first five fields are always written, even when empty; the fields passed to opt appear
  // only when non-empty.
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("task", e.task);
  opt("context", e.context);
  opt("wrong_response", e.wrong_response);
  opt("correct_response", e.correct_response);
  opt("source", e.source);
  opt("kind", e.kind);
  if (!e.files.empty()) j["files"] = e.files;
  opt("diff_path", e.diff_path);
  if (!e.metadata.empty()) {
    ordered_json m = ordered_json::object();
    for (const auto& [k, v] : e.metadata) m[k] = v;
    j["metadata"] = std::move(m);
  }
  return j;
}

ordered_json StatsToJSON(const Stats& s) {
  ordered_json j = ordered_json::object();
  j["total_events"] = s.total_events;
  j["good_count"] = s.good_count;
  j["bad_count"] = s.bad_count;
  ordered_json backends = ordered_json::object(), models = ordered_json::object(), agents = ordered_json::object();
  for (const auto& [k, v] : s.by_backend) backends[k] = statsJSON(v);
  for (const auto& [k, v] : s.by_model) {
    models[k] = statsJSON(v);
    // Per model, the backend field is the one Analyze stored, which is the backend of that model's
    // last event.
    models[k]["backend"] = v.backend;
  }
  for (const auto& [k, v] : s.by_agent) agents[k] = statsJSON(v);
  j["by_backend"] = std::move(backends);
  j["by_model"] = std::move(models);
  j["by_agent"] = std::move(agents);
  if (!s.recent_events.empty()) {
    ordered_json recent = ordered_json::array();
    for (const auto& e : s.recent_events) recent.push_back(EventToJSON(e));
    j["recent_events"] = std::move(recent);
  }
  return j;
}

ordered_json AnonymizedEventToJSON(const AnonymizedEvent& e) {
  ordered_json j = ordered_json::object();
  j["date"] = e.date;
  j["sentiment"] = e.sentiment;
  j["backend"] = e.backend;
  j["model"] = e.model;
  j["agent"] = e.agent;
  if (!e.language.empty()) j["language"] = e.language;
  if (!e.complexity.empty()) j["complexity"] = e.complexity;
  return j;
}

Result<std::vector<Event>> DecodeEvents(std::string_view text) {
  auto parsed = base::DecodeJSON(text);
  if (!parsed) return Fail(parsed.error());
  std::vector<Event> events;
  // A document of just null is a file with no events.
  if (parsed->is_null()) return events;
  if (!parsed->is_array()) return Fail(base::TypeError("a list of events", *parsed));
  for (const auto& v : *parsed) {
    auto e = decodeEvent(v);
    if (!e) return Fail(e.error());
    events.push_back(std::move(*e));
  }
  return events;
}

Result<Event> DecodeEvent(std::string_view text) {
  auto parsed = base::DecodeJSON(text);
  if (!parsed) return Fail(parsed.error());
  // DecodeEvent takes null as well, giving an empty event.
  if (!parsed->is_object() && !parsed->is_null()) return Fail(base::TypeError("an event object", *parsed));
  return decodeEvent(*parsed);
}

std::string GetFeedbackDir() { return files::UserPathOrLocal("feedback"); }

Result<void> Record(Event event) {
  const std::string dir = GetFeedbackDir();
  if (auto r = files::MkdirAll(dir, files::kDirMode); !r) return Failf("failed to create feedback dir: %w", r.error());
  // A zero timestamp takes the current time, and that time also picks the day file the event goes
  // into.
  if (event.timestamp == base::TimePoint{}) event.timestamp = std::chrono::system_clock::now();
  const std::string path = files::Join(dir, dateOf(event) + ".json");
  // Reading and parsing fail with their own words; holding the lock and
  // writing are the write's failure.
  bool refused = false;
  // refused is true while the callback runs and is reset only once it has built the new text. So a
  // failure from the callback is returned in its own words, while any failure before the callback
  // or after it returns is wrapped as a write failure.
  auto updated = files::Update(path, [&](Result<std::string> data) -> Result<std::string> {
    refused = true;
    std::vector<Event> events;
    if (data) {
      auto existing = DecodeEvents(*data);
      if (!existing) return Failf("failed to parse existing feedback: %w", Errorf("%s: %w", path, existing.error()));
      events = std::move(*existing);
    } else if (!data.error().Is(ErrorCode::kNotFound)) {
      return Failf("failed to read existing feedback: %w", data.error());
    }
    events.push_back(std::move(event));
    refused = false;
    return encodeEvents(events);
  });
  if (!updated && !refused) return Failf("failed to write feedback: %w", updated.error());
  return updated;
}

Result<std::vector<Event>> LoadAll() {
  const std::string dir = GetFeedbackDir();
  std::vector<Event> all;
  files::WalkVisitor visit;
  visit.file = [&](const files::WalkEntry& entry) {
    // Only names ending in ".json" are read, and the bare name ".json" is skipped.
    if (!entry.name.ends_with(".json") || entry.name == ".json") return true;
    auto data = files::ReadRegularFile(entry.path, files::kStateFileLimit);
    // An unreadable or unparseable day file is skipped without an error, so one bad file does not
    // hide the other days.
    if (!data) return true;
    auto events = DecodeEvents(*data);
    if (!events) return true;
    for (auto& e : *events) all.push_back(std::move(e));
    return true;
  };
  // Only the feedback directory's own entries are walked, maxDepth 1.
  Error err = files::Walk(dir, visit, {.links = files::Links::kFiles, .maxDepth = 1});
  // A feedback directory that does not exist means no feedback yet: an empty list, not an error.
  if (err.Is(ErrorCode::kNotFound)) return std::vector<Event>{};
  if (err) return Failf("failed to read feedback dir: %w", err);
  return all;
}

Stats Analyze(const std::vector<Event>& events) {
  Stats s;
  // total_events counts every event, also those with no backend, model or agent, so the per-key
  // totals can add up to less.
  s.total_events = static_cast<int64_t>(events.size());
  for (const auto& e : events) {
    if (e.sentiment == "good") ++s.good_count;
    if (e.sentiment == "bad") ++s.bad_count;
    if (!e.backend.empty()) count(s.by_backend[e.backend], e);
    if (!e.model.empty()) {
      ModelStats& m = s.by_model[e.model];
      count(m, e);
      m.backend = e.backend;
    }
    if (!e.agent.empty()) count(s.by_agent[e.agent], e);
  }
  // The last ten events in the order given: 25 events give indexes 15 to 24, and 4 events give all
  // four.
  size_t from = events.size() > 10 ? events.size() - 10 : 0;
  s.recent_events.assign(events.begin() + static_cast<std::ptrdiff_t>(from), events.end());
  return s;
}

std::vector<AnonymizedEvent> Anonymize(const std::vector<Event>& events) {
  static const std::map<std::string, std::string> kAgents = {{"editor", "edit"},
                                                             {"planner", "plan"},
                                                             {"research", "research"},
                                                             {"reviewer", "review"},
                                                             {"validator", "review"}};
  std::vector<AnonymizedEvent> out;
  for (const auto& e : events) {
    // Events without a model or an agent are left out of the export.
    if (e.model.empty() || e.agent.empty()) continue;
    AnonymizedEvent a;
    a.date = dateOf(e);
    a.sentiment = e.sentiment;
    a.backend = e.backend;
    a.model = e.model;
    // Agents are matched lowercased; an agent not in the table is kept as written, case included.
    auto agent = kAgents.find(base::ToLower(e.agent));
    a.agent = agent == kAgents.end() ? e.agent : agent->second;
    const std::string task = base::ToLower(e.task);
    a.complexity =
        base::ToLower(e.context).contains("complex") || task.contains("refactor") || task.contains("reorganize")
            ? "complex"
            : "simple";
    // The first match in this order wins, so "fix main.go and util.py" gives "go"; no match leaves
    // language empty, and it is then omitted from the JSON.
    if (task.contains(".go")) a.language = "go";
    else if (task.contains(".py")) a.language = "python";
    else if (task.contains(".ts") || task.contains(".js")) a.language = "typescript";
    else if (task.contains(".rs")) a.language = "rust";
    else if (task.contains(".rb")) a.language = "ruby";
    else if (task.contains(".ex") || task.contains(".exs")) a.language = "elixir";
    out.push_back(std::move(a));
  }
  return out;
}

Result<void> ExportAnonymized(const std::string& path) {
  auto events = LoadAll();
  if (!events) return Failf("failed to load feedback: %w", events.error());
  // Only an empty load is an error; events that Anonymize drops entirely still write an empty
  // list.
  if (events->empty()) return Fail("no feedback events found", ErrorCode::kNotFound);
  ordered_json arr = ordered_json::array();
  for (const auto& a : Anonymize(*events)) arr.push_back(AnonymizedEventToJSON(a));
  // The whole export is written in one atomic write, not event by event.
  if (auto r = files::WriteFileAtomic(path, base::MarshalIndentJSON(arr, 2), files::kFileMode); !r)
    return Failf("failed to write export file: %w", r.error());
  return Ok();
}

}  // namespace tarnvik::feedback
