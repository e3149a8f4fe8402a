/*
 * Tests the graph cache end to end. A project is built twice through NewBuilder, and the cache
 * file is read, edited and rewritten in between, to show the second build used it. Other tests pin
 * several things: the file's exact JSON text and key order, which files and times feed the
 * fingerprint, staleness, the 24-hour limit, keys taken from the root text as given, the rejection
 * of damaged entries, escapes and nulls, Clear, and the fallback directory when HOME is unset.
 * Most tests run under a temporary home with a temporary project tree.
 */
#include "internal/graph/cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/config/home_testing.hpp"
#include "internal/files/files.hpp"
#include "internal/graph/builder.hpp"
#include "internal/graph/cachefile.hpp"
#include "internal/graph/tree_testing.hpp"

namespace tarnvik::graph {
namespace {

using testutil::edgeList;
using testutil::nodePaths;
using testutil::TempTree;
using List = std::vector<std::string>;

// A small Go project: main.go imports the two files of lib/.
void writeProject(const TempTree& tree) {
  // go.mod's module name is what main.go imports, giving the two expected edges. The empty tool.py
  // is fingerprinted while script.rb is not, which StaleWhenSourcesChange relies on.
  tree.write({{"go.mod", "module example/app\n"},
              {"main.go", "package main\nimport \"example/app/lib\"\n"},
              {"lib/a.go", "package lib\n"},
              {"lib/b.go", "package lib\n"},
              {"tool.py", ""},
              {"script.rb", ""}});
}

// Failures here are recorded with EXPECT rather than ASSERT so that the helper can still return a
// value; on failure it returns an empty entry.
CacheEntry readEntry(const Cache& c, const std::string& root) {
  auto text = files::ReadFile(c.cachePath(root));
  EXPECT_TRUE(text.has_value());
  auto entry = DecodeEntry(text.value_or(""));
  EXPECT_TRUE(entry.has_value()) << entry.error().message();
  return entry.value_or(CacheEntry{});
}

// An ASSERT in a void helper ends only this helper, not the calling test.
void writeEntry(const Cache& c, const std::string& root, const CacheEntry& e) {
  ASSERT_TRUE(files::WriteFileAtomic(c.cachePath(root), EncodeEntry(e)));
}

TEST(Cache, ASecondBuildReturnsTheStoredGraph) {
  config::testutil::TempHome home;
  TempTree tree;
  writeProject(tree);
  // Build stores its graph in the cache as a side effect, which readEntry then finds.
  BuildResult first = NewBuilder(tree.root()).Build();
  ASSERT_FALSE(first.error);
  EXPECT_EQ(edgeList(first.graph), (List{"main.go -> lib/a.go", "main.go -> lib/b.go"}));

  // Edit the stored edges: the edit comes back, so no walk took place.
  const Cache c = NewCache();
  // With the temporary home, NewCache resolves to .tarnvik/cache under it.
  EXPECT_EQ(c.cacheDir, home.dir() + "/.tarnvik/cache");
  CacheEntry e = readEntry(c, tree.root());
  e.graph.AddEdge("lib/a.go", "lib/b.go");
  writeEntry(c, tree.root(), e);
  BuildResult second = NewBuilder(tree.root()).Build();
  ASSERT_FALSE(second.error);
  EXPECT_EQ(edgeList(second.graph), (List{"lib/a.go -> lib/b.go", "main.go -> lib/a.go", "main.go -> lib/b.go"}));
}

TEST(Cache, TheFileHoldsOneCompactEntry) {
  config::testutil::TempHome home;
  TempTree tree;
  tree.write("a.go", "package a\n");
  Graph g;
  // Ten nodes make "10" a key, so the text order of the keys can be checked below.
  for (int i = 1; i <= 10; ++i) g.AddNode("n" + std::to_string(i) + ".go", "file");
  g.AddEdge("n1.go", "n10.go");
  // The target path holds <, >, & and quotes, so it takes writeString's escaping path. AddEdge
  // gives it the next ID, 11.
  g.AddEdge("n2.go", "we<ird>&\"path\".go");
  Cache c = NewCache();
  // 1800000000 seconds plus 250 ms, so the stored timestamp has to keep its fraction; ".25" is
  // checked for below.
  c.now = [] { return base::TimePoint(std::chrono::seconds(1800000000)) + std::chrono::milliseconds(250); };
  ASSERT_TRUE(c.Set(tree.root(), g));
  auto text = files::ReadFile(c.cachePath(tree.root()));
  ASSERT_TRUE(text);
  EXPECT_EQ(c.cachePath(tree.root()), c.cacheDir + "/graph_" + c.cacheKey(tree.root()) + ".json");

  ASSERT_TRUE(text->ends_with("}\n"));
  // The only newline is the last character, so the JSON itself is compact.
  EXPECT_EQ(text->find('\n'), text->size() - 1);
  auto doc = base::ParseOrderedJSON(*text);
  ASSERT_TRUE(doc) << doc.error().message();
  List keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (List{"hash", "timestamp", "graph"}));
  // The tree has not changed since Set, so the stored hash equals a fresh fingerprint.
  EXPECT_EQ((*doc)["hash"], c.computeHash(tree.root()).value());
  EXPECT_EQ((*doc)["timestamp"], base::FormatRFC3339Nano(c.now()));
  EXPECT_NE((*doc)["timestamp"].get<std::string>().find(".25"), std::string::npos);
  const auto& graph = (*doc)["graph"];
  keys.clear();
  for (const auto& [k, v] : graph.items()) keys.push_back(k);
  EXPECT_EQ(keys, (List{"Nodes", "Paths", "OutEdges", "InEdges", "NextID"}));
  EXPECT_EQ(graph["Nodes"].begin().key(), "1");
  EXPECT_EQ(std::next(graph["Nodes"].begin()).key(), "10");  // keys are text, in text order
  EXPECT_EQ(base::MarshalJSON(graph["Nodes"]["11"]),
            R"({"ID":11,"Path":"we\u003cird\u003e\u0026\"path\".go","Type":"file","Score":1})");
  // Both edge maps are written with text keys and lists of numeric IDs.
  EXPECT_EQ(base::MarshalJSON(graph["OutEdges"]), R"({"1":[10],"2":[11]})");
  EXPECT_EQ(base::MarshalJSON(graph["InEdges"]), R"({"10":[1],"11":[2]})");
  EXPECT_EQ(graph["Paths"]["n10.go"], 10);
  // Eleven nodes with IDs 1 to 11 leave NextID at 12.
  EXPECT_EQ(graph["NextID"], 12);

  auto back = c.Get(tree.root());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(edgeList(*back), edgeList(g));
  EXPECT_EQ(nodePaths(*back), nodePaths(g));
  EXPECT_EQ(back->NextID, 12);

  struct stat st;
  ASSERT_EQ(::stat(c.cachePath(tree.root()).c_str(), &st), 0);
  // The file is written with mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Exactly one file remains in the cache directory after the atomic write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(c.cacheDir), {}), 1);
}

TEST(Cache, FingerprintCoversSourcePathsAndSeconds) {
  config::testutil::TempHome home;
  TempTree tree;
  tree.write({{"a.go", ""},
              {"b/c.py", ""},
              {".config/z.ts", ""},
              {".git/x.go", ""},
              {"vendor/y.go", ""},
              {"node_modules/m/i.js", ""},
              {"r.rb", ""},
              {"notes.md", ""},
              {"A.GO", ""}});
  // Only the three fingerprinted files get set times. The files under .git, vendor and
  // node_modules, as well as r.rb, notes.md and A.GO, stay out of the fingerprint.
  tree.touch("a.go", 1000);
  tree.touch(".config/z.ts", 2000);
  tree.touch("b/c.py", 3000);
  const Cache c = NewCache();
  // Lexical order: ".config" sorts before "a.go".
  EXPECT_EQ(c.computeHash(tree.root()).value(),
            "497d8cb9596be9210a3cb3f0ea181364");  // md5(".config/z.ts2000a.go1000b/c.py3000")
  // A root that does not exist makes the walk fail, so no fingerprint is given.
  EXPECT_FALSE(c.computeHash(tree.root() + "/nosuch"));
}

TEST(Cache, StaleWhenSourcesChange) {
  config::testutil::TempHome home;
  TempTree tree;
  writeProject(tree);
  // Fixed times are set before the build, so each later touch changes the whole seconds.
  tree.touch("tool.py", 1000);
  tree.touch("script.rb", 1000);
  const Cache c = NewCache();
  ASSERT_FALSE(NewBuilder(tree.root()).Build().error);
  ASSERT_TRUE(c.Get(tree.root()));

  tree.touch("script.rb", 2000);  // Ruby files are not in the fingerprint
  EXPECT_TRUE(c.Get(tree.root()));

  // A changed time on a fingerprinted file makes the stored hash differ.
  tree.touch("tool.py", 2000);
  auto got = c.Get(tree.root());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCacheStale()));
  EXPECT_EQ(got.error().message(), "cache stale");

  const std::string before = c.computeHash(tree.root()).value();
  // A rename keeps the file's time but changes its relative path, so the fingerprint changes.
  std::filesystem::rename(tree.root() + "/lib/b.go", tree.root() + "/lib/c.go");
  const std::string renamed = c.computeHash(tree.root()).value();
  EXPECT_NE(renamed, before);
  // A new file inside a hidden directory other than .git also changes the fingerprint.
  tree.write(".config/tool/x.ts", "");
  EXPECT_NE(c.computeHash(tree.root()).value(), renamed);
}

TEST(Cache, ExpiresAfterTwentyFourHours) {
  config::testutil::TempHome home;
  TempTree tree;
  writeProject(tree);
  const base::TimePoint stored = std::chrono::system_clock::now();
  Cache c = NewCache();
  // The clock is frozen at the moment of storing, so Set stamps exactly this time.
  c.now = [&] { return stored; };
  ASSERT_TRUE(c.Set(tree.root(), NewBuilder(tree.root()).Build().graph));

  // 24 hours is still valid because Get compares strictly, while 25 hours expires.
  for (auto [age, valid] : {std::pair{std::chrono::nanoseconds(std::chrono::hours(24)), true},
                            std::pair{std::chrono::nanoseconds(std::chrono::hours(25)), false}}) {
    SCOPED_TRACE(age.count());
    c.now = [&] { return stored + age; };
    auto got = c.Get(tree.root());
    EXPECT_EQ(got.has_value(), valid);
    if (!valid) {
      EXPECT_TRUE(got.error().Is(ErrCacheExpired()));
      EXPECT_EQ(got.error().message(), "cache expired");
    }
  }
}

TEST(Cache, KeysAreTheRootTextAsGiven) {
  config::testutil::TempHome home;
  const Cache c = NewCache();
  EXPECT_NE(c.cachePath("/w/app"), c.cachePath("/w/app/"));
  // Even an empty root text gets a key.
  EXPECT_EQ(c.cacheKey(""), "d41d8cd98f00b204e9800998ecf8427e");

  TempTree tree;
  writeProject(tree);
  ASSERT_FALSE(NewBuilder(tree.root()).Build().error);
  // A trailing slash makes a different key, so this build stores a second, separate file.
  ASSERT_FALSE(NewBuilder(tree.root() + "/").Build().error);
  EXPECT_TRUE(files::Exists(c.cachePath(tree.root())));
  EXPECT_TRUE(files::Exists(c.cachePath(tree.root() + "/")));
}

TEST(Cache, DamagedEntriesAreRebuilt) {
  config::testutil::TempHome home;
  TempTree tree;
  writeProject(tree);
  const Cache c = NewCache();
  ASSERT_FALSE(NewBuilder(tree.root()).Build().error);
  auto good = files::ReadFile(c.cachePath(tree.root()));
  ASSERT_TRUE(good);
  const CacheEntry entry = readEntry(c, tree.root());
  // Re-encodes a changed copy of the good entry. The JSON stays well formed, so only the graph
  // checks after reading can reject it.
  auto damaged = [&](auto change) {
    CacheEntry e = entry;
    change(e.graph);
    return EncodeEntry(e);
  };

  struct Case {
    std::string name, text;
  };
  // The first seven cases fail while reading: truncation and junk fail in the reader, the deep
  // nesting trips skip's depth limit under the unknown key, a repeated entry leaves text after the
  // first, and the replace makes Path a number. The rest break a graph rule that is checked after
  // reading.
  const std::vector<Case> cases = {
      {"truncated", good->substr(0, good->size() / 2)},
      {"empty", ""},
      {"junk", "not json at all\n"},
      {"another JSON value", "[1,2,3]\n"},
      {"deeply nested", "{\"x\":" + std::string(100000, '[')},
      {"a second value", *good + *good},
      {"a number for a path", std::string(*good).replace(good->find("\"Path\":\""), 8, "\"Path\":1,\"X\":\"")},
      {"the index lacks a node", damaged([](Graph& g) { g.Paths.erase("lib/a.go"); })},
      {"the index names another node", damaged([](Graph& g) { std::swap(g.Paths["lib/a.go"], g.Paths["lib/b.go"]); })},
      {"a node under a foreign key", damaged([](Graph& g) { g.Nodes[1].ID = 7; })},
      {"an edge to a missing node", damaged([](Graph& g) { g.OutEdges[1].push_back(99); })},
      {"edges of a missing node", damaged([](Graph& g) { g.InEdges[42] = {1}; })},
      {"the next ID already given", damaged([](Graph& g) { g.NextID = 2; })},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(files::WriteFileAtomic(c.cachePath(tree.root()), k.text));
    auto got = c.Get(tree.root());
    ASSERT_FALSE(got);
    // Each case fails while decoding, before any fingerprint is compared, so none of them is
    // reported as stale.
    EXPECT_FALSE(got.error().Is(ErrCacheStale()));
    // The builder rebuilds and overwrites the damaged file, so the following Get succeeds.
    BuildResult rebuilt = NewBuilder(tree.root()).Build();
    ASSERT_FALSE(rebuilt.error);
    EXPECT_EQ(edgeList(rebuilt.graph), (List{"main.go -> lib/a.go", "main.go -> lib/b.go"}));
    EXPECT_TRUE(c.Get(tree.root())) << "the entry was replaced";
  }
}

// Node IDs as object keys come in the order of their text, whatever their
// sign and length.
TEST(Cache, KeysComeInTextOrder) {
  Graph g;
  // The list mixes signs and lengths, including both int64 limits, where numeric and text order
  // differ, e.g. 100 before 99 in text.
  std::vector<NodeID> ids = {INT64_MIN, -12, -3, -1, 0, 1, 2, 9, 10, 19, 100, 99, 1000000000000000000, INT64_MAX};
  for (NodeID id : ids) {
    const std::string path = "f" + std::to_string(id) + ".go";
    g.Nodes[id] = Node{id, path, "file", 1};
    g.Paths[path] = id;
    // Self-edges put every ID into all three maps.
    g.OutEdges[id] = {id};
    g.InEdges[id] = {id};
  }
  auto doc = base::ParseOrderedJSON(EncodeEntry(CacheEntry{"h", {}, g}));
  ASSERT_TRUE(doc) << doc.error().message();
  List texts;
  for (NodeID id : ids) texts.push_back(std::to_string(id));
  // Sorting the decimal strings gives the expected text order, e.g. "1" < "10" < "19" < "2" < "9".
  std::sort(texts.begin(), texts.end());
  for (const char* map : {"Nodes", "OutEdges", "InEdges"}) {
    List keys;
    for (const auto& [k, v] : (*doc)["graph"][map].items()) keys.push_back(k);
    EXPECT_EQ(keys, texts) << map;
  }
}

TEST(Cache, DecodesEscapesAndNulls) {
  const std::string text =
      R"({"timestamp":"2026-12-15T09:30:00.5+01:00","hash":"h","extra":[{"a":[true,false,null,-1.5e3]}],)"
      R"("graph":{"Nodes":{"1":{"ID":1,"Path":"caf\u00e9 \ud83d\ude00\t\"x\"\/y.go",)"
      R"("Type":"file","Score":0.25,"Z":{}}},)"
      R"("Paths":{"caf\u00e9 \ud83d\ude00\t\"x\"/y.go":1},"OutEdges":{"1":null},"InEdges":null,"NextID":2}} )"
      "\n";
  auto e = DecodeEntry(text);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->hash, "h");
  // The pair joins into a single four-byte UTF-8 sequence, and \/ becomes a plain slash, so Path
  // matches its Paths key.
  EXPECT_EQ(e->graph.Nodes.at(1).Path, "caf\xc3\xa9 \xf0\x9f\x98\x80\t\"x\"/y.go");
  EXPECT_EQ(e->graph.Nodes.at(1).Score, 0.25);
  EXPECT_EQ(e->graph.NextID, 2);
  // Both instants pass through the same formatter, so they are compared as times rather than as
  // texts.
  EXPECT_EQ(base::FormatRFC3339Nano(e->timestamp),
            base::FormatRFC3339Nano(*base::ParseRFC3339("2026-12-15T09:30:00.5+01:00")));
  // Encoding and decoding again keeps the tab, the quotes, the non-ASCII bytes and the fractional
  // score.
  auto again = DecodeEntry(EncodeEntry(*e));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->graph.Nodes.at(1).Path, e->graph.Nodes.at(1).Path);
  EXPECT_EQ(again->graph.Nodes.at(1).Score, 0.25);
}

TEST(Cache, ClearRemovesTheRootsFile) {
  config::testutil::TempHome home;
  TempTree tree;
  writeProject(tree);
  const Cache c = NewCache();
  ASSERT_FALSE(NewBuilder(tree.root()).Build().error);
  ASSERT_TRUE(files::Exists(c.cachePath(tree.root())));
  EXPECT_TRUE(c.Clear(tree.root()));
  EXPECT_FALSE(files::Exists(c.cachePath(tree.root())));
  // Clearing a file that is already gone still succeeds.
  EXPECT_TRUE(c.Clear(tree.root()));
  auto got = c.Get(tree.root());
  ASSERT_FALSE(got);
  // With no file, Get reports kNotFound.
  EXPECT_TRUE(got.error().Is(ErrorCode::kNotFound));
}

TEST(Cache, WithoutAHomeTheCacheLivesUnderTheWorkingDirectory) {
  config::testutil::TempHome home;
  TempTree work;
  const std::string saved = files::CurrentDir();
  ASSERT_EQ(::chdir(work.root().c_str()), 0);
  ::unsetenv("HOME");
  const Cache c = NewCache();
  EXPECT_EQ(c.cacheDir, ".tarnvik/cache");
  EXPECT_TRUE(files::IsDir(work.root() + "/.tarnvik/cache"));
  // The working directory is process-wide, so it is restored for the tests that follow.
  ASSERT_EQ(::chdir(saved.c_str()), 0);
}

}  // namespace
}  // namespace tarnvik::graph
