// The graph, detect-language and ml predict commands through the built
// binary, on small projects written into the sandbox.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::e2e {
namespace {

// The error line; the command's usage follows it.
class GraphCommands : public testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) {
    const std::filesystem::path path = box_.project() + "/" + rel;
    std::filesystem::create_directories(path.parent_path());
    Sandbox::WriteFile(path.string(), text);
  }
  void writeModule() {
    write("go.mod", "module example/app\n\ngo 1.21\n");
    write("cmd/app.go", "package main\n\nimport \"example/app/internal/auth\"\n\nfunc main() { auth.Handle() }\n");
    write("internal/auth/handler.go", "package auth\n\nfunc Handle() {}\n");
  }
  // tarnvik run as root without the capabilities that pass over file modes,
  // so a directory without permissions cannot be read.
  RunResult runUnprivileged(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--bounding-set=-dac_override,-dac_read_search", Binary()};
    all.insert(all.end(), args.begin(), args.end());
    return box_.RunProgram("/usr/bin/setpriv", all);
  }

  Sandbox box_;
};

TEST_F(GraphCommands, BuildCountsNodesAndEdges) {
  writeModule();
  RunResult r = box_.Run({"graph", "build"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(" Building dependency graph...\n   Nodes: 2\n   Edges: 1\n Calculating PageRank...\n"))
      << r.out;
  EXPECT_NE(r.out.find("\n[OK] Done in "), std::string::npos) << r.out;
}

TEST_F(GraphCommands, QueryListsRankedFiles) {
  writeModule();
  RunResult r = box_.Run({"graph", "query", "auth", "handler"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n Query: \"auth handler\"\n📂 Relevant Context:\n"
            "   - internal/auth/handler.go (PR: 0.7783)\n   - cmd/app.go (PR: 0.2217)\n\n");

  r = box_.Run({"graph", "query", "zzz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n Query: \"zzz\"\n📂 Relevant Context:\n\n");
}

TEST_F(GraphCommands, QueryShowsAtMostTenFiles) {
  write("go.mod", "module example/app\n");
  for (int i = 0; i < 12; ++i) write("auth/f" + std::to_string(10 + i) + ".go", "package auth\n");
  RunResult r = box_.Run({"graph", "query", "auth"});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t lines = 0;
  for (size_t at = r.out.find("   - "); at != std::string::npos; at = r.out.find("   - ", at + 1)) ++lines;
  EXPECT_EQ(lines, 10u) << r.out;
}

TEST_F(GraphCommands, UnreadableDirectoryFailsBuildWrappedAndQueryBare) {
  writeModule();
  const std::string locked = box_.project() + "/locked";
  std::filesystem::create_directories(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

  RunResult build = runUnprivileged({"graph", "build"});
  EXPECT_EQ(build.status, 1);
  EXPECT_TRUE(build.err.starts_with("Error: failed to build graph: ")) << build.err;
  EXPECT_NE(FirstLine(build.err).find("ermission denied"), std::string::npos) << build.err;

  RunResult query = runUnprivileged({"graph", "query", "auth"});
  EXPECT_EQ(query.status, 1);
  EXPECT_TRUE(query.err.starts_with("Error: ")) << query.err;
  EXPECT_EQ(FirstLine(query.err).find("failed to build graph"), std::string::npos) << query.err;
  EXPECT_NE(FirstLine(query.err).find("ermission denied"), std::string::npos) << query.err;
  ::chmod(locked.c_str(), 0755);
}

// A sparse 10 GB Go file holds no declaration to end its head: it is passed
// over with a warning and the rest of the project is read. So is a head
// that would end just past the bound; one that ends within it is read.
TEST_F(GraphCommands, AGoFileWhoseHeadDoesNotEndWithinTheBoundIsSkipped) {
  writeModule();
  const std::string big = box_.project() + "/big.go";
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{10} << 30), 0);
  ::close(fd);
  std::string comments;
  while (comments.size() < (size_t{1} << 20)) comments += "// a long licence text, line after line\n";
  write("long/long.go", "package long\n" + comments + "func F() {}\n");
  write("short/short.go", "package short\n" + comments.substr(0, 900 * 1024) +
                              "import \"example/app/internal/auth\"\nfunc F() { auth.Handle() }\n");

  RunResult r = box_.Run({"graph", "build"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Warning: skipped big.go: its package clause and imports do not end within the first 1 MiB\n"
            "Warning: skipped long/long.go: its package clause and imports do not end within the first 1 MiB\n");
  EXPECT_TRUE(r.out.starts_with(" Building dependency graph...\n   Nodes: 3\n   Edges: 2\n")) << r.out;
}

// Seventy thousand comment lines in a row once corrupted the parser's heap
// and took quadratic time; they are read like any other head now (in the
// sanitizer build a fault ends the program), for the graph command and for
// the chat turn's graph context alike.
TEST_F(GraphCommands, ALongRunOfCommentsIsReadLikeAnyHead) {
  writeModule();
  std::string g = "package main\n";
  for (int i = 0; i < 70000; ++i) g += "// c\n";
  write("g.go", g + "import \"example/app/internal/auth\"\n\nfunc main() { auth.Handle() }\n");
  RunResult r = box_.Run({"graph", "build"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with(" Building dependency graph...\n   Nodes: 3\n   Edges: 2\n")) << r.out;

  // The same file as the issue gives it, with nothing after the comments,
  // in a chat whose graph context reads it.
  write("g.go", g);
  fakemodel::FakeModelServer server;
  server.Enqueue("/chat/completions", fakemodel::ChatText("g.go declares nothing"));
  Sandbox::WriteFile(box_.home() + "/.tarnvik/setup.yaml",
                     "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n        base_url: " +
                         server.BaseURL() + "\n        default_model: dm\n");
  std::filesystem::remove_all(box_.home() + "/.tarnvik/cache");
  r = box_.Run({"chat", "explain g.go"}, {{"FAKE_API_KEY", "k"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "g.go declares nothing\n\n\n");
  EXPECT_FALSE(server.RequestsTo("/chat/completions").empty());
}

TEST_F(GraphCommands, DetectLanguagePrintsTheBreakdown) {
  std::string go = "package main\n";
  while (go.size() < 3000) go += "// padding line of the go file\n";
  go.resize(2999);
  go += "\n";
  std::string sh = "#!/bin/sh\n";
  while (sh.size() < 1000) sh += "echo padding line\n";
  sh.resize(999);
  sh += "\n";
  write("main.go", go);
  write("run.sh", sh);
  for (const char* name : {"detect-language", "detect"}) {
    SCOPED_TRACE(name);
    RunResult r = box_.Run({name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Language Breakdown:\n"
              "  Go               75.0%  ███████████████\n"
              "  Shell            25.0%  █████\n"
              "\nProject Context: polyglot_scripted\n");
    EXPECT_EQ(box_.Run({name, "."}).out, r.out);
  }
}

TEST_F(GraphCommands, DetectLanguageEdgeCases) {
  std::filesystem::create_directories(box_.project() + "/empty");
  RunResult r = box_.Run({"detect-language", "empty"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No languages detected");

  r = box_.Run({"detect", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(FirstLine(r.err).find("accepts at most 1 arg(s), received 2"), std::string::npos) << r.err;
}

TEST_F(GraphCommands, PredictPicksTheClassifier) {
  RunResult r = box_.Run({"ml", "predict", "fix typo in readme"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Model: complexity_detection\nPrediction: ")) << r.out;
  EXPECT_NE(r.out.find("\nProbabilities:\n  "), std::string::npos) << r.out;

  r = box_.Run({"ml", "predict", "intent", "fix", "typo in readme"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Model: intent\nPrediction: ")) << r.out;

  r = box_.Run({"ml", "predict", "nosuch", "fix typo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

}  // namespace
}  // namespace tarnvik::e2e
