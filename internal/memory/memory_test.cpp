/*
 * Exercises JSONLMemStore as NewJSONLMemStore makes it under a temporary home: its defaults and
 * path, and what LastRelevant produces for many file contents. record builds one JSON line and
 * bullet the text LastRelevant should show for it. Each table case gets its own home, and
 * afterwards the file must read back unchanged, since the store never writes.
 */
#include "internal/memory/memory.hpp"

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/home_testing.hpp"

namespace tarnvik::memory {
namespace {

using config::testutil::TempHome;

// The default timestamp already has whole seconds and a Z offset, so it is shown unchanged and
// bullet's default time matches it.
std::string record(std::string_view language, std::string_view file, std::string_view snippet,
                   std::string_view timestamp = "2024-05-01T10:00:00Z") {
  nlohmann::json j = {
      {"timestamp", timestamp}, {"kind", "note"}, {"language", language}, {"file", file}, {"snippet", snippet}};
  return j.dump() + "\n";
}

std::string bullet(std::string_view language, std::string_view file, std::string_view snippet,
                   std::string_view shown_time = "2024-05-01T10:00:00Z") {
  return "• [" + std::string(shown_time) + "] (" + std::string(language) + ") " + std::string(file) + "\n" +
         std::string(snippet) + "\n\n";
}

TEST(JSONLMemStore, DefaultsAndPath) {
  TempHome home;
  const JSONLMemStore store = NewJSONLMemStore();
  EXPECT_EQ(store.Path, home.path("memories.jsonl"));
  EXPECT_EQ(store.MaxEntries, 5);
  EXPECT_EQ(store.GlobalMaxLen, 4000);

  ::setenv("HOME", "", 1);
  EXPECT_EQ(NewJSONLMemStore().Path, ".tarnvik/memories.jsonl");
}

TEST(JSONLMemStore, LastRelevant) {
  const std::string s800(800, 'a'), s801 = std::string(800, 'b') + "c";
  // Bullets for a 1991-byte file name come to 2027 bytes each: after one the text is 2027, under
  // the 4000 budget, so a second is added (4054), and the third is refused.
  const std::string wide(1990, 'f');
  std::string seven, five_shown;
  for (int i = 1; i <= 7; ++i) {
    seven += record("ruby", "r" + std::to_string(i) + ".rb", "s" + std::to_string(i));
    if (i > 2) five_shown += bullet("ruby", "r" + std::to_string(i) + ".rb", "s" + std::to_string(i));
  }
  std::string over_long = record("go", "before.go", "kept");
  // This 3 MiB line exceeds the 2 MiB line limit, so reading stops there and the record after it
  // is never seen.
  over_long += "{\"snippet\":\"" + std::string(3 << 20, 'x') + "\"}\n";
  over_long += record("go", "after.go", "lost");

  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file at all
    std::string language;
    std::string want;
  };
  // In the time stamp case fractions are dropped, a zero offset becomes Z, other offsets are kept
  // without moving the date, and text that is not a valid date, such as February 30, is shown as
  // written.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "go", ""},
      {"empty file", "", "go", ""},
      {"junk", "not json\n{\"language\": \n\x01\x02\n[1,2]\n\"text\"\n", "go", ""},
      {"language ignores case",
       record("go", "a.go", "one") + record("Go", "b.go", "two") + record("ruby", "c.rb", "three"), "GO",
       bullet("go", "a.go", "one") + bullet("Go", "b.go", "two")},
      {"none matching: the last five of all", seven, "go", five_shown},
      {"snippet of 800 bytes whole, 801 cut", record("go", "a.go", s800) + record("go", "b.go", s801), "go",
       bullet("go", "a.go", s800) + bullet("go", "b.go", std::string(800, 'b') + "...")},
      {"time stamps",
       record("go", "a.go", "x", "2024-05-01T10:00:00.5+00:00") +
           record("go", "b.go", "x", "2024-05-01T10:00:00.123456789+02:00") +
           record("go", "c.go", "x", "2024-05-01T23:30:00-05:00") + record("go", "d.go", "x", "yesterday") +
           record("go", "e.go", "x", "2024-02-30T10:00:00Z"),
       "go",
       bullet("go", "a.go", "x", "2024-05-01T10:00:00Z") + bullet("go", "b.go", "x", "2024-05-01T10:00:00+02:00") +
           bullet("go", "c.go", "x", "2024-05-01T23:30:00-05:00") + bullet("go", "d.go", "x", "yesterday") +
           bullet("go", "e.go", "x", "2024-02-30T10:00:00Z")},
      {"budget tested before each record",
       record("go", wide + "1", "a") + record("go", wide + "2", "b") + record("go", "c.go", "c"), "go",
       bullet("go", wide + "1", "a") + bullet("go", wide + "2", "b")},
      {"a broken middle line drops only itself",
       record("go", "a.go", "one") + "{\"language\": \"go\", \"file\": \n" + record("go", "c.go", "three"), "go",
       bullet("go", "a.go", "one") + bullet("go", "c.go", "three")},
      {"non-text values drop the record, null counts as absent",
       "{\"language\":\"go\",\"file\":\"a.go\",\"snippet\":5}\n{\"language\":\"go\",\"kind\":null,"
       "\"timestamp\":null,\"file\":\"b.go\",\"snippet\":\"two\",\"extra\":[1]}\n",
       "go", bullet("go", "b.go", "two", "")},
      {"blank lines, blanks around and CRLF",
       "\n   \n  " + record("go", "a.go", "one").substr(0, record("go", "a.go", "one").size() - 1) + "  \r\n\r\n", "go",
       bullet("go", "a.go", "one")},
      {"reading stops at a line over 2 MiB", over_long, "go", bullet("go", "before.go", "kept")},
      {"an escaped language still matches, however far back",
       "{\"language\":\"\\u0047\\u006f\",\"file\":\"e.go\",\"snippet\":\"esc\"}\n" + record("gO", "b.go", "raw") +
           seven,
       "Go", bullet("Go", "e.go", "esc", "") + bullet("gO", "b.go", "raw")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.file) home.write("memories.jsonl", *c.file);
    const JSONLMemStore store = NewJSONLMemStore();
    EXPECT_EQ(store.LastRelevant(c.language), c.want);
    if (c.file) {
      EXPECT_EQ(home.read("memories.jsonl"), *c.file) << "the file is never written";
    }
  }
}

// Go and ruby records alternate; only the last five go records are shown, oldest first.
TEST(JSONLMemStore, KeepsTheLastFiveMatchingInFileOrder) {
  TempHome home;
  std::string file, want;
  for (int i = 1; i <= 9; ++i) {
    const std::string n = std::to_string(i);
    file += record("go", n + ".go", "go " + n) + record("ruby", n + ".rb", "ruby " + n);
    if (i > 4) want += bullet("go", n + ".go", "go " + n);
  }
  home.write("memories.jsonl", file);
  EXPECT_EQ(NewJSONLMemStore().LastRelevant("go"), want);
}

TEST(JSONLMemStore, UnreadableOrEndlessFileGivesNothing) {
  {
    TempHome home;
    // A directory opens but is not a regular file, so it is closed unread and the result is empty.
    std::filesystem::create_directories(home.path("memories.jsonl"));
    EXPECT_EQ(NewJSONLMemStore().LastRelevant("go"), "");
  }
  {
    // An endless file without a line break: reading stops at the line limit.
    TempHome home;
    // Opening follows the link to a character device, which is not a regular file either, so
    // nothing is read.
    std::filesystem::create_symlink("/dev/zero", home.path("memories.jsonl"));
    EXPECT_EQ(NewJSONLMemStore().LastRelevant("go"), "");
  }
}

}  // namespace
}  // namespace tarnvik::memory
