/*
 * Tests Builder::Build end to end on temporary project trees, each under a TempHome whose
 * directories hold the per-user cache (the permission test opens them for that reason). A table of
 * cases pins the exact node and edge lists per language. Single tests pin the Go head bound and
 * its skipped list, the module name, node IDs in walk order, hidden and missing roots, and a
 * permission error that ends the walk. Two tests compare a pooled build with a one-processor build
 * (via onOneProcessor), and an entry stored behind with one stored in place, through the cache
 * file's bytes.
 */
#include "internal/graph/builder.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/config/home_testing.hpp"
#include "internal/files/files.hpp"
#include "internal/graph/cachefile.hpp"
#include "internal/graph/goimports.hpp"
#include "internal/graph/tree_testing.hpp"
#include "internal/graph/workers.hpp"

namespace tarnvik::graph {
namespace {

using testutil::edgeList;
using testutil::nodePaths;
using testutil::TempTree;
using Files = std::map<std::string, std::string>;
using List = std::vector<std::string>;

// One table row: a tree to write and the exact sorted node and edge lists Build must give for it.
struct Case {
  std::string name;
  Files files;  // under the root; "../" climbs out of it
  // Only files the readers took become nodes, so a README or a file whose head does not parse is
  // absent here.
  List nodes;   // every node, sorted
  List edges;   // "from -> to", sorted
};

// Built once as a function-local static. Paths with "../" are written beside the root, so the
// out-of-root case has real targets that Build must still refuse.
const std::vector<Case>& cases() {
  // Example from the first row: main.go imports example/app/internal/store twice (once aliased)
  // and github.com/acme/store. Only the module path resolves, to a directory of two .go files, so
  // main.go gets two edges, the _test.go file included; README.md is no node.
  static const std::vector<Case> all = {
      {"go module import reaches every .go file of the directory",
       {{"go.mod", "// app\nmodule   example/app  \n\ngo 1.22\n"},
        {"main.go",
         "// Package main.\npackage main\n\nimport (\n\t\"fmt\"\n\tst \"example/app/internal/store\"\n"
         "\t\"github.com/acme/store\"\n\t\"example/app/internal/store\"\n)\n\nfunc main() { fmt.Println(st.X) }\n"},
        {"internal/store/store.go", "package store\n\nvar X = 1\n"},
        {"internal/store/store_test.go", "package store\nimport \"testing\"\nfunc TestX(t *testing.T) {}\n"},
        {"internal/store/README.md", "not go\n"}},
       {"internal/store/store.go", "internal/store/store_test.go", "main.go"},
       {"main.go -> internal/store/store.go", "main.go -> internal/store/store_test.go"}},
      {"an import of the module itself names the root directory",
       {{"go.mod", "module github.com/acme/cli\n"},
        {"cli.go", "package cli\n"},
        {"command.go", "package cli\nimport \"github.com/acme/cli/internal\"\n"},
        {"internal/i.go", "package internal\n"},
        {"doc/md.go", "package doc\nimport \"github.com/acme/cli\"\nimport \"github.com/acme/clix\"\n"},
        {"clix/x.go", "package clix\n"}},
       {"cli.go", "clix/x.go", "command.go", "doc/md.go", "internal/i.go"},
       {"command.go -> internal/i.go", "doc/md.go -> cli.go", "doc/md.go -> command.go"}},
      {"modules below the root: the longest module prefix holds the import",
       {{"go.mod", "module example.com/mono\n"},
        {"api/go.mod", "module example.com/mono/api/v3 // the wire types\n"},
        {"api/a.go", "package api\nimport \"example.com/mono/server/v3/store\"\nimport \"example.com/hidden/h\"\n"},
        {"server/go.mod", "module example.com/mono/server/v3\n"},
        {"server/main.go",
         "package main\nimport (\n\t\"example.com/mono/api/v3\"\n\t\"example.com/mono/server/v3/store\"\n"
         "\t\"example.com/mono/tools\"\n)\n"},
        {"server/store/s.go", "package store\n"},
        {"server/v3/store/decoy.go", "package store\n"},
        {"tools/t.go", "package tools\n"},
        {"empty/go.mod", "go 1.22\n"},
        {".hidden/go.mod", "module example.com/hidden\n"},
        {".hidden/h/h.go", "package h\n"}},
       {"api/a.go", "server/main.go", "server/store/s.go", "server/v3/store/decoy.go", "tools/t.go"},
       {"api/a.go -> server/store/s.go", "server/main.go -> api/a.go", "server/main.go -> server/store/s.go",
        "server/main.go -> tools/t.go"}},
      {"a path without a dot names a directory under the root, a dotted one is ignored",
       {{"a.go", "package a\nimport \"util\"\nimport _ \"golang.org/x/util\"\nimport `util`\n"},
        {"util/u.go", "package util\n"}},
       {"a.go", "util/u.go"},
       {"a.go -> util/u.go"}},
      {"a broken go head gives no node; a fault after the head does not matter",
       {{"bad.go", "package bad\nimport (\n\t\"fmt\"\n\nfunc f() {}\n"},
        {"nopkg.go", "import \"fmt\"\n"},
        {"empty.go", ""},
        {"late.go", "package late\n\nimport \"lib\"\n\nfunc f() { this is not go }\n"},
        {"lib/l.go", "package lib\n"}},
       {"late.go", "lib/l.go"},
       {"late.go -> lib/l.go"}},
      {"python: the module beside the file first",
       {{"pkg/a.py", "from util.strings import f\n"},
        {"pkg/util/strings.py", ""},
        {"util/strings.py", ""},
        {"util/strings/__init__.py", ""}},
       {"pkg/a.py", "pkg/util/strings.py", "util/strings.py", "util/strings/__init__.py"},
       {"pkg/a.py -> pkg/util/strings.py"}},
      {"python: then under the root, then the package's __init__.py",
       {{"pkg/a.py", "  from util.strings import f\nimport lib.core, os\n"},
        {"util/strings.py", ""},
        {"lib/core/__init__.py", ""}},
       {"lib/core/__init__.py", "pkg/a.py", "util/strings.py"},
       {"pkg/a.py -> lib/core/__init__.py", "pkg/a.py -> util/strings.py"}},
      {"python: relative imports resolve beside the file; a duplicate gives one edge",
       {{"pkg/a.py", "from .models import x\nfrom ..helpers import y\nimport models\nfrom .models import z\n"},
        {"pkg/models.py", ""},
        {"pkg/helpers.py", ""}},
       {"pkg/a.py", "pkg/helpers.py", "pkg/models.py"},
       {"pkg/a.py -> pkg/helpers.py", "pkg/a.py -> pkg/models.py"}},
      {"js: suffixes in order and index files; bare modules are ignored",
       {{"src/App.tsx",
         "import React from 'react';\nimport Button from './Button'\nconst lib = require(\"./lib\");\n"
         "import './styles.js'\n"},
        {"src/Button.tsx", ""},
        {"src/lib/index.ts", ""},
        {"src/styles.js", ""}},
       {"src/App.tsx", "src/Button.tsx", "src/lib/index.ts", "src/styles.js"},
       {"src/App.tsx -> src/Button.tsx", "src/App.tsx -> src/lib/index.ts", "src/App.tsx -> src/styles.js"}},
      {"js: .js comes before .ts",
       {{"a.js", "import x from './x'\n"}, {"x.js", ""}, {"x.ts", ""}},
       {"a.js", "x.js", "x.ts"},
       {"a.js -> x.js"}},
      {"ts: a script name that names no file tries the sources compiled to it",
       {{"src/index.ts",
         "import type { T } from './types.js'\nimport { V } from './view.js'\nimport r from './real.js'\n"
         "import m from './m.mjs'\nimport c from './c.cjs'\nimport k from './comp.jsx'\n"
         "import g from './gone.js'\nimport n from './data.json'\n"},
        {"src/types.ts", ""},
        {"src/view.tsx", ""},
        {"src/real.js", ""},
        {"src/real.ts", ""},
        {"src/m.mts", ""},
        {"src/c.cts", ""},
        {"src/comp.tsx", ""},
        {"src/comp.ts", ""},
        {"src/data.ts", ""}},
       {"src/c.cts", "src/comp.ts", "src/comp.tsx", "src/data.ts", "src/index.ts", "src/m.mts", "src/real.js",
        "src/real.ts", "src/types.ts", "src/view.tsx"},
       {"src/index.ts -> src/c.cts", "src/index.ts -> src/comp.tsx", "src/index.ts -> src/m.mts",
        "src/index.ts -> src/real.js", "src/index.ts -> src/types.ts", "src/index.ts -> src/view.tsx"}},
      {"ruby: require under lib, require_relative beside the file",
       {{"app/models/user.rb", "require 'foo/bar'\nrequire_relative 'support'\nrequire 'json'\n"},
        {"lib/foo/bar.rb", ""},
        {"app/models/support.rb", ""}},
       {"app/models/support.rb", "app/models/user.rb", "lib/foo/bar.rb"},
       {"app/models/user.rb -> app/models/support.rb", "app/models/user.rb -> lib/foo/bar.rb"}},
      {"rust: crate:: and super:: from src; std adds nothing",
       {{"src/main.rs", "use crate::net::server;\nuse super::util;\nuse std::io;\nuse self::x;\n"},
        {"src/net/server.rs", ""},
        {"src/util/mod.rs", ""},
        {"src/x.rs", ""}},
       {"src/main.rs", "src/net/server.rs", "src/util/mod.rs", "src/x.rs"},
       {"src/main.rs -> src/net/server.rs", "src/main.rs -> src/util/mod.rs"}},
      {"hidden and dependency directories are not entered; extensions are case-sensitive",
       {{".venv/lib/x.py", ""},
        {".github/tool.go", "package tool\n"},
        {"vendor/v.go", "package v\n"},
        {"node_modules/m/index.js", ""},
        {"app.GO", "package app\n"},
        {"main.py", "import vendor.v\n"}},
       {"main.py"},
       {}},
      {"imports that lead out of the root are not taken",
       {{"go.mod", "module example/app\n"},
        {"main.go", "package main\nimport \"example/app/../../x\"\nimport \"example/app/../x\"\n"},
        {"src/a.js", "import y from '../../x'\nimport z from '../../../w/x'\n"},
        {"a.rb", "require_relative '../x'\nrequire '../../x'\n"},
        {"../x/y.go", "package x\n"},
        {"../x.js", ""},
        {"../x.rb", ""}},
       {"a.rb", "main.go", "src/a.js"},
       {}},
      {"a line over 64 KiB ends the file's reading; the edges before it stay",
       {{"a.py", "import b\n" + std::string(70 * 1024, 'x') + "\nimport c\n"},
        {"bin.py", std::string("import b\n\0\xff\xfe\0\nimport c\n", 23)},
        {"b.py", ""},
        {"c.py", ""}},
       {"a.py", "b.py", "bin.py", "c.py"},
       {"a.py -> b.py", "bin.py -> b.py", "bin.py -> c.py"}},
  };
  return all;
}

// Each case gets a fresh tree and a default builder. ASSERT_FALSE inside the loop returns from the
// whole test, so a failing build stops at that case.
TEST(Build, ResolvesImportsByLanguage) {
  config::testutil::TempHome home;
  for (const Case& c : cases()) {
    // Names the case in every failure message raised below it.
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.write(c.files);
    BuildResult got = NewBuilder(tree.root()).Build();
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(nodePaths(got.graph), c.nodes);
    EXPECT_EQ(edgeList(got.graph), c.edges);
    // checkGraph's error is false when it finds no fault; its message is only printed on failure.
    EXPECT_FALSE(checkGraph(got.graph)) << checkGraph(got.graph).message();
    // EdgeCount must agree with the listed edges, so the count kept by the graph matches its edge
    // lists.
    EXPECT_EQ(got.graph.EdgeCount(), c.edges.size());
  }
}

// A Go head must end within kGoHeadLimit: one that ends right at it is
// read, one that goes a byte past it (or never ends, as a file of zeros) is
// passed over and reported; other files are read as ever.
TEST(Build, AGoHeadMustEndWithinTheBound) {
  config::testutil::TempHome home;
  TempTree tree;
  // 23 bytes: "package p\n" (10) plus the import line (13).
  const std::string clause = "package p\nimport \"lib\"\n";
  // A head of exactly headBytes: the clause, then comment lines.
  auto padded = [&](size_t headBytes, std::string_view rest = "func F() {}\n") {
    std::string text = clause;
    // Each filler line is 64 bytes: two slashes, 61 x's and a newline.
    const std::string line = "//" + std::string(61, 'x') + "\n";
    while (headBytes - text.size() >= line.size() + 3) text += line;
    // The loop leaves between 3 and 66 bytes to fill; the last comment takes exactly that. For
    // headBytes 100: the clause gives 23, one line brings 87, and the last line "//" plus 10 x's
    // plus "\n" is 13 bytes, making 100. headBytes must be at least 26 or the size_t subtraction
    // wraps.
    text += "//" + std::string(headBytes - text.size() - 3, 'x') + "\n";
    return text + std::string(rest);
  };
  // at.go ends at the limit, past.go one byte over, whole.go three over with nothing after, and
  // zeros.go has no package clause at all, so its head never ends.
  tree.write({{"at.go", padded(kGoHeadLimit)},
              {"past.go", padded(kGoHeadLimit + 1)},
              {"whole.go", padded(kGoHeadLimit + 3, "")},
              {"zeros.go", std::string(kGoHeadLimit + 4096, '\0')},
              {"lib/l.go", "package lib\n"}});
  BuildResult got = NewBuilder(tree.root()).Build();
  ASSERT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(nodePaths(got.graph), (List{"at.go", "lib/l.go"}));
  EXPECT_EQ(edgeList(got.graph), (List{"at.go -> lib/l.go"}));
  // The three skipped files come in walk order (past, whole, zeros), which is their lexical order.
  ASSERT_EQ(got.skipped.size(), 3u);
  EXPECT_EQ(got.skipped[0].path, "past.go");
  // The reason is compared as a whole string.
  EXPECT_EQ(got.skipped[0].reason, "its package clause and imports do not end within the first 1 MiB");
  EXPECT_EQ(got.skipped[1].path, "whole.go");
  EXPECT_EQ(got.skipped[2].path, "zeros.go");

  // The cached graph comes back without the list: it belongs to the walk.
  BuildResult cached = NewBuilder(tree.root()).Build();
  // The tree is unchanged, so this second builder takes the first build's cache entry, and no walk
  // means no skipped list.
  EXPECT_TRUE(cached.skipped.empty());
  EXPECT_EQ(nodePaths(cached.graph), nodePaths(got.graph));
}

// The go.mod has a blank first line, an indented module line and a second module line: the first
// one is taken, its leading spaces dropped.
TEST(Build, ReadsTheModuleName) {
  config::testutil::TempHome home;
  TempTree tree;
  tree.write("go.mod", "\n  module example.com/app\nmodule other\n");
  // Kept as a variable so moduleName can be read after Build.
  Builder b = NewBuilder(tree.root());
  ASSERT_FALSE(b.Build().error);
  EXPECT_EQ(b.moduleName, "example.com/app");

  // A tree with no go.mod leaves moduleName empty.
  TempTree bare;
  Builder none = NewBuilder(bare.root());
  ASSERT_FALSE(none.Build().error);
  EXPECT_EQ(none.moduleName, "");
}

// IDs count from 1 in walk order. The order is by bytes, so "B.py" (uppercase) comes before
// "a.py", and root files before "sub/" only because 's' follows 'b'. NextID is one past the last
// ID; the edge from b.py to a.py changes no ID.
TEST(Build, IDsFollowTheWalkInLexicalOrder) {
  config::testutil::TempHome home;
  TempTree tree;
  tree.write({{"b.py", "import a\n"}, {"a.py", ""}, {"B.py", ""}, {"sub/c.py", ""}});
  BuildResult got = NewBuilder(tree.root()).Build();
  ASSERT_FALSE(got.error);
  const Graph& g = got.graph;
  EXPECT_EQ(g.Paths.at("B.py"), 1);
  EXPECT_EQ(g.Paths.at("a.py"), 2);
  EXPECT_EQ(g.Paths.at("b.py"), 3);
  EXPECT_EQ(g.Paths.at("sub/c.py"), 4);
  EXPECT_EQ(g.NextID, 5);
}

// A root named ".proj" is itself a hidden directory, so the walk enters nothing: no error, no
// nodes, and NextID stays at its starting 1.
TEST(Build, HiddenRootGivesAnEmptyGraph) {
  config::testutil::TempHome home;
  TempTree tree(".proj");
  tree.write("main.go", "package main\n");
  BuildResult got = NewBuilder(tree.root()).Build();
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(got.graph.Nodes.empty());
  EXPECT_EQ(got.graph.NextID, 1);
}

// A missing root ends with kNotFound, and cachePath(root) must not exist, since only a clean walk
// is stored.
TEST(Build, MissingRootIsAnErrorAndNothingIsStored) {
  config::testutil::TempHome home;
  TempTree tree;
  Builder b = NewBuilder(tree.root() + "/nosuch");
  BuildResult got = b.Build();
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error.Is(ErrorCode::kNotFound)) << got.error.message();
  EXPECT_FALSE(files::Exists(b.cache.cachePath(b.root)));

  // A root that is a regular file is also an error; its kind is not checked.
  tree.write("file.go", "package f\n");
  got = NewBuilder(tree.root() + "/file.go").Build();
  EXPECT_TRUE(got.error);
}

// Runs f with the calling thread allowed on one processor only, so the
// build reads on this thread alone.
template <typename F>
auto onOneProcessor(F&& f) {
  // Saves the thread's allowed processors (pid 0 means the calling thread), narrows them to the
  // first one in the set, and restores the whole set once f returns.
  cpu_set_t all, one;
  EXPECT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  auto out = f();
  EXPECT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  return out;
}

// A tree of every kind the readers meet, large enough for a full pool: Go
// packages importing one another (and a module below the root), scripts of
// each language, a head past the bound, a file that does not parse, a link,
// and a hidden directory only the fingerprint walks.
void writeMixedTree(const TempTree& tree) {
  // go.mod at the root and tools/go.mod below it give two modules. broken.go leaves its import
  // block open, so it gives no node; long.go's zeros push its head past the bound, so it is
  // skipped and listed.
  Files files = {{"go.mod", "module example.com/mix\n"},
                 {"tools/go.mod", "module example.com/mix/tools\n"},
                 {"tools/gen/gen.go", "package gen\nimport \"example.com/mix/p003\"\n"},
                 {"broken.go", "package broken\nimport (\n"},
                 {"long.go", "package long\n" + std::string(kGoHeadLimit + 16, '\0')},
                 {".config/x.ts", "import a from './a'\n"},
                 {"lib/foo/bar.rb", ""},
                 {"src/net/server.rs", "use crate::net::client;\nuse std::io;\n"},
                 {"src/net/client/mod.rs", "use super::server;\n"}};
  // 60 packages of 8 files each: 480 Go files.
  for (int p = 0; p < 60; ++p) {
    const std::string pkg = Sprintf("p%03d", p);
    for (int f = 0; f < 8; ++f) {
      // Each Go file imports package (p*7+f)%60, so p=1, f=2 imports p009, and every file also
      // imports tools/gen, which lies in the module below the root.
      files[Sprintf("%s/f%d.go", pkg, f)] = Sprintf(
          "package %s\n\nimport (\n\t\"fmt\"\n\t\"example.com/mix/p%03d\"\n\t\"example.com/mix/tools/gen\"\n)\n\n"
          "func F() { fmt.Println() }\n",
          pkg, (p * 7 + f) % 60);
    }
    // Each Python module imports the next one, m059 wrapping round to m000.
    files[Sprintf("py/m%03d.py", p)] = Sprintf("from py.m%03d import x\nimport os\n", (p + 1) % 60);
    files[Sprintf("web/c%03d.tsx", p)] = Sprintf("import A from './c%03d'\nimport B from '../lib'\n", (p + 3) % 60);
    // Every Ruby file requires lib/foo/bar.rb and r000.rb beside it; r000.rb thus requires itself.
    files[Sprintf("rb/r%03d.rb", p)] = "require 'foo/bar'\nrequire_relative 'r000'\n";
  }
  files["web/lib.jsx"] = "";
  tree.write(files);
  // link.go is a symbolic link to p000/f0.go; both builds meet it alike, whatever the walk does
  // with it.
  std::filesystem::create_symlink(tree.root() + "/p000/f0.go", tree.root() + "/link.go");
}

// The pool reads the files in any order; what comes out (node IDs, every
// edge list in its order, the skipped files, the cache file to the byte) is
// what one thread reading them in turn makes, built fresh or read back.
TEST(Build, ThePoolBuildsWhatOneThreadBuilds) {
  // A fixed stamp returned by cache.now makes two cache files comparable byte for byte.
  config::testutil::TempHome home;
  TempTree tree;
  writeMixedTree(tree);
  const base::TimePoint stamp = std::chrono::system_clock::now();
  auto build = [&] {
    Builder b = NewBuilder(tree.root());
    b.cache.now = [&] { return stamp; };
    BuildResult got = b.Build();
    EXPECT_FALSE(got.error) << got.error.message();
    // An absent cache file fails the EXPECT and reads as "", so it cannot match a real one.
    auto file = files::ReadFile(b.cache.cachePath(b.root));
    EXPECT_TRUE(file.has_value());
    return std::make_pair(std::move(got), file.value_or(""));
  };
  // Clearing the entry forces the next build to walk afresh instead of hitting the cache.
  auto clear = [&] { ASSERT_TRUE(NewCache().Clear(tree.root())); };
  auto skippedPaths = [](const BuildResult& r) {
    List out;
    for (const SkippedFile& f : r.skipped) out.push_back(f.path);
    return out;
  };

  // Checks that the narrowed affinity really brings the worker count to 1, so the first build is a
  // one-thread build.
  EXPECT_EQ(onOneProcessor([] { return workerCount(1000); }), 1u);
  const auto [one, oneFile] = onOneProcessor(build);
  clear();
  const auto [many, manyFile] = build();
  // Skipped only after both builds, when even the full machine gives a single worker.
  if (workerCount(1000) == 1) GTEST_SKIP() << "one processor: no pool to compare";

  // Over 1000 edges shows the tree is large enough to fill a pool.
  EXPECT_GT(one.graph.EdgeCount(), 1000u);
  // Only long.go is listed; broken.go is passed over without a report.
  EXPECT_EQ(skippedPaths(one), List{"long.go"});
  EXPECT_EQ(skippedPaths(many), skippedPaths(one));
  // encodeEntry with the same key and stamp turns both graphs into the cache text, so nodes and
  // IDs are compared as stored.
  EXPECT_EQ(encodeEntry("", stamp, many.graph), encodeEntry("", stamp, one.graph));
  // Edge lists are compared in their order too, not as sets.
  EXPECT_EQ(many.graph.OutEdges, one.graph.OutEdges);
  EXPECT_EQ(many.graph.InEdges, one.graph.InEdges);
  EXPECT_EQ(manyFile, oneFile);

  // A hit, on one thread and on many, gives the stored graph back.
  const auto [hitMany, hitManyFile] = build();
  // The many-thread hit comes first and reads the entry the pooled build stored; the one-thread
  // hit reads the same entry.
  const auto [hitOne, hitOneFile] = onOneProcessor(build);
  EXPECT_EQ(encodeEntry("", stamp, hitMany.graph), encodeEntry("", stamp, one.graph));
  EXPECT_EQ(encodeEntry("", stamp, hitOne.graph), encodeEntry("", stamp, one.graph));
  EXPECT_EQ(hitManyFile, oneFile);
  const Cache c = NewCache();
  // The cache's fingerprint of the tree must also not depend on the number of threads.
  const auto hashOne = onOneProcessor([&] { return c.computeHash(tree.root()); });
  const auto hashMany = c.computeHash(tree.root());
  ASSERT_TRUE(hashOne && hashMany);
  EXPECT_EQ(*hashMany, *hashOne);
}

// An entry stored behind is the one Build stores itself, there once the
// result is gone, even when the graph changed meanwhile.
TEST(Build, AnEntryStoredBehindIsTheSameEntry) {
  // Each build clears the entry first, so both walk afresh and write with the same fixed stamp.
  config::testutil::TempHome home;
  TempTree tree;
  writeMixedTree(tree);
  const base::TimePoint stamp = std::chrono::system_clock::now();
  auto build = [&](bool behind) {
    EXPECT_TRUE(NewCache().Clear(tree.root()));
    Builder b = NewBuilder(tree.root());
    b.cache.now = [&] { return stamp; };
    b.storeBehind = behind;
    {
      BuildResult got = b.Build();
      EXPECT_FALSE(got.error) << got.error.message();
      // storing is set only when the builder stores behind.
      EXPECT_EQ(got.storing != nullptr, behind);
      // Changes the graph after Build returned: the entry's text was made before, so the stored
      // bytes must not move.
      got.graph.PageRank(0.85, 20);
    }
    // Read after the inner scope, where the result is destroyed, which waits for a write stored
    // behind.
    return files::ReadFile(b.cache.cachePath(b.root)).value_or("");
  };
  const std::string itself = build(false);
  EXPECT_NE(itself, "");
  // Stored behind or in place, the entry's bytes are the same.
  EXPECT_EQ(build(true), itself);
}

// Runs check in a child process that lacks the right to read every
// directory: as itself, or as "nobody" when the tests run as root. The
// child's exit status is check's answer.
bool inUnprivilegedChild(const std::function<bool()>& check) {
  // The child drops to uid and gid 65534 only when running as root. setgid comes first, since
  // after setuid a non-root process could no longer change its group.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit status 2 when the drop fails, so the parent reports failure rather than a build run as
    // root.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal, or exiting non-zero, counts as false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The walk reads a.py, then fails on locked/ with kPermission, so z.py is never reached and the
// graph holds a.py alone; no entry is stored.
TEST(Build, UnreadableDirectoryEndsTheWalkWithThePartialGraph) {
  config::testutil::TempHome home;
  TempTree tree;
  tree.write({{"a.py", ""}, {"locked/b.py", ""}, {"z.py", ""}});
  // Let the child reach the tree and the cache, but not the locked directory.
  for (const std::string& dir : {home.dir(), home.user(), tree.base(), tree.root()}) ::chmod(dir.c_str(), 0755);
  // The cache directory is opened to all, so a missing entry shows that Build did not store, not
  // that it could not write.
  const Cache cache = NewCache();
  ::chmod(cache.cacheDir.c_str(), 0777);
  ::chmod((tree.root() + "/locked").c_str(), 0);
  // The child does the build, so the locked directory stays unreadable even when the tests run as
  // root.
  EXPECT_TRUE(inUnprivilegedChild([&] {
    BuildResult got = NewBuilder(tree.root()).Build();
    return got.error && got.error.Is(ErrorCode::kPermission) && nodePaths(got.graph) == List{"a.py"} &&
           !files::Exists(cache.cachePath(tree.root()));
  }));
}

}  // namespace
}  // namespace tarnvik::graph
