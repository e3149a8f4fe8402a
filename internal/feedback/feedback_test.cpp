/*
 * Tests the feedback store against a throwaway home: the exact text Record writes to day files,
 * how LoadAll skips unusable files, and Analyze, Anonymize and ExportAnonymized on hand-built
 * events. The fixture points HOME at a fresh temporary directory, so every path the store derives
 * lands under it, and removes the tree afterwards. Events built by ev share one fixed timestamp,
 * and so one day file, unless a test overrides the time.
 */
#include "internal/feedback/feedback.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tarnvik::feedback {
namespace {

using namespace std::chrono_literals;

class FeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnvik-feedback-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ::setenv("HOME", home_.c_str(), 1);
    std::filesystem::create_directories(home_ + "/.tarnvik");
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string dir() const { return home_ + "/.tarnvik/feedback"; }
  // Puts raw text under any name in the feedback directory, bypassing Record, to set up broken or
  // odd day files.
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir());
    std::ofstream(dir() + "/" + name) << text;
  }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string home_;
};

base::TimePoint at(const char* text) { return *base::ParseRFC3339(text); }

Event ev(std::string sentiment, std::string backend, std::string model, std::string agent, std::string task = "") {
  Event e;
  e.timestamp = at("2024-03-05T12:00:00Z");
  e.sentiment = std::move(sentiment);
  e.backend = std::move(backend);
  e.model = std::move(model);
  e.agent = std::move(agent);
  e.task = std::move(task);
  return e;
}

TEST_F(FeedbackTest, RecordAppendsToTheDayFileOfTheTimestamp) {
  Event first = ev("good", "groq", "m", "editor", "fix <a> & b");
  first.files = {"a.go"};
  first.metadata = {{"z", "1"}, {"a", "2"}};
  ASSERT_TRUE(Record(first));
  ASSERT_TRUE(Record(ev("bad", "groq", "m", "planner")));
  const std::string day = dir() + "/" + base::LocalDate(first.timestamp) + ".json";
  EXPECT_EQ(read(day),
            "[\n"
            "  {\n"
            "    \"timestamp\": \"" +
                base::FormatRFC3339Nano(first.timestamp) +
                "\",\n"
                "    \"sentiment\": \"good\",\n"
                "    \"backend\": \"groq\",\n"
                "    \"model\": \"m\",\n"
                "    \"agent\": \"editor\",\n"
                "    \"task\": \"fix \\u003ca\\u003e \\u0026 b\",\n"
                "    \"files\": [\n"
                "      \"a.go\"\n"
                "    ],\n"
                "    \"metadata\": {\n"
                "      \"a\": \"2\",\n"
                "      \"z\": \"1\"\n"
                "    }\n"
                "  },\n"
                "  {\n"
                "    \"timestamp\": \"" +
                base::FormatRFC3339Nano(first.timestamp) +
                "\",\n"
                "    \"sentiment\": \"bad\",\n"
                "    \"backend\": \"groq\",\n"
                "    \"model\": \"m\",\n"
                "    \"agent\": \"planner\"\n"
                "  }\n"
                "]");
  Event now = ev("good", "b", "m", "a");
  // The zero time stands for now, so this event goes to today's file, not to the fixed day's.
  now.timestamp = {};
  ASSERT_TRUE(Record(now));
  EXPECT_TRUE(std::filesystem::exists(dir() + "/" + base::LocalDate(std::chrono::system_clock::now()) + ".json"));
  auto all = LoadAll();
  ASSERT_TRUE(all);
  // Two events come from the fixed day and one from today. The older day's file loads first, so
  // index 0 is the first event, with its metadata and exact timestamp intact.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].metadata.at("z"), "1");
  EXPECT_EQ((*all)[0].timestamp, first.timestamp);
}

TEST_F(FeedbackTest, TimestampsKeepTheirOwnZone) {
  const std::string earlier = "2024-03-05T23:30:00-05:00";
  write("2024-03-05.json", R"([{"timestamp": ")" + earlier + R"(", "sentiment": "good", "backend": "b",
    "model": "m", "agent": "editor"}])");
  Event late = ev("bad", "b", "m", "editor");
  long offset = 0;
  late.timestamp = *base::ParseRFC3339("2024-03-05T23:45:00.5-05:00", offset);
  late.zone = offset;
  ASSERT_TRUE(Record(late));
  // 23:45 at -05:00 is 04:45 UTC on the next day. It must still join the existing 2024-03-05 file
  // rather than start one for the UTC date. Both timestamps are written back with their offset,
  // and the .5 fraction is kept.
  EXPECT_FALSE(std::filesystem::exists(dir() + "/2024-03-06.json"));
  const std::string day = read(dir() + "/2024-03-05.json");
  EXPECT_NE(day.find("\"timestamp\": \"" + earlier + "\""), std::string::npos) << day;
  EXPECT_NE(day.find("\"timestamp\": \"2024-03-05T23:45:00.5-05:00\""), std::string::npos) << day;
  auto all = LoadAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  for (const AnonymizedEvent& a : Anonymize(*all)) EXPECT_EQ(a.date, "2024-03-05");
}

TEST_F(FeedbackTest, RecordNeverOverwritesAnUnusableDayFile) {
  Event e = ev("good", "groq", "m", "editor");
  const std::string name = base::LocalDate(e.timestamp) + ".json";
  // Three unusable files: a field of the wrong type, an object instead of an array, and truncated
  // JSON. Each must fail with the parse prefix (rfind at 0 is a starts-with check) and leave the
  // bytes as they were.
  for (const char* text : {"[{\"sentiment\": 5}]", "{\"not\": \"a list\"}", "[{"}) {
    SCOPED_TRACE(text);
    write(name, text);
    auto r = Record(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("failed to parse existing feedback: ", 0), 0u) << r.error().message();
    EXPECT_EQ(read(dir() + "/" + name), text);
  }
  std::filesystem::remove(dir() + "/" + name);
  // A directory in the day file's place cannot be read either, so Record fails and the directory
  // survives.
  std::filesystem::create_directories(dir() + "/" + name);
  auto r = Record(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_directory(dir() + "/" + name));
}

TEST_F(FeedbackTest, LoadAllSkipsWhatIsNotADayFile) {
  // Before any write the feedback directory does not exist, and that gives an empty list, not an
  // error.
  auto none = LoadAll();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  write("2024-01-02.json",
        R"([{"timestamp":"2024-01-02T10:00:00+02:00","sentiment":"good","backend":"b","model":"two","agent":"a"}])");
  write(
      "2024-01-01.json",
      R"([{"timestamp":"2024-01-01T10:00:00.5Z","sentiment":"bad","backend":"b","model":"one","agent":"a","extra":1}])");
  // These are skipped: text that is not JSON, an upper-case .JSON name, a .txt name, a timestamp
  // that does not parse, and a directory named like a day file. The unknown key extra in
  // 2024-01-01 is ignored instead.
  write("2024-01-03.json", "[not json");
  write("2024-01-04.JSON", R"([{"model":"upper"}])");
  write("2024-01-05.txt", R"([{"model":"txt"}])");
  write("2024-01-06.json", R"([{"timestamp":"yesterday"}])");
  write("2024-01-07.json", R"([{"timestamp":"0001-01-01T00:00:00Z","model":"zero"}])");
  std::filesystem::create_directories(dir() + "/sub.json");
  auto all = LoadAll();
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> models;
  for (const auto& e : *all) models.push_back(e.model);
  // Files load in name order. So 2024-01-01 (one) comes before 2024-01-02 (two) though written
  // second, and year-1 2024-01-07 (zero) loads as the zero time point.
  EXPECT_EQ(models, (std::vector<std::string>{"one", "two", "zero"}));
  EXPECT_EQ((*all)[0].timestamp, at("2024-01-01T10:00:00.5Z"));
  EXPECT_EQ((*all)[2].timestamp, base::TimePoint{});
}

TEST(Analyze, CountsPerNameAndKeepsTheLastTen) {
  std::vector<Event> events;
  // Twelve groq events: i = 0, 3, 6 and 9 are bad and the other eight good. Even i use m0 and odd
  // i use m1, six each.
  for (int i = 0; i < 12; ++i)
    events.push_back(ev(i % 3 == 0 ? "bad" : "good", "groq", "m" + std::to_string(i % 2), "editor"));
  events.push_back(ev("meh", "", "m0", "editor"));
  events.push_back(ev("good", "other", "m0", ""));
  Stats s = Analyze(events);
  // Totals are 14 events, 9 good (eight plus the last event) and 4 bad. The meh event counts only
  // towards the total, and its empty backend gets no entry.
  EXPECT_EQ(s.total_events, 14);
  EXPECT_EQ(s.good_count, 9);
  EXPECT_EQ(s.bad_count, 4);
  EXPECT_EQ(s.by_backend.at("groq").total, 12);
  EXPECT_FALSE(s.by_backend.contains(""));
  EXPECT_EQ(s.by_agent.at("editor").total, 13);
  // The ratio is good over total. editor has 13 events (twelve plus meh), 8 of them good, so meh
  // lowers the ratio.
  EXPECT_DOUBLE_EQ(s.by_agent.at("editor").ratio, 8.0 / 13);
  EXPECT_EQ(s.by_model.at("m0").total, 8);
  // m0 has the six even-i events, meh and the last event, 8 in all. Its backend is that of the
  // last event, other.
  EXPECT_EQ(s.by_model.at("m0").backend, "other");
  ASSERT_EQ(s.recent_events.size(), 10u);
  // The recent list is the last ten events in input order, ending with the other event.
  EXPECT_EQ(s.recent_events.back().backend, "other");

  Stats empty = Analyze({});
  // With no events, recent_events is left out of the JSON while the three maps appear as empty
  // objects.
  EXPECT_EQ(base::MarshalJSON(StatsToJSON(empty)),
            R"({"total_events":0,"good_count":0,"bad_count":0,"by_backend":{},"by_model":{},"by_agent":{}})");
}

TEST(Anonymize, KeepsOnlyTheCoarseFacts) {
  struct Case {
    Event e;
    std::string agent, language, complexity;
  };
  Event with_context = ev("good", "b", "m", "editor", "tidy main.go");
  with_context.context = "language=go COMPLEX";
  // VALIDATOR and reviewer become review, Planner becomes plan and editor becomes edit, while
  // MyAgent and research are kept. The language comes from the file extension in the task or from
  // language= in the context, and is empty without either. Refactor, reorganize or COMPLEX make an
  // event complex; anything else is simple.
  for (const Case& c : {Case{ev("good", "b", "m", "VALIDATOR", "write x.py"), "review", "python", "simple"},
                        Case{ev("good", "b", "m", "Planner", "fix config.json"), "plan", "typescript", "simple"},
                        Case{ev("bad", "b", "m", "MyAgent", "Refactor lib.rs"), "MyAgent", "rust", "complex"},
                        Case{ev("bad", "b", "m", "reviewer", "reorganize app.rb"), "review", "ruby", "complex"},
                        Case{ev("bad", "b", "m", "research", "look at mix.exs"), "research", "elixir", "simple"},
                        Case{with_context, "edit", "go", "complex"},
                        Case{ev("bad", "b", "m", "editor", "no file"), "edit", "", "simple"}}) {
    SCOPED_TRACE(c.e.task);
    auto out = Anonymize({c.e});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].agent, c.agent);
    EXPECT_EQ(out[0].language, c.language);
    EXPECT_EQ(out[0].complexity, c.complexity);
    EXPECT_EQ(out[0].date, base::LocalDate(c.e.timestamp));
  }
  // An event with an empty agent or an empty model is dropped altogether.
  EXPECT_TRUE(Anonymize({ev("good", "b", "m", ""), ev("good", "b", "", "editor")}).empty());
}

TEST_F(FeedbackTest, ExportWritesOnlyAnonymisedFields) {
  const std::string out = home_ + "/export.json";
  auto none = ExportAnonymized(out);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no feedback events found");
  EXPECT_FALSE(std::filesystem::exists(out));

  ASSERT_TRUE(Record(ev("good", "groq", "", "editor", "secret task")));
  ASSERT_TRUE(ExportAnonymized(out));
  // An event exists, but Anonymize drops it for its empty model, so the export is an empty array
  // rather than the no-events error.
  EXPECT_EQ(read(out), "[]");

  Event e = ev("bad", "groq", "m", "editor", "secret main.go");
  e.wrong_response = "secret answer";
  ASSERT_TRUE(Record(e));
  ASSERT_TRUE(ExportAnonymized(out));
  // Only the anonymised fields appear: the task and the wrong answer holding secret do not.
  // main.go yields go.
  EXPECT_EQ(read(out),
            "[\n  {\n    \"date\": \"" + base::LocalDate(e.timestamp) +
                "\",\n    \"sentiment\": \"bad\",\n    \"backend\": \"groq\",\n    \"model\": \"m\",\n"
                "    \"agent\": \"edit\",\n    \"language\": \"go\",\n    \"complexity\": \"simple\"\n  }\n]");
}

}  // namespace
}  // namespace tarnvik::feedback
