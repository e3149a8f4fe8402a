/*
 * Holds the single-pass history decoder to a table of lines with their expected records and to the
 * document-based reader in history_testing.hpp, which must agree on every line. The same table
 * then drives the other checks. Each case is cut short, has a byte dropped and has
 * grammar-relevant bytes swapped in or inserted. Each line is also fed in small pieces and read in
 * Summary mode. A multi-megabyte task shows that a long string is still checked after it is kept.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/intelligence/history.hpp"
#include "internal/intelligence/history_testing.hpp"

namespace tarnvik::intelligence {
namespace {

using base::json;
using testutil::decodeWithDocument;
using testutil::same;

// Renders a record for failure messages. The task is cut to 40 bytes and its size given beside it,
// so a 3 MiB task does not flood the output. The replace handler stops dump from throwing on
// invalid UTF-8, such as a lone high byte or a sequence split by the cut.
std::string show(const std::optional<TaskExecution>& e) {
  if (!e) return "no record";
  return json{{"task", e->task.substr(0, 40)}, {"task_size", e->task.size()},
              {"backend", e->backend},         {"model", e->model},
              {"success", e->success},         {"error", e->error},
              {"latency_ms", e->latency_ms},   {"features", e->features}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

// The line in pieces of the given size, as the reader hands a long line over.
std::optional<TaskExecution> decodeInPieces(std::string_view line, size_t size, DecodeFields fields) {
  // Offset of the next piece; it grows past the line's size once the line is used up.
  size_t at = 0;
  const std::function<std::string_view()> next = [&]() -> std::string_view {
    // The min keeps substr from throwing once at passes the end; from then on each piece is empty,
    // which is the end signal. A 5-byte line in pieces of 2 gives "ab", "cd", "e", then "". An
    // empty line ends at the first call.
    std::string_view piece = line.substr(std::min(at, line.size()), size);
    at += size;
    return piece;
  };
  return DecodeExecution(next, fields);
}

// A record as a table row writes it.
struct Want {
  // Builder for an expected record: it starts from TaskExecution's zero values, so a row only
  // names the fields that differ.
  TaskExecution e;
  // Each setter assigns through the comma operator and returns *this, so calls chain into one
  // expression.
  Want& task(std::string v) { return e.task = std::move(v), *this; }
  Want& backend(std::string v) { return e.backend = std::move(v), *this; }
  Want& model(std::string v) { return e.model = std::move(v), *this; }
  Want& success(bool v) { return e.success = v, *this; }
  Want& error(std::string v) { return e.error = std::move(v), *this; }
  Want& latency(int64_t v) { return e.latency_ms = v, *this; }
  // The features are parsed from text, so the comparison in same() is between JSON values, not
  // between their spellings.
  Want& features(std::string_view v) { return e.features = json::parse(v), *this; }
  // Lets a finished chain stand directly as a Case's expected result.
  operator std::optional<TaskExecution>() const { return e; }
};
// The record with every field at its zero value, as "{}", "null" and all-null fields decode.
Want ok() { return {}; }
// An empty optional: the line must be refused.
const std::optional<TaskExecution> no;

struct Case {
  std::string line;
  std::optional<TaskExecution> want;
};

// Built once and shared by every test below. The mutation test skips rows longer than 200 bytes,
// which drops the 5000-deep nesting row.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Records as written, and the shapes JSON allows around them.
      {R"({"timestamp":"2026-03-01T10:00:00.123456789Z","task":"fix it","backend":"groq","model":"m1",)"
       R"("success":true,"error":"boom","features":{"lang":"go","n":3},"latency_ms":1200})",
       ok().task("fix it").backend("groq").model("m1").success(true).error("boom").latency(1200).features(
           R"({"lang":"go","n":3})")},
      {"{}", ok()},
      {"null", ok()},
      {" \t null \r", ok()},
      {" { \"task\" :\t\"t\" , \"success\" : false }\r", ok().task("t")},
      {"\xEF\xBB\xBF{\"model\":\"m\"}", ok().model("m")},
      {" \xEF\xBB\xBF{}", no},
      {"\xEF\xBB{}", no},
      // Not an object, or not JSON at all.
      {"[]", no},
      {"\"task\"", no},
      {"1", no},
      {"true", no},
      {"nul", no},
      {"null x", no},
      {"nullnull", no},
      {" ", no},
      {R"({"task":"a")", no},
      {R"({"task":"a",})", no},
      {R"({"task":"a"} x)", no},
      {R"({"task":"a"}{})", no},
      {R"({'task':"a"})", no},
      {R"({"task":"a" /* c */})", no},
      {R"({"task" "a"})", no},
      {R"({task:"a"})", no},
      {R"({"task":"a",,"model":"m"})", no},
      // The library's input ends at a NUL byte.
      {std::string("{\"task\":\"a\"}\0", 13), ok().task("a")},
      {std::string("{\"task\":\"a\"}\0 x", 15), ok().task("a")},
      {std::string("null\0x", 6), ok()},
      {std::string("{\"task\":\"a\"\0}", 13), no},
      {std::string("{\"task\":\"a\0\"}", 13), no},
      {std::string("{\"latency_ms\":12\0}", 19), no},
      // Fields of the wrong type; null is no value at all.
      {R"({"task":1})", no},
      {R"({"backend":["groq"]})", no},
      {R"({"success":"true"})", no},
      {R"({"success":1})", no},
      {R"({"latency_ms":1.5})", no},
      {R"({"latency_ms":1e3})", no},
      {R"({"latency_ms":"5"})", no},
      {R"({"latency_ms":true})", no},
      {R"({"features":[]})", no},
      {R"({"features":"x"})", no},
      {R"({"timestamp":5})", no},
      {R"({"timestamp":"yesterday"})", no},
      {R"({"timestamp":"2026-01-01 00:00:00Z"})", no},
      {R"({"timestamp":"2026-01-01T00:00:00"})", no},
      {R"({"timestamp":"0001-01-01T00:00:00Z","model":"old"})", ok().model("old")},
      {R"({"timestamp":null,"task":null,"backend":null,"success":null,"latency_ms":null,"features":null})", ok()},
      // String escapes and UTF-8.
      {R"({"task":"a\"b\\c\/d\b\f\n\r\t"})", ok().task("a\"b\\c/d\b\f\n\r\t")},
      {R"({"task":"caf\u00e9 \u20AC \ud83d\ude00 \u0041"})", ok().task("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 A")},
      {R"({"task":"nul\u0000byte"})", ok().task(std::string("nul\0byte", 8))},
      {R"({"task":"\ud83d"})", no},
      {R"({"task":"\ude00"})", no},
      {R"({"task":"\ud83d\u0041"})", no},
      {R"({"task":"\ud83dx"})", no},
      {R"({"task":"\u12"})", no},
      {R"({"task":"\u12g4"})", no},
      {R"({"task":"\x41"})", no},
      {R"({"task":"\'"})", no},
      {"{\"task\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD\"}",
       ok().task("caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD")},
      {"{\"task\":\"caf\xE9\"}", no},
      {"{\"task\":\"\xC0\xAF\"}", no},
      {"{\"task\":\"\xE0\x9F\xBF\"}", no},
      {"{\"task\":\"\xED\xA0\x80\"}", no},
      {"{\"task\":\"\xF4\x90\x80\x80\"}", no},
      {"{\"task\":\"\xF5\x80\x80\x80\"}", no},
      {"{\"task\":\"\xE2\x82\"}", no},
      {"{\"other\":\"\xFF\",\"task\":\"t\"}", no},
      {"{\"task\":\"tab\there\"}", no},
      {"{\"t\\u0061sk\":\"escaped key\"}", ok().task("escaped key")},
      {"{\"task\\u0000\":\"not the key\"}", ok()},
      // Nested features, unknown keys.
      {R"({"features":{"a":{"b":[1,-2.5e-3,{"c":null}],"d":"x"},"e":[],"f":{}},"model":"m"})",
       ok().model("m").features(R"({"a":{"b":[1,-0.0025,{"c":null}],"d":"x"},"e":[],"f":{}})")},
      {R"({"features":{"k":1,"k":2}})", ok().features(R"({"k":2})")},
      {R"({"features":{"k":[1,]}})", no},
      {R"({"features":{"k"}})", no},
      {R"({"other":{"deep":[[[{"x":[true,false,null]}]]]},"task":"t"})", ok().task("t")},
      {R"({"a_key_longer_than_any_field_of_the_record":1,"model":"m"})", ok().model("m")},
      {R"({"other":[1,]})", no},
      {R"({"other":[1 2]})", no},
      {R"({"other":{"a":1,}})", no},
      {R"({"other":{"a" 1}})", no},
      {R"({"other":[}})", no},
      {R"({"other":tru})", no},
      {R"({"other":True})", no},
      {"{\"other\":" + std::string(5000, '[') + std::string(5000, ']') + ",\"model\":\"deep\"}", ok().model("deep")},
      // The last of duplicate keys is the one that counts.
      {R"({"task":"a","task":"b"})", ok().task("b")},
      {R"({"task":1,"task":"b"})", ok().task("b")},
      {R"({"task":"b","task":1})", no},
      {R"({"task":"b","task":null})", ok()},
      {R"({"success":true,"success":null})", ok()},
      {R"({"latency_ms":5,"latency_ms":1.5})", no},
      {R"({"latency_ms":1.5,"latency_ms":7})", ok().latency(7)},
      {R"({"features":{"a":1},"features":null})", ok()},
      {R"({"features":3,"features":{"b":2}})", ok().features(R"({"b":2})")},
      {R"({"timestamp":"bad","timestamp":"2026-01-01T00:00:00Z"})", ok()},
      // Numbers as the library reads them.
      {R"({"latency_ms":-5})", ok().latency(-5)},
      {R"({"latency_ms":-0})", ok()},
      {R"({"latency_ms":9223372036854775807})", ok().latency(INT64_MAX)},
      {R"({"latency_ms":-9223372036854775808})", ok().latency(INT64_MIN)},
      {R"({"latency_ms":18446744073709551615})", ok().latency(-1)},
      {R"({"latency_ms":18446744073709551616})", no},
      {R"({"latency_ms":-9223372036854775809})", no},
      {R"({"latency_ms":01})", no},
      {R"({"latency_ms":-})", no},
      {R"({"latency_ms":+1})", no},
      {R"({"latency_ms":1.})", no},
      {R"({"latency_ms":.5})", no},
      {R"({"latency_ms":1e})", no},
      {R"({"latency_ms":1x})", no},
      {R"({"other":1e400})", no},
      {R"({"other":-1E+400})", no},
      {"{\"other\":1" + std::string(400, '0') + "}", no},
      {R"({"other":1e-400,"model":"m"})", ok().model("m")},
      {R"({"other":[0,-0.0,1E5,2e+3,3e-2],"model":"m"})", ok().model("m")},
  };
  return all;
}

TEST(DecodeExecution, ReadsLinesAsTheJSONLibraryDoes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.line.substr(0, 120));
    // The whole line in one piece with all fields kept, the default form.
    const auto got = DecodeExecution(c.line);
    EXPECT_TRUE(same(got, c.want)) << show(got) << ", want " << show(c.want);
    // Checking against the reference reader as well catches a table row whose expectation is
    // itself wrong.
    EXPECT_TRUE(same(got, decodeWithDocument(c.line))) << show(got) << " vs " << show(decodeWithDocument(c.line));
  }
}

TEST(DecodeExecution, WrittenRecordsReadBack) {
  TaskExecution e;
  e.timestamp = std::chrono::system_clock::now();
  // A control byte that the encoder must escape for the line to decode, and a lone 0xE9 that is
  // not valid UTF-8.
  e.task = "caf\xC3\xA9 <b> & \"quoted\" \\ \x01 \xF0\x9F\x98\x80 caf\xE9";
  e.backend = "groq";
  e.model = "llama/3.1";
  e.success = true;
  e.error = "line\nbreak";
  e.features = {{"lang", "go"}, {"files", {"a.go", "b.go"}}};
  e.latency_ms = 987;
  // The timestamp is the current time, so it also has to pass the decoder's RFC 3339 check.
  const std::string line = EncodeExecution(e);
  const auto got = DecodeExecution(line);
  ASSERT_TRUE(got) << line;
  EXPECT_TRUE(same(got, decodeWithDocument(line))) << show(got);
  // The lone 0xE9 comes back as U+FFFD (EF BF BD), while the valid sequences are unchanged.
  EXPECT_EQ(got->task, "caf\xC3\xA9 <b> & \"quoted\" \\ \x01 \xF0\x9F\x98\x80 caf\xEF\xBF\xBD");
  EXPECT_EQ(got->features, e.features);
}

// Every case cut short, with a byte left out, or with a byte replaced by one
// that matters to the grammar: any difference from the library shows here.
TEST(DecodeExecution, MutatedLinesMatchTheJSONLibrary) {
  // Grammar characters, UTF-8 lead and continuation bytes, a control byte and tab. The NUL is
  // appended separately because the string constructor would stop at it.
  const std::string bytes = std::string("\"\\{}[],: 0-1e.+nutf\x80\xBF\xC3\xED\xF0\xFF\x01\t") + '\0';
  size_t checked = 0;
  auto check = [&](const std::string& line) {
    ++checked;
    const auto want = decodeWithDocument(line);
    const auto got = DecodeExecution(line);
    ASSERT_TRUE(same(got, want)) << json(line).dump(-1, ' ', true, json::error_handler_t::replace) << ": " << show(got)
                                 << " vs " << show(want);
  };
  for (const Case& c : cases()) {
    if (c.line.size() > 200) continue;
    // Every prefix, from the empty line to the whole line, so each point where input can end is
    // tried.
    for (size_t i = 0; i <= c.line.size(); ++i) ASSERT_NO_FATAL_FAILURE(check(c.line.substr(0, i)));
    for (size_t i = 0; i < c.line.size(); ++i) {
      ASSERT_NO_FATAL_FAILURE(check(c.line.substr(0, i) + c.line.substr(i + 1)));
      for (char b : bytes) {
        std::string m = c.line;
        // Replacement at position i. The insertion below goes into this already replaced copy, so
        // it leaves b twice at i.
        m[i] = b;
        // ASSERT_NO_FATAL_FAILURE ends the test at the first mismatch rather than reporting
        // thousands.
        ASSERT_NO_FATAL_FAILURE(check(m));
        m.insert(m.begin() + static_cast<std::ptrdiff_t>(i), b);
        ASSERT_NO_FATAL_FAILURE(check(m));
      }
    }
  }
  // Shows that the loops really ran over many lines, instead of passing with nothing checked.
  EXPECT_GT(checked, 10000u);
}

TEST(DecodeExecution, PiecesAndSummaryReadTheSameLines) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.line.substr(0, 120));
    const auto whole = DecodeExecution(c.line);
    // Size 1 puts every token, escape, surrogate pair and UTF-8 sequence across piece boundaries;
    // 64 leaves most lines whole.
    for (size_t size : {1, 2, 3, 7, 64}) {
      SCOPED_TRACE(size);
      EXPECT_TRUE(same(decodeInPieces(c.line, size, DecodeFields::All), whole));
      const auto summary = decodeInPieces(c.line, size, DecodeFields::Summary);
      // Summary mode must accept and refuse exactly the same lines, even though it keeps fewer
      // fields.
      ASSERT_EQ(summary.has_value(), whole.has_value());
      if (!summary) continue;
      EXPECT_EQ(summary->backend, whole->backend);
      EXPECT_EQ(summary->model, whole->model);
      EXPECT_EQ(summary->success, whole->success);
      EXPECT_EQ(summary->latency_ms, whole->latency_ms);
      // Summary leaves task, error and features at their defaults, whatever the line held.
      EXPECT_EQ(summary->task, "");
      EXPECT_EQ(summary->error, "");
      EXPECT_EQ(summary->features, json::object());
    }
  }
}

TEST(DecodeExecution, ALongTaskIsCheckedToItsEnd) {
  // A 3 MiB task (3 << 20 bytes), large enough to span many 64 KiB pieces.
  std::string line = R"({"task":")" + std::string(3 << 20, 'x') + R"(","model":"big"})";
  auto got = DecodeExecution(line);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->task.size(), size_t{3} << 20);
  EXPECT_TRUE(same(decodeInPieces(line, 64 * 1024, DecodeFields::All), got));
  // Offset 2 MiB falls inside the task string, which begins at byte 9, so the control byte is deep
  // in a string whose start looked valid.
  line[2 << 20] = '\x01';
  EXPECT_FALSE(DecodeExecution(line));
  // Summary mode keeps no task text, yet it must still scan to the bad byte and refuse the line.
  EXPECT_FALSE(decodeInPieces(line, 64 * 1024, DecodeFields::Summary));
}

}  // namespace
}  // namespace tarnvik::intelligence
