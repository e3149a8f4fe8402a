/*
 * Tests ContextManager on fixed inputs: token estimates and role names, the message and token
 * limits with their floor of two messages, which working-directory files enter the file context,
 * and saving and loading the conversation as JSON. The file tests use InTempDir, which makes a
 * fresh temporary directory the working directory for one test and restores the old one
 * afterwards. Relative paths given to UpdateFileContext, SaveConversation and LoadConversation
 * therefore land in that directory. Load failures and limit cuts run as tables of cases in a loop,
 * each case checked under its own trace.
 */
#include "internal/repl/context.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/files/files.hpp"

namespace tarnvik::repl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fresh directory that is the working directory for one test.
class InTempDir : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl holds the created path afterwards. If it
  // fails, the ASSERT returns from SetUp before the working directory is changed.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "repl-context-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    old = fs::current_path();
    fs::current_path(dir);
  }
  // The old directory is restored before the removal, so the process never sits in a deleted
  // directory. remove_all also takes the fifos and subdirectories that tests created.
  void TearDown() override {
    fs::current_path(old);
    fs::remove_all(dir);
  }
  // Parent directories are made first so nested names like sub/inner.go work. The file holds
  // exactly bytes 'x' characters, since only its size matters to the checks.
  void write(const std::string& name, size_t bytes) {
    fs::create_directories(fs::path(dir + "/" + name).parent_path());
    std::ofstream(dir + "/" + name, std::ios::binary) << std::string(bytes, 'x');
  }
  std::string dir;
  fs::path old;
};

TEST(ContextManager, EstimateAndDisplayRole) {
  // Integer division: 4 bytes give 1 token and 3 bytes give 0.
  EXPECT_EQ(estimateTokens("abcd"), 1);
  EXPECT_EQ(estimateTokens("abc"), 0);
  struct Case {
    std::string_view role, want;
  };
  // An empty role stays empty, and a role that is already upper-cased comes back unchanged.
  for (const Case& c : {Case{"user", "User"}, Case{"assistant", "Assistant"}, Case{"system", "System"},
                        Case{"tool", "Tool"}, Case{"", ""}, Case{"User", "User"}}) {
    EXPECT_EQ(displayRole(c.role), c.want) << c.role;
  }
}

TEST(ContextManager, ContextTextAndLimits) {
  ContextManager m = NewContextManager(8000, 50);
  EXPECT_EQ(m.GetContext(), "");
  m.AddMessage("user", "M1", 0);
  m.AddMessage("assistant", "A1", 0);
  m.AddMessage("system", "S", 0);
  EXPECT_EQ(m.GetContext(), "User: M1\nAssistant: A1\nSystem: S");

  // 3 messages plus 47 reach the limit of 50 exactly, so nothing is dropped yet.
  for (int i = 0; i < 47; ++i) m.AddMessage("user", std::to_string(i), 0);
  EXPECT_EQ(m.messages().size(), 50u);
  // The 51st message takes the count over 50, so only the oldest message, M1, is removed.
  m.AddMessage("user", "51st", 0);
  ASSERT_EQ(m.messages().size(), 50u);
  EXPECT_EQ(m.messages().front().Content, "A1");  // M1 went

  // Two messages survive whatever their size.
  ContextManager big = NewContextManager(8000, 50);
  // Two 4500-token messages total 9000, over the 8000 limit, yet both stay because the limits
  // never cut below two messages.
  big.AddMessage("user", "q", 4500);
  big.AddMessage("assistant", "a", 4500);
  EXPECT_EQ(big.messages().size(), 2u);
  // Three messages now total 9001 tokens. Dropping q leaves 4501, which is within 8000, so a and
  // next remain.
  big.AddMessage("user", "next", 1);
  EXPECT_EQ(big.messages().size(), 2u);
  EXPECT_EQ(big.messages().front().Content, "a");
  EXPECT_EQ(big.GetStatus(), "Messages: 2/50, Tokens: 4501/8000, Files in context: 0");
  EXPECT_EQ(big.GetRecentMessages(1).size(), 1u);
  // Asking for more messages than are held returns all of them.
  EXPECT_EQ(big.GetRecentMessages(9).size(), 2u);
}

// Each entry tests one rule. README.md at 5000 bytes and main.go at 999 are under their limits.
// big.go at 1000 and LICENSE at 10000 sit exactly on the limits and are left out. Main.GO fails
// the case-sensitive extension check, sub/inner.go is below the top level, and notes.txt has no
// source extension. The fifo and the directory named dir.go are not regular files.
TEST_F(InTempDir, FileContextTakesOnlySmallTopLevelFiles) {
  write("README.md", 5000);
  write("main.go", 999);
  write("big.go", 1000);
  write("LICENSE", 10000);
  write("Main.GO", 10);
  write("sub/inner.go", 10);
  write("notes.txt", 10);
  // Opening a fifo for reading blocks until a writer appears, so this entry would hang the test if
  // it were read.
  ASSERT_EQ(::mkfifo((dir + "/pipe.go").c_str(), 0644), 0);
  fs::create_directory(dir + "/dir.go");

  ContextManager m = NewContextManager(8000, 50);
  ASSERT_TRUE(m.UpdateFileContext().has_value());
  std::vector<std::string> names;
  // fileContext is a std::map, so names come in bytewise order: upper-case README.md sorts before
  // main.go.
  for (const auto& [name, text] : m.fileContext()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"README.md", "main.go"}));

  const std::string text = m.GetFileContext();
  // Both files are longer than kFileContextCut, 500 bytes, so each shows only its first 500 bytes
  // followed by the truncation marker.
  EXPECT_EQ(text, "### README.md\n" + std::string(500, 'x') + "\n[...truncated...]\n\n### main.go\n" +
                      std::string(500, 'x') + "\n[...truncated...]\n");
  EXPECT_EQ(m.GetStatus(), "Messages: 0/50, Tokens: 0/8000, Files in context: 2");
}

TEST_F(InTempDir, SaveAndLoad) {
  ContextManager m = NewContextManager(8000, 50);
  // An empty conversation is saved as the two characters [].
  ASSERT_TRUE(m.SaveConversation("empty.json").has_value());
  EXPECT_EQ(files::ReadFile(dir + "/empty.json").value(), "[]");
  m.AddMessage("user", "hi <there>", 2);
  m.AddMessage("assistant", "yes", 0);
  ASSERT_TRUE(m.SaveConversation("c.json").has_value());
  struct stat st;
  ASSERT_EQ(::stat((dir + "/c.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string saved = files::ReadFile(dir + "/c.json").value();
  EXPECT_THAT(saved, StartsWith("[\n  {\n    \"role\": \"user\",\n    \"content\": \"hi \\u003cthere\\u003e\",\n"
                                "    \"timestamp\": \""));
  EXPECT_THAT(saved, HasSubstr("\"token_count\": 2\n  },"));

  ContextManager other = NewContextManager(8000, 50);
  ASSERT_TRUE(other.LoadConversation("c.json").has_value());
  ASSERT_EQ(other.messages().size(), 2u);
  EXPECT_EQ(other.messages()[0].Content, "hi <there>");
  EXPECT_EQ(other.messages()[0].TokenCount, 2);
  // The timestamp comes back from a save and load equal to the original, so it is written
  // precisely enough to compare equal.
  EXPECT_EQ(other.messages()[0].Timestamp, m.messages()[0].Timestamp);

  // Unknown keys are ignored, missing ones zero; the zero time is kept.
  std::ofstream(dir + "/loose.json") << R"([{"role":"system","content":"s","extra":1},null])";
  // The null element loads as a message with empty role and content, which is shown as ": ". The
  // loaded file replaces the two earlier messages rather than adding to them.
  ASSERT_TRUE(other.LoadConversation("loose.json").has_value());
  ASSERT_EQ(other.messages().size(), 2u);
  EXPECT_EQ(other.GetContext(), "System: s\n: ");
  ASSERT_TRUE(other.SaveConversation("loose-out.json").has_value());
  // A message loaded without a timestamp is written back as the zero time.
  EXPECT_THAT(files::ReadFile(dir + "/loose-out.json").value(), HasSubstr("\"timestamp\": \"0001-01-01T00:00:00Z\""));
}

// The conversation is saved as every writer of the project writes: never
// over a repository's config, its hooks, or a config file it includes.
TEST_F(InTempDir, SaveRefusesWhatGitReads) {
  // Git resolves the include path against .git, so it names shared.gitconfig in the test
  // directory. meta.git is a bare repository whose HEAD git accepts.
  ASSERT_EQ(std::system("git init -q . && git config include.path ../shared.gitconfig && git init -q --bare "
                        "meta.git && printf 'ref:refs/heads/main\\n' > meta.git/HEAD"),
            0);
  std::ofstream(dir + "/shared.gitconfig") << "[pull]\n\trebase = true\n";
  const std::string config = files::ReadFile(dir + "/.git/config").value();
  ContextManager m = NewContextManager(8000, 50);
  m.AddMessage("user", "hi", 1);
  // The same config by relative and by absolute path, a hook that does not exist yet, the bare
  // repository's config and the included file are each refused.
  for (const std::string& path : std::vector<std::string>{".git/config", dir + "/.git/config", ".git/hooks/pre-commit",
                                                          "meta.git/config", "shared.gitconfig"}) {
    SCOPED_TRACE(path);
    auto saved = m.SaveConversation(path);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().message(), HasSubstr("failed to write file: "));
  }
  // None of the refused targets changed, and the hook was not created.
  EXPECT_EQ(files::ReadFile(dir + "/.git/config").value(), config);
  EXPECT_FALSE(fs::exists(dir + "/.git/hooks/pre-commit"));
  EXPECT_EQ(files::ReadFile(dir + "/shared.gitconfig").value(), "[pull]\n\trebase = true\n");
  EXPECT_THAT(files::ReadFile(dir + "/meta.git/config").value(), HasSubstr("bare = true"));
  // The directory notes does not exist, yet the save is expected to succeed and write chat.json in
  // the test directory itself.
  ASSERT_TRUE(m.SaveConversation("notes/../chat.json"));
  EXPECT_TRUE(fs::exists(dir + "/chat.json"));
}

// Each bad input fails with its own prefix and leaves the single message keep in place. A JSON
// object instead of an array, truncated JSON and a string token_count fail while parsing. A
// missing file, a directory and a fifo fail while reading, and the fifo does so without blocking.
TEST_F(InTempDir, LoadFailuresLeaveTheConversation) {
  ContextManager m = NewContextManager(8000, 50);
  m.AddMessage("user", "keep", 1);
  std::ofstream(dir + "/object.json") << R"({"role":"user"})";
  std::ofstream(dir + "/broken.json") << "[{";
  std::ofstream(dir + "/badfield.json") << R"([{"token_count":"x"}])";
  ASSERT_EQ(::mkfifo((dir + "/pipe.json").c_str(), 0644), 0);
  struct Case {
    std::string path, prefix;
  };
  for (const Case& c :
       {Case{"object.json", "failed to unmarshal messages: "}, Case{"broken.json", "failed to unmarshal messages: "},
        Case{"badfield.json", "failed to unmarshal messages: "}, Case{"missing.json", "failed to read file: "},
        Case{".", "failed to read file: "},
        Case{"pipe.json", "failed to read file: read pipe.json: not a regular file"}}) {
    auto r = m.LoadConversation(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_THAT(r.error().message(), StartsWith(c.prefix)) << c.path;
    ASSERT_EQ(m.messages().size(), 1u);
    EXPECT_EQ(m.messages()[0].Content, "keep");
  }
  // Saving into a directory that does not exist fails as a write error.
  auto w = m.SaveConversation("nosuchdir/c.json");
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().message(), StartsWith("failed to write file: "));
}

TEST_F(InTempDir, LoadCutsTheOldestMessagesToTheLimits) {
  struct Case {
    std::string name;
    int maxTokens, maxMessages;
    std::vector<int64_t> tokens;  // of the messages "0", "1", ... in the file
    std::string firstKept;
    size_t kept;
  };
  const std::vector<int64_t> many(20000, 1);
  for (const Case& c : {
           // Traces: 16 tokens over a limit of 10 drops 0 (leaving 11) and then 1 (leaving 6). A
           // limit of 1 drops until two messages remain. A message limit of 2 keeps the last two
           // of five. A limit of 3 messages already drops the 9000-token message, leaving 3
           // tokens. A maximum of 0 messages still keeps two. 20000 one-token messages keep the
           // last 50, starting at 19950.
           Case{"within both", 100, 10, {1, 2, 3}, "0", 3},
           Case{"tokens cut", 10, 50, {5, 5, 5, 1}, "2", 2},
           Case{"tokens cut to two", 1, 50, {5, 5, 5, 5}, "2", 2},
           Case{"messages cut", 8000, 2, {0, 0, 0, 0, 0}, "3", 2},
           Case{"messages then tokens", 8000, 3, {9000, 1, 1, 1, 1}, "2", 3},
           Case{"no message limit below two", 8000, 0, {1, 1, 1}, "1", 2},
           Case{"a long conversation", 8000, 50, many, "19950", 50},
       }) {
    SCOPED_TRACE(c.name);
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < c.tokens.size(); ++i)
      list.push_back({{"role", "user"}, {"content", std::to_string(i)}, {"token_count", c.tokens[i]}});
    std::ofstream(dir + "/long.json") << list.dump();
    ContextManager m = NewContextManager(c.maxTokens, c.maxMessages);
    ASSERT_TRUE(m.LoadConversation("long.json").has_value());
    ASSERT_EQ(m.messages().size(), c.kept);
    EXPECT_EQ(m.messages().front().Content, c.firstKept);
    // Cuts only remove from the front, so the last message of the file is kept in every case.
    EXPECT_EQ(m.messages().back().Content, std::to_string(c.tokens.size() - 1));
  }
}

TEST(ContextManager, SourceExtensions) {
  // Sixteen code extensions plus .md make up the 17; x.y.md shows that only the last extension
  // counts.
  for (std::string_view yes : {"a.go", "a.py", "a.js", "a.ts", "a.rb", "a.java", "a.php", "a.rs", "a.c", "a.cpp", "a.h",
                               "a.hpp", "a.sh", "a.bash", "a.html", "a.css", "x.y.md"})
    EXPECT_TRUE(isSourceFile(yes)) << yes;
  // Matching is case-sensitive, needs a dot before the extension and compares the whole extension,
  // so .tsx does not match .ts.
  for (std::string_view no : {"Main.GO", "go", "a.txt", "a.tsx", "Makefile"}) EXPECT_FALSE(isSourceFile(no)) << no;
}

}  // namespace
}  // namespace tarnvik::repl
