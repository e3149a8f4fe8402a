/*
 * Checks the tracer's on-disk session records and its live streaming. Each fixture test runs in a
 * fresh temporary directory made the working directory, where the tracer writes one
 * trace_<id>_<stamp>.json per session. traces() reads every file there back as key-ordered JSON,
 * sorted by name. The tests check the file name and key order, which empty fields are left out,
 * that a repeated End rewrites the same file, and that steps carry over into later sessions. They
 * also cover the errors End returns when writing or marshalling fails, and the "trace_data" frames
 * sent to a dashboard client set with SetLiveClient.
 */
#include "internal/observability/tracer.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/files/files.hpp"
#include "internal/live/live.hpp"
#include "tests/support/fake_dashboard.hpp"

namespace tarnvik::observability {
namespace {

namespace fs = std::filesystem;

class TracerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place in t's buffer, so the template must be a writable
    // string, not a literal.
    std::string t = (fs::temp_directory_path() / "tarnvik-trace-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    old_ = files::CurrentDir();
    // The tracer writes its files into the working directory, so moving there is what lets
    // traces() see them; TearDown steps back out before deleting the directory.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    (void)::chdir(old_.c_str());
    fs::remove_all(dir_);
  }
  // The trace files in the working directory, as parsed JSON.
  std::vector<std::pair<std::string, base::ordered_json>> traces() {
    std::vector<std::pair<std::string, base::ordered_json>> out;
    // Every entry in the directory is read as a trace, so a test that leaves any other file here
    // fails the JSON parse.
    for (const auto& e : fs::directory_iterator(dir_)) {
      auto text = files::ReadFile(e.path().string());
      EXPECT_TRUE(text);
      auto v = base::ParseOrderedJSON(*text);
      EXPECT_TRUE(v);
      out.emplace_back(e.path().filename().string(), *v);
    }
    // directory_iterator has no set order; sorting by name makes files[i] stable, e.g.
    // "trace_a-first_..." before "trace_b-second_...".
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
    return out;
  }
  std::string dir_, old_;
};

// Iterates in stored order so a comparison checks the key layout as written, not just which keys
// exist.
std::vector<std::string> keys(const base::ordered_json& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(TracerTest, EmptySessionFileNameAndLayout) {
  auto t = NewTracer();
  ASSERT_TRUE(t->Begin("0b6f4a4e-7c1d-4d8e-9a34-2f1c5e6d7a8b", "add a flag"));
  ASSERT_TRUE(t->End(true));
  auto files = traces();
  ASSERT_EQ(files.size(), 1u);
  const auto& [name, v] = files[0];
  // trace_<id>_YYYYMMDD_hhmmss.json
  const std::string prefix = "trace_0b6f4a4e-7c1d-4d8e-9a34-2f1c5e6d7a8b_";
  ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".json")) << name;
  // The 5 dropped characters are ".json"; what remains is YYYYMMDD_hhmmss, 15 characters with '_'
  // at index 8.
  std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - 5);
  ASSERT_EQ(stamp.size(), 15u);
  EXPECT_EQ(stamp[8], '_');
  EXPECT_EQ(keys(v), (std::vector<std::string>{"session_id", "command", "start_time", "end_time", "steps", "path",
                                               "total_cost", "total_time_ms", "success"}));
  EXPECT_EQ(v["command"], "add a flag");
  EXPECT_EQ(v["steps"], base::ordered_json::array());
  EXPECT_EQ(v["path"], base::ordered_json::array());
  EXPECT_EQ(v["total_cost"], 0);
  EXPECT_EQ(v["success"], true);
  EXPECT_TRUE(base::ParseRFC3339(v["end_time"].get<std::string>()));
}

TEST_F(TracerTest, StepsPathAndOmittedFields) {
  auto t = NewTracer();
  ASSERT_TRUE(t->Begin("s1", "task"));
  // Fields left at zero or empty are omitted from metrics, so this step's metrics hold only
  // duration_ms.
  ASSERT_TRUE(t->RecordMetrics("EditorAgent", {.DurationMs = 12}));
  ASSERT_TRUE(t->RecordMetrics("Verifier", {.DurationMs = 3, .ErrorMessage = "tests failed"}));
  // The decision becomes a third step, but path still lists only EditorAgent and Verifier, with no
  // second EditorAgent entry.
  ASSERT_TRUE(t->RecordDecision("EditorAgent", {.Type = "recovery_strategy", .Chosen = "retry"}));
  ASSERT_TRUE(t->End(false));
  auto files = traces();
  ASSERT_EQ(files.size(), 1u);
  const auto& v = files[0].second;
  ASSERT_EQ(v["steps"].size(), 3u);
  EXPECT_EQ(v["path"], (base::ordered_json{"EditorAgent", "Verifier"}));
  const auto& first = v["steps"][0];
  EXPECT_EQ(keys(first), (std::vector<std::string>{"node", "timestamp", "metrics"}));
  EXPECT_EQ(base::MarshalJSON(first["metrics"]), R"({"duration_ms":12})");
  EXPECT_EQ(base::MarshalJSON(v["steps"][1]["metrics"]), R"({"duration_ms":3,"error_message":"tests failed"})");
  const auto& decision = v["steps"][2];
  EXPECT_EQ(keys(decision), (std::vector<std::string>{"node", "timestamp", "metrics", "decision"}));
  // duration_ms is written even at 0; other zero-valued metrics are not.
  EXPECT_EQ(base::MarshalJSON(decision["metrics"]), R"({"duration_ms":0})");
  EXPECT_EQ(base::MarshalJSON(decision["decision"]), R"({"type":"recovery_strategy","chosen":"retry"})");
  EXPECT_EQ(v["success"], false);
}

// Exercises ToJSON directly with every field set, with no file written.
TEST(SessionTraceJSON, FullRecordLayout) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto at = *base::ParseRFC3339("2025-01-31T14:23:05.5Z");
  StepTrace step{.Node = "Planner<1>",
                 .Timestamp = at,
                 .Metrics = {.DurationMs = 7,
                             .TokensIn = 10,
                             .TokensOut = 20,
                             .Cost = 0.25,
                             .CacheHit = true,
                             .RetryCount = 1,
                             .ErrorMessage = "e"},
                 .Inputs = {{"z", 1}, {"a", "x&y"}},
                 .Outputs = {{"ok", true}},
                 .Decision = Decision{.Type = "model_selection",
                                      .Chosen = "groq/m",
                                      .Alternatives = {"skip", "abort"},
                                      .Attribution = {{"language", 1}, {"attempt", 2.5}},
                                      .Reasoning = "why"}};
  SessionTrace trace{.SessionID = "id",
                     .Command = "c",
                     .StartTime = at,
                     .EndTime = at,
                     .Steps = {step},
                     .Path = {"Planner<1>"},
                     .TotalCost = 1e-7,
                     .TotalTimeMs = 0,
                     .Success = true};
  EXPECT_EQ(
      base::MarshalJSON(ToJSON(trace)),
      R"({"session_id":"id","command":"c","start_time":"2025-01-31T14:23:05.5Z","end_time":"2025-01-31T14:23:05.5Z",)"
      R"("steps":[{"node":"Planner\u003c1\u003e","timestamp":"2025-01-31T14:23:05.5Z",)"
      R"("metrics":{"duration_ms":7,"tokens_in":10,"tokens_out":20,"cost":0.25,"cache_hit":true,"retry_count":1,"error_message":"e"},)"
      R"("inputs":{"a":"x\u0026y","z":1},"outputs":{"ok":true},)"
      R"("decision":{"type":"model_selection","chosen":"groq/m","alternatives":["skip","abort"],"attribution":{"attempt":2.5,"language":1},"reasoning":"why"}}],)"
      R"("path":["Planner\u003c1\u003e"],"total_cost":1e-7,"total_time_ms":0,"success":true})");
  ::unsetenv("TZ");
  ::tzset();
}

// The file name is fixed by Begin, so the second End overwrites it and the last success value
// wins.
TEST_F(TracerTest, SecondEndRewritesTheSameFile) {
  auto t = NewTracer();
  ASSERT_TRUE(t->Begin("s", "task"));
  ASSERT_TRUE(t->End(false));
  ASSERT_TRUE(t->End(true));
  auto files = traces();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].second["success"], true);
}

// No step is cleared by the second Begin: session b-second holds both steps, its path both nodes,
// and its total_cost 0.5 + 0.25 = 0.75.
TEST_F(TracerTest, LaterSessionsKeepEarlierSteps) {
  auto t = NewTracer();
  ASSERT_TRUE(t->Begin("a-first", "one"));
  ASSERT_TRUE(t->RecordMetrics("PlannerAgent", {.DurationMs = 1, .Cost = 0.5}));
  ASSERT_TRUE(t->End(true));
  ASSERT_TRUE(t->Begin("b-second", "two"));
  ASSERT_TRUE(t->RecordMetrics("EditorAgent", {.DurationMs = 2, .Cost = 0.25}));
  ASSERT_TRUE(t->End(true));
  auto files = traces();
  ASSERT_EQ(files.size(), 2u);
  const auto& second = files[1].second;
  EXPECT_EQ(second["session_id"], "b-second");
  ASSERT_EQ(second["steps"].size(), 2u);
  EXPECT_EQ(second["steps"][0]["node"], "PlannerAgent");
  EXPECT_EQ(second["path"], (base::ordered_json{"PlannerAgent", "EditorAgent"}));
  EXPECT_EQ(second["total_cost"], 0.75);
}

// End reports both failures only through its result, with nothing printed to stdout or stderr.
TEST_F(TracerTest, UnwritableDirectoryAndUnencodableCostFailEndQuietly) {
  auto t = NewTracer();
  ASSERT_TRUE(t->Begin("s", "task"));
  fs::remove_all(dir_);  // the working directory is gone: nothing can be created in it
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  auto r = t->End(true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to write trace to file: ")) << r.error().message();
  // A vanished directory surfaces as kNotFound under the "failed to write trace to file: " prefix.
  EXPECT_TRUE(r.error().Is(ErrorCode::kNotFound));

  fs::create_directory(dir_);
  // A NaN cost is accepted when recorded and fails only when End marshals the session; no file is
  // left behind.
  ASSERT_TRUE(t->RecordMetrics("X", {.Cost = std::nan("")}));
  r = t->End(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to write trace to file: failed to marshal session trace: json: unsupported value: NaN");
  EXPECT_TRUE(traces().empty());
}

// With a dashboard client set, each step and the finished session go out as
// "trace_data" frames, the session beside its trace record; a send that
// fails is a warning and the trace is written all the same.
TEST_F(TracerTest, StreamsStepsAndTheSessionToASetLiveClient) {
  using namespace std::chrono_literals;
  fakedash::FakeDashboard dash;
  auto client = live::NewClient(dash.URL("http"), "host-shop");
  ASSERT_TRUE(client->Connect());
  SetLiveClient(client.get());
  auto t = NewTracer();
  ASSERT_TRUE(t->Begin("s1", "add a flag"));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(t->RecordMetrics("EditorAgent", {.DurationMs = 12, .Cost = 0.5}));
  ASSERT_TRUE(t->End(true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  SetLiveClient(nullptr);
  // Three frames are awaited; only frames 1 and 2 are checked, as the step and the finished
  // session.
  auto frames = dash.WaitFrames(3, 10s);
  ASSERT_EQ(frames.size(), 3u);
  auto payload = [&](size_t i) {
    auto frame = base::ParseOrderedJSON(frames[i]);
    EXPECT_TRUE(frame);
    // In each frame, element 3 is the event name and element 4 the payload.
    EXPECT_EQ((*frame)[3], "trace_data");
    return (*frame)[4];
  };
  const auto step = payload(1);
  EXPECT_EQ(step["type"], "step_trace");
  EXPECT_EQ(step["session_id"], "s1");
  EXPECT_EQ(step["step"]["node"], "EditorAgent");
  // Unlike the trace file, the streamed metrics come out with keys in alphabetical order, cost
  // before duration_ms.
  EXPECT_EQ(base::MarshalJSON(step["step"]["metrics"]), R"({"cost":0.5,"duration_ms":12})");
  const auto session = payload(2);
  EXPECT_EQ(session["type"], "session_trace");
  EXPECT_EQ(session["command"], "add a flag");
  EXPECT_EQ(session["success"], true);
  EXPECT_EQ(session["total_cost"], 0.5);
  // total_duration must equal the record's total_time_ms, which is checked below.
  EXPECT_TRUE(session["total_duration"].is_number_integer());
  ASSERT_EQ(traces().size(), 1u);
  EXPECT_EQ(session["session_trace"]["session_id"], "s1");
  EXPECT_EQ(session["session_trace"]["steps"].size(), 1u);
  EXPECT_EQ(session["session_trace"]["total_time_ms"], session["total_duration"]);

  // A client that never connected makes each send fail with "not connected"; each failure prints
  // one warning line, and End still succeeds.
  auto unconnected = live::NewClient(dash.URL("http"), "host-shop");
  SetLiveClient(unconnected.get());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(t->RecordMetrics("Verifier", {}));
  ASSERT_TRUE(t->End(false));
  const std::string err = testing::internal::GetCapturedStderr();
  SetLiveClient(nullptr);
  EXPECT_EQ(err,
            "Warning: failed to stream to Live dashboard: not connected\n"
            "Warning: failed to stream session to Live dashboard: not connected\n");
  // The same session s1 ends again with no new Begin, so its file is rewritten rather than a
  // second one added.
  EXPECT_EQ(traces().size(), 1u) << "the same session's file, rewritten";
  // The failed sends add no frames beyond the three from the connected client.
  EXPECT_EQ(dash.Frames().size(), 3u);
}

}  // namespace
}  // namespace tarnvik::observability
