/*
 * Exercises the configuration manager: shell-style name matching, the per-language pattern lists,
 * format and environment detection from a path, value extraction, cutting fenced model answers,
 * and the whole DetectAndUpdate run. ScriptedProvider queues replies and records every request, so
 * tests can check the exact prompts and how many calls were made. TempDir gives each test a fresh
 * project folder that is removed afterwards. ManagerTest builds a new Manager over that folder on
 * each call but keeps one shared provider, so queued replies and recorded requests carry across
 * calls within a test.
 */
#include "internal/configmgmt/configmgmt.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::configmgmt {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Replays queued replies first-in first-out. Each Chat records the request before looking at the
// queue, so a call that finds the queue empty is still counted, and it gets a failure instead of
// blocking.
class ScriptedProvider : public llm::Provider {
 public:
  // Consumed from the front; tests may push failures here directly as well as text answers.
  std::deque<Result<llm::ChatResponse>> replies;
  // Every request received, in call order, including those answered with a failure.
  std::vector<llm::ChatRequest> requests;

  Result<llm::ChatResponse> Chat(Context&, const llm::ChatRequest& req) override {
    requests.push_back(req);
    if (replies.empty()) return Failf("no scripted reply left");
    auto r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  // Queues the same text `times` times, each with no tool calls, for tests that expect one
  // identical answer per selected file.
  void answer(std::string text, int times = 1) {
    for (int i = 0; i < times; ++i) replies.push_back(llm::ChatResponse{text, {}});
  }
};

// A unique folder created by mkdtemp and removed recursively on destruction, with removal errors
// ignored.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer passed to it must be the
    // writable storage of `t`.
    std::string t = (fs::temp_directory_path() / "tarnvik-configmgmt-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins with a plain '/' and no normalising, so `rel` is taken as given.
  std::string at(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  void write(std::string_view rel, std::string_view text) const {
    // Parent folders are created first so nested paths such as config/environments/x.rb can be
    // written directly.
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << text;
  }
  // "<missing>" stands in for an unreadable file, so it compares unequal to any expected content.
  std::string read(std::string_view rel) const {
    auto data = files::ReadFile(at(rel));
    return data ? *data : "<missing>";
  }

 private:
  std::string path_;
};

// Keeps only the Path of each found file, in order, so ElementsAre checks the discovery order.
std::vector<std::string> paths(const std::vector<ConfigFile>& found) {
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(f.Path);
  return out;
}

// Patterns match within one name element: `*` also matches a leading dot, `?` is one character
// rather than one byte, `!` or `^` negates a class, a leading `]` and a trailing `-` are literal,
// and a backslash escapes. A malformed pattern (unclosed class, trailing backslash, empty class)
// matches nothing, not even its own text.
TEST(MatchName, ShellWildcardsWithinOneElement) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  };
  for (const Case& c : {
           Case{".env", ".env", true},
           Case{".env", ".env.local", false},
           Case{".env.*", ".env.production", true},
           Case{".env.*", ".env.", true},
           Case{".env.*", ".env", false},
           Case{"*.toml", "config.toml", true},
           Case{"*.toml", ".hidden.toml", true},  // a leading dot is matched too
           Case{"*.toml", "a.toml.bak", false},
           Case{"*", "", true},
           Case{"a*b*c", "axxbyyc", true},
           Case{"a*b*c", "axxbyy", false},
           Case{"?.ini", "x.ini", true},
           Case{"?.ini", "xy.ini", false},
           Case{"?.ini", "é.ini", true},  // one character, not one byte
           Case{"[abc].json", "b.json", true},
           Case{"[!abc].json", "b.json", false},
           Case{"[^abc].json", "d.json", true},
           Case{"[a-c]x", "bx", true},
           Case{"[a-c]x", "dx", false},
           Case{"[]]", "]", true},
           Case{"[a-]", "-", true},
           Case{"\\*", "*", true},
           Case{"\\*", "a", false},
           Case{"[abc", "a", false},  // malformed: nothing
           Case{"[abc", "[abc", false},
           Case{"a\\", "a\\", false},
           Case{"[]", "]", false},
       }) {
    // Names the failing pattern and name in the test output, since all cases share one loop.
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.name));
    EXPECT_EQ(matchName(c.pattern, c.name), c.want);
  }
}

// Every language gets the same eight base patterns in this exact order, with its own extras
// appended after them; an unrecognised language adds nothing.
TEST(GetConfigPatterns, BaseListThenLanguageExtras) {
  const std::vector<std::string> base = {".env",        ".env.*",     "config.json",   "config/*.json",
                                         "config.yaml", "config.yml", "config/*.yaml", "config/*.yml"};
  struct Case {
    std::string_view language;
    std::vector<std::string> extras;
  };
  for (const Case& c :
       {Case{"go", {"config.toml", "*.toml"}}, Case{"ruby", {"config/*.rb", "config/environments/*.rb"}},
        Case{"elixir", {"config/*.exs"}}, Case{"python", {"setup.cfg", "pyproject.toml", "*.ini"}},
        Case{"typescript", {"tsconfig.json", "package.json"}}, Case{"unknown", {}}}) {
    SCOPED_TRACE(c.language);
    // Order matters here: EXPECT_EQ compares whole vectors, so the extras must follow the base
    // list.
    std::vector<std::string> want = base;
    want.insert(want.end(), c.extras.begin(), c.extras.end());
    EXPECT_EQ(getConfigPatterns(c.language), want);
  }
}

// Format comes from the extension, case-insensitively (X.JSON is JSON, PROD.Toml is TOML), and
// only a name of exactly .env is ENV. The environment is found by a substring inside the path:
// "devices" holds "dev" and gives development, "PROD" gives production, and ".env.local" names
// none, which gives all.
TEST(DetectFormatAndEnvironment, FromThePath) {
  struct Case {
    std::string_view path, format, environment;
  };
  for (const Case& c :
       {Case{".env", "ENV", "all"}, Case{".env.production", "Unknown", "production"},
        Case{".env.local", "Unknown", "all"}, Case{"config/staging.yml", "YAML", "staging"},
        Case{"config/latest.yaml", "YAML", "test"},  // "latest" holds "test"
        Case{"config/devices.json", "JSON", "development"}, Case{"X.JSON", "JSON", "all"},
        Case{"config/PROD.Toml", "TOML", "production"}, Case{"settings.ini", "INI", "all"},
        Case{"config/environments/testing.rb", "Ruby", "test"}, Case{"config/dev.exs", "Elixir", "development"},
        Case{"setup.cfg", "Unknown", "all"}, Case{"config.d/app", "Unknown", "all"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(detectFormat(c.path), c.format);
    EXPECT_EQ(detectEnvironment(c.path), c.environment);
  }
}

// The first line that begins with the key wins, so PORT_NUMBER=1 answers for PORT. Either '=' or
// ':' separates, with spaces trimmed and later '=' kept in the value. A line holding only the key
// is passed over for the next one, a quoted JSON key is not found, case must match, and empty
// content gives "".
TEST(ExtractValue, FirstLineBeginningWithTheKey) {
  // No provider is needed, because value extraction makes no request.
  const Manager m = NewManager(nullptr, "m", "/");
  struct Case {
    std::string_view content, key, want;
  };
  for (const Case& c :
       {Case{"PORT_NUMBER=1\nPORT=8080\n", "PORT", "1"}, Case{"PORT=8080\n", "PORT", "8080"},
        Case{"  PORT = 3000 \n", "PORT", "3000"}, Case{"port: 1\n", "port", "1"},
        Case{"URL=http://x:1/?a=b\n", "URL", "http://x:1/?a=b"}, Case{"{\n  \"port\": 1\n}\n", "port", ""},
        Case{"PORT\nPORT: 5\n", "PORT", "5"},  // no separator: the next line
        Case{"port=1\n", "PORT", ""},          // case matters
        Case{"", "PORT", ""}}) {
    SCOPED_TRACE(std::string(c.content));
    EXPECT_EQ(m.extractValue(c.content, c.key), c.want);
  }
}

// The inside of a closed fence is returned whatever its tag, even with spaces before the fence or
// prose around it. Text with no fence comes back trimmed, and an unclosed fence is returned whole.
TEST(ClosedBlockOrListedOpener, ListedOpenersAndTheBareFence) {
  EXPECT_EQ(extract::ClosedBlockOrListedOpener("```env\nPORT=8080\n```", extract::kConfigOpeners), "PORT=8080");
  EXPECT_EQ(extract::ClosedBlockOrListedOpener("  ```yaml\nport: 1\n```\n", extract::kConfigOpeners), "port: 1");
  EXPECT_EQ(extract::ClosedBlockOrListedOpener("```\nx\n```", extract::kConfigOpeners), "x");
  EXPECT_EQ(extract::ClosedBlockOrListedOpener("```yml\nport: 1\n```", extract::kConfigOpeners),
            "port: 1");  // the fenced block, whatever its tag
  EXPECT_EQ(extract::ClosedBlockOrListedOpener("Here you go:\n```env\nPORT=1\n```\nDone.", extract::kConfigOpeners),
            "PORT=1");
  // A fence that never closes is a cut answer: its opener stays, so the
  // check refuses it rather than taking the beginning for the whole.
  EXPECT_EQ(extract::ClosedBlockOrListedOpener("```yml\nport: 1", extract::kConfigOpeners), "```yml\nport: 1");
  EXPECT_EQ(extract::ClosedBlockOrListedOpener("PORT=1\n", extract::kConfigOpeners), "PORT=1");
}

// The folder is cleaned and made absolute: ".." and a trailing slash are resolved, and a relative
// folder is joined to the current one.
TEST(NewManager, MakesTheDirectoryAbsolute) {
  EXPECT_EQ(NewManager(nullptr, "m", "/tmp/x/../y/").dir, "/tmp/y");
  EXPECT_EQ(NewManager(nullptr, "m", "sub").dir, files::Join(files::CurrentDir(), "sub"));
}

// Each test gets its own folder and provider; manager() may be called repeatedly and every Manager
// sees the same queue.
class ManagerTest : public ::testing::Test {
 protected:
  Manager manager() { return NewManager(provider, "edit-model", dir.path()); }
  TempDir dir;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
};

TEST_F(ManagerTest, FindsPatternByPatternInSortedOrder) {
  dir.write(".env", "A=1\n");
  dir.write(".env.test", "A=2\n");
  dir.write(".env.production", "A=3\n");
  dir.write("config/b.json", "{}");
  dir.write("config/a.json", "{}");
  dir.write("config/app.yml", "a: 1\n");
  dir.write("config.yaml", "a: 1\n");
  dir.write("config/nested/c.json", "{}");            // only the named folder is searched
  fs::create_directories(dir.at("config/dir.json"));  // a folder is skipped
  dir.write("other.json", "{}");
  const auto found = manager().findConfigFiles("unknown");
  EXPECT_THAT(paths(found), ElementsAre(".env", ".env.production", ".env.test", "config/a.json", "config/b.json",
                                        "config.yaml", "config/app.yml"));
  // Each found file carries its text and the detected format and environment.
  EXPECT_EQ(found[0].Content, "A=1\n");
  EXPECT_EQ(found[0].Format, "ENV");
  EXPECT_EQ(found[1].Environment, "production");
}

// A link whose target is gone and a folder named like .env.d both match .env.* but are left out.
TEST_F(ManagerTest, DanglingLinksAndFoldersAreSkipped) {
  dir.write(".env", "A=1\n");
  fs::create_symlink(dir.at("gone"), dir.at(".env.local"));
  fs::create_directories(dir.at(".env.d"));
  EXPECT_THAT(paths(manager().findConfigFiles("unknown")), ElementsAre(".env"));
}

// For go, config.toml is matched by both "config.toml" and "*.toml" yet listed once, in its first
// position. Python's list holds no pattern for these names, so nothing is found.
TEST_F(ManagerTest, AFileMatchedTwiceIsListedOnce) {
  dir.write("config.toml", "port = 1\n");
  dir.write("b.toml", "x = 1\n");
  EXPECT_THAT(paths(manager().findConfigFiles("go")), ElementsAre("config.toml", "b.toml"));
  EXPECT_THAT(paths(manager().findConfigFiles("python")), ElementsAre());
}

// The extras alone find these files, since none of them matches a base pattern.
TEST_F(ManagerTest, ExtrasOfPythonTypeScriptAndRuby) {
  dir.write("setup.cfg", "[x]\n");
  dir.write("pyproject.toml", "[tool]\n");
  dir.write("tox.ini", "[tox]\n");
  dir.write("tsconfig.json", "{}");
  dir.write("package.json", "{}");
  dir.write("config/application.rb", "x\n");
  dir.write("config/environments/production.rb", "x\n");
  EXPECT_THAT(paths(manager().findConfigFiles("python")), ElementsAre("setup.cfg", "pyproject.toml", "tox.ini"));
  EXPECT_THAT(paths(manager().findConfigFiles("typescript")), ElementsAre("tsconfig.json", "package.json"));
  EXPECT_THAT(paths(manager().findConfigFiles("ruby")),
              ElementsAre("config/application.rb", "config/environments/production.rb"));
}

// An empty key or an empty value turns the run into listing only: files are detected, but nothing
// is asked or changed, even with apply set.
TEST_F(ManagerTest, ListingModeMakesNoRequest) {
  dir.write(".env", "PORT=3000\n");
  for (auto [key, value] : {std::pair{"", ""}, std::pair{"PORT", ""}, std::pair{"", "1"}}) {
    ConfigReport r = manager().DetectAndUpdate(Context::Background(), "", key, value, true);
    EXPECT_EQ(r.Detected.size(), 1u);
    EXPECT_TRUE(r.Changes.empty());
    EXPECT_TRUE(r.Errors.empty());
  }
  EXPECT_TRUE(provider->requests.empty());
}

// Environment "production" selects .env (all) and .env.production but neither development nor
// staging, so two answers are queued for two requests. OldValue is read from the current content,
// UpdatedFiles is filled even in preview, and nothing is written.
TEST_F(ManagerTest, PreviewAsksOncePerSelectedFileAndWritesNothing) {
  dir.write(".env", "PORT=3000\n");
  dir.write(".env.production", "PORT=80\n");
  dir.write(".env.development", "PORT=1\n");
  dir.write("config/staging.yml", "port: 1\n");
  provider->answer("```env\nPORT=8080\n```", 2);
  ConfigReport r = manager().DetectAndUpdate(Context::Background(), "production", "PORT", "8080", false);
  ASSERT_EQ(provider->requests.size(), 2u);
  const llm::ChatRequest& req = provider->requests[0];
  EXPECT_EQ(req.Model, "edit-model");
  EXPECT_EQ(req.SystemPrompt, "You are a helpful assistant that updates configuration files accurately.");
  EXPECT_EQ(req.UserPrompt,
            "Update configuration file:\n\nFile: .env\nFormat: ENV\nEnvironment: all\n\nKey to update: PORT\n"
            "New value: 8080\n\nCurrent content:\nPORT=3000\n\n\nUpdate the configuration. Return ONLY the "
            "complete updated file content, no explanations.");
  EXPECT_TRUE(req.Messages.empty());
  EXPECT_TRUE(req.Tools.empty());
  EXPECT_THAT(provider->requests[1].UserPrompt, HasSubstr("File: .env.production\nFormat: Unknown\n"));

  ASSERT_EQ(r.Changes.size(), 2u);
  const ConfigChange& c = r.Changes[0];
  EXPECT_EQ(c.File, ".env");
  EXPECT_EQ(c.Environment, "all");
  EXPECT_EQ(c.Key, "PORT");
  EXPECT_EQ(c.OldValue, "3000");
  EXPECT_EQ(c.NewValue, "8080");
  EXPECT_EQ(c.Reason, "User-requested update");
  EXPECT_THAT(r.UpdatedFiles, ElementsAre(".env", ".env.production"));
  EXPECT_EQ(dir.read(".env"), "PORT=3000\n");
  EXPECT_EQ(dir.read(".env.production"), "PORT=80\n");

  // The earlier replies were all consumed, so only the one queued next is in play.
  provider->requests.clear();
  provider->answer("PORT=8080");
  // "prod" does not select .env.production, whose environment is production, so only the file for
  // all is asked about.
  r = manager().DetectAndUpdate(Context::Background(), "prod", "PORT", "8080", false);
  ASSERT_EQ(provider->requests.size(), 1u);
  EXPECT_THAT(r.UpdatedFiles, ElementsAre(".env"));
}

// Apply mode writes the answer with its fence cut and a trailing newline added, and keeps the
// file's mode. The second change has an empty OldValue because extraction is case-sensitive and
// the YAML spells the key "port".
TEST_F(ManagerTest, ApplyWritesEachCutAnswer) {
  dir.write(".env", "PORT=3000\n");
  dir.write("config/app.yml", "server:\n  host: x\n  port: 1\n");
  // A non-default mode, so the check at the end shows that the rewrite keeps it rather than using
  // the process default.
  ASSERT_EQ(::chmod(dir.at(".env").c_str(), 0640), 0);
  provider->answer("```env\nPORT=8080\n```");
  provider->answer("```yaml\nserver:\n  host: x\n  port: 8080\n```");
  ConfigReport r = manager().DetectAndUpdate(Context::Background(), "", "PORT", "8080", true);
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_EQ(r.Changes.size(), 2u);
  EXPECT_EQ(r.Changes[1].OldValue, "");
  EXPECT_EQ(dir.read(".env"), "PORT=8080\n");
  EXPECT_EQ(dir.read("config/app.yml"), "server:\n  host: x\n  port: 8080\n");
  EXPECT_EQ(fs::status(dir.at(".env")).permissions(), fs::perms(0640));
}

// The model sees only the files that hold the key, and a bare key that
// names two settings of one file is asked about nowhere in it.
TEST_F(ManagerTest, OnlyFilesThatHoldTheKeyAreSent) {
  dir.write(".env", "STRIPE_SECRET_KEY=sk_live_1\nDATABASE_URL=postgres://app:pw@db/app\n");
  dir.write("config.yaml", "server:\n  port: 8080\ndatabase:\n  port: 5432\n");
  dir.write(".env.production", "HOST=x\n");
  provider->answer("server:\n  port: 8081\ndatabase:\n  port: 5432\n");
  // The dotted key server.port picks out config.yaml alone; neither env file holds it, so each
  // gets no request.
  ConfigReport r = manager().DetectAndUpdate(Context::Background(), "", "server.port", "8081", true);
  ASSERT_EQ(provider->requests.size(), 1u);
  EXPECT_THAT(provider->requests[0].UserPrompt, HasSubstr("File: config.yaml\n"));
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_THAT(r.UpdatedFiles, ElementsAre("config.yaml"));

  provider->requests.clear();
  // A bare "port" matches two settings in config.yaml, so that file gets an error naming both and
  // no request. The other files do not hold the key and are left untouched.
  r = manager().DetectAndUpdate(Context::Background(), "", "port", "9", true);
  EXPECT_TRUE(provider->requests.empty());
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].message(),
            "config.yaml: port matches server.port and database.port in config.yaml: give the whole key");
  EXPECT_TRUE(r.Changes.empty());
  EXPECT_EQ(dir.read(".env"), "STRIPE_SECRET_KEY=sk_live_1\nDATABASE_URL=postgres://app:pw@db/app\n");
  EXPECT_EQ(dir.read(".env.production"), "HOST=x\n");
}

// With go.mod present, config.toml is picked up and asked about once. The second queued reply
// stays unused, and the written answer gains a trailing newline.
TEST_F(ManagerTest, AFileMatchedTwiceIsRewrittenOnce) {
  dir.write("go.mod", "module x\n");
  dir.write("config.toml", "port = 1\n");
  provider->answer("port = 2");
  provider->answer("port = 3");
  ConfigReport r = manager().DetectAndUpdate(Context::Background(), "", "port", "2", true);
  ASSERT_EQ(provider->requests.size(), 1u);
  EXPECT_EQ(r.Changes.size(), 1u);
  EXPECT_THAT(r.UpdatedFiles, ElementsAre("config.toml"));
  EXPECT_EQ(dir.read("config.toml"), "port = 2\n");
}

// The provider failure and the answer that is empty once cut are each listed as an error prefixed
// with the file path. The run then continues to config/app.yml, and only that file is written.
TEST_F(ManagerTest, FailuresAreListedPerFileAndTheRunGoesOn) {
  dir.write(".env", "PORT=3000\n");
  dir.write(".env.production", "PORT=80\n");
  dir.write("config/app.yml", "port: 1\n");
  provider->replies.push_back(Failf("server down"));
  provider->answer("  ```\n\n```  ");  // nothing left once cut
  provider->answer("port: 8080");
  ConfigReport r = manager().DetectAndUpdate(Context::Background(), "", "PORT", "8080", true);
  ASSERT_EQ(r.Errors.size(), 2u);
  EXPECT_EQ(r.Errors[0].message(), ".env: server down");
  EXPECT_EQ(r.Errors[1].message(), ".env.production: empty answer from the model");
  EXPECT_THAT(r.UpdatedFiles, ElementsAre("config/app.yml"));
  EXPECT_EQ(dir.read(".env"), "PORT=3000\n");
  EXPECT_EQ(dir.read(".env.production"), "PORT=80\n");
  EXPECT_EQ(dir.read("config/app.yml"), "port: 8080\n");

  // With "prod", .env and config/app.yml are selected. The empty answer for .env is an error, and
  // the change to app.yml is listed but not written, so the file keeps the 8080 from the first
  // run.
  provider->answer("");
  provider->answer("port: 9090");
  r = manager().DetectAndUpdate(Context::Background(), "prod", "PORT", "9090", false);
  ASSERT_EQ(r.Errors.size(), 1u);  // a preview of an empty answer is no change either
  EXPECT_EQ(r.Errors[0].message(), ".env: empty answer from the model");
  ASSERT_EQ(r.Changes.size(), 1u);
  EXPECT_EQ(r.Changes[0].File, "config/app.yml");
  EXPECT_EQ(dir.read("config/app.yml"), "port: 8080\n");
}

// A deadline that has already passed fails every file, not just the first; checking the second
// error shows the run went on and listed the context's error for it too.
TEST_F(ManagerTest, APassedDeadlineFailsEveryRemainingFile) {
  dir.write(".env", "PORT=3000\n");
  dir.write(".env.production", "PORT=80\n");
  // A zero timeout makes the context expired before the first request.
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(0));
  // The scripted provider ignores the context; the real clients fail with
  // its error, which is what is listed.
  struct Expired : llm::Provider {
    Result<llm::ChatResponse> Chat(Context& c, const llm::ChatRequest&) override {
      if (Error e = c.Err()) return Fail(e);
      return llm::ChatResponse{"x", {}};
    }
  };
  ConfigReport r = NewManager(std::make_shared<Expired>(), "m", dir.path()).DetectAndUpdate(ctx, "", "PORT", "1", true);
  ASSERT_EQ(r.Errors.size(), 2u);
  EXPECT_EQ(r.Errors[1].message(), ".env.production: context deadline exceeded");
  EXPECT_TRUE(r.Changes.empty());
}

// .env is a link to a file in another folder. It is refused before reading, so no request carries
// its content and nothing changes. Listing mode still reports no error, and both the outside file
// and the link itself are left as they were.
TEST_F(ManagerTest, ALinkLeavingTheProjectIsNeitherReadNorWritten) {
  TempDir outside;
  outside.write("home.env", "SECRET=1\n");
  fs::create_symlink(outside.at("home.env"), dir.at(".env"));
  provider->answer("PORT=8080");
  ConfigReport r = manager().DetectAndUpdate(Context::Background(), "", "PORT", "8080", true);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].message(), "refusing to read outside the project: .env");
  EXPECT_TRUE(provider->requests.empty()) << "its content went to the model";
  EXPECT_TRUE(r.Changes.empty());
  EXPECT_TRUE(manager().DetectAndUpdate(Context::Background(), "", "", "", false).Errors.empty());
  EXPECT_EQ(outside.read("home.env"), "SECRET=1\n");
  EXPECT_TRUE(fs::is_symlink(dir.at(".env")));
}

// The relative target is resolved from the link's own folder and stays inside the project, so the
// new content goes to config/base.env and .env remains a link.
TEST_F(ManagerTest, ALinkInsideTheProjectIsWrittenThroughAndStaysALink) {
  dir.write("config/base.env", "PORT=3000\n");
  fs::create_symlink("config/base.env", dir.at(".env"));
  provider->answer("PORT=8080");
  ConfigReport r = manager().DetectAndUpdate(Context::Background(), "", "PORT", "8080", true);
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_THAT(r.UpdatedFiles, ElementsAre(".env"));
  EXPECT_TRUE(fs::is_symlink(dir.at(".env")));
  EXPECT_EQ(dir.read("config/base.env"), "PORT=8080\n");
}

}  // namespace
}  // namespace tarnvik::configmgmt
