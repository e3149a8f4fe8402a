#include "internal/ollama/ollama.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/fake_model_server.hpp"

namespace tarnvik::ollama {
namespace {

TEST(IsInstalled, MatchesTheNameOrTheNameWithATag) {
  fakemodel::FakeModelServer server;
  struct Case {
    std::vector<std::string> listed;
    std::string name;
    bool want;
  };
  // Each case queues its own /api/tags reply, so the server answers one request per case.
  for (const Case& c : {
           Case{{"llama3:8b"}, "llama3", true},
           Case{{"llama3.1:8b", "llama3-gradient:latest"}, "llama3", false},
           Case{{"llama3:8b"}, "llama3:8b", true},
           Case{{"llama3:8b"}, "llama3:70b", false},
           Case{{"llama3:8b-q4"}, "llama3:8b", false},
           Case{{"Llama3:8b"}, "llama3", false},
           Case{{}, "llama3", false},
       }) {
    SCOPED_TRACE(c.name);
    server.Enqueue("/api/tags", fakemodel::OllamaTags(c.listed));
    auto got = IsInstalledAt(server.BaseURL(), c.name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// One decoder of the server's list for the installation check and the
// catalog update: every field, a wrong type named by its place, and whether
// a list was there at all.
TEST(DecodeTags, ReadsEveryFieldAndTellsNoListFromAnEmptyOne) {
  // The size exceeds 32 bits, checking that it lands in the int64_t field intact; the trailing
  // null entry still counts as a model.
  auto full = DecodeTags(R"({"models": [{"name": "llama3:8b", "model": "llama3:8b", "size": 4661224676,
      "digest": "365c0bd3", "details": {"family": "llama", "parameter_size": "8.0B", "format": "gguf"}}, null]})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_TRUE(full->listed);
  ASSERT_EQ(full->Models.size(), 2u);
  EXPECT_EQ(full->Models[0].Name, "llama3:8b");
  EXPECT_EQ(full->Models[0].Model, "llama3:8b");
  EXPECT_EQ(full->Models[0].Size, 4661224676);
  EXPECT_EQ(full->Models[0].Digest, "365c0bd3");
  EXPECT_EQ(full->Models[0].Details.Family, "llama");
  EXPECT_EQ(full->Models[0].Details.ParameterSize, "8.0B");
  EXPECT_EQ(full->Models[0].Details.Format, "gguf");
  EXPECT_EQ(full->Models[1].Name, "");

  struct Case {
    std::string body;
    bool listed;
  };
  // Only a present "models" array sets listed; null, a missing key and a null list all leave it
  // false with no models.
  for (const Case& c : {Case{R"({"models": []})", true}, Case{"null", false}, Case{R"({"error": "busy"})", false},
                        Case{R"({"models": null})", false}}) {
    SCOPED_TRACE(c.body);
    auto got = DecodeTags(c.body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->listed, c.listed);
    EXPECT_TRUE(got->Models.empty());
  }
  // A wrong field type, a non-object details, a top-level array, and text that is not JSON each
  // fail to decode.
  for (const char* bad : {R"({"models": [{"size": "big"}]})", R"({"models": [{"details": []}]})", "[]", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeTags(bad));
  }
}

TEST(IsInstalled, Failures) {
  fakemodel::FakeModelServer server;
  auto empty = IsInstalledAt(server.BaseURL(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "model name cannot be empty");
  // The empty name is refused before any request is sent.
  EXPECT_TRUE(server.Requests().empty());

  server.Enqueue("/api/tags", fakemodel::JSONReply({{"error", "x"}}, 503));
  auto status = IsInstalledAt(server.BaseURL(), "m");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "ollama API returned status 503");

  // A "models" value that is a string is a decode error, not an empty list.
  server.Enqueue("/api/tags", fakemodel::JSONReply({{"models", "none"}}));
  EXPECT_FALSE(IsInstalledAt(server.BaseURL(), "m"));

  const std::string gone = server.BaseURL();
  // After Stop nothing answers at the old address, so the request fails in transport and gets the
  // "not running" prefix.
  server.Stop();
  auto down = IsInstalledAt(gone, "m");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("ollama not running or not accessible: ")) << down.error().message();
}

class InstallTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnvik-ollama-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (const char* p = ::getenv("PATH")) path_ = p;
    ::setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void fakeOllama(std::string_view body) {
    const std::string path = dir_ + "/ollama";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string dir_, path_;
};

TEST_F(InstallTest, PassesTheOutputOnAndReportsTheExit) {
  // The script echoes its arguments, writes a line to stderr, then 200000 'x' bytes, and exits
  // with FAIL or 0.
  fakeOllama(R"(echo "args: $*"; echo "on stderr" >&2; head -c 200000 /dev/zero | tr '\0' 'x'; exit ${FAIL:-0})");
  std::string got;
  size_t largest = 0;
  // The name reaches the program as one argument, not through a shell, so "; rm -rf /" shows up
  // only as echoed text.
  ASSERT_TRUE(Install("llama3; rm -rf /", [&](std::string_view piece) {
    got.append(piece);
    largest = std::max(largest, piece.size());
  }));
  EXPECT_TRUE(got.starts_with("args: pull llama3; rm -rf /\n"));
  // Exactly the echoed line plus the 200000 bytes: no stdout byte is lost or repeated across
  // pieces, and stderr is not included.
  EXPECT_EQ(got.size(), std::string("args: pull llama3; rm -rf /\n").size() + 200000);
  EXPECT_EQ(got.find("on stderr"), std::string::npos);
  EXPECT_LE(largest, 1024u);

  // Without a callback the stdout still has to be read, or the script could block on a full pipe.
  EXPECT_TRUE(Install("m"));  // no callback: the output is still drained

  ::setenv("FAIL", "3", 1);
  auto failed = Install("m");
  ::unsetenv("FAIL");
  ASSERT_FALSE(failed);
  // A nonzero exit is reported as a failed pull carrying the exit status, not as a start failure.
  EXPECT_EQ(failed.error().message(), "ollama pull failed: exit status 3");
}

TEST_F(InstallTest, WithoutTheProgramFailsToStart) {
  ::setenv("PATH", dir_.c_str(), 1);
  bool called = false;
  auto r = Install("m", [&](std::string_view) { called = true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to start ollama pull: ")) << r.error().message();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tarnvik::ollama
