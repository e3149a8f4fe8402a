/*
 * Tests the answer door end to end against real temporary project directories. A stub provider
 * returns one fixed reply and counts requests, and AskForFile and AskToHold run on it. Each case
 * checks the error text, the file on disk afterwards and whether a backup appeared. The table test
 * makes a fresh directory per case so no write leaks into the next case. The held-file test
 * commits twice: once on the file it checked, and once after that file changed on disk.
 */
#include "internal/answer/answer.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <type_traits>

#include <gtest/gtest.h>

namespace tarnvik::answer {
namespace {

using llm::ChatResponse;

// A provider that answers every request with one reply.
class OneReply final : public llm::Provider {
 public:
  explicit OneReply(ChatResponse reply) : reply_(std::move(reply)) {}
  // Returns the same reply for every request and counts the calls, so a test can tell whether the
  // door asked at all; ARefusedTargetAsksNothing expects zero.
  Result<ChatResponse> Chat(Context&, const llm::ChatRequest&) override {
    ++asked;
    return reply_;
  }
  int asked = 0;

 private:
  ChatResponse reply_;
};

// Reads the file as raw bytes so line ends compare exactly with the expected text.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The one door from a model's reply to a project file: every rule in one
// table, each case on a fresh project holding store.go.
TEST(AskForFile, TheRulesOfAModelsFile) {
  constexpr std::string_view kStore = "package store\n\nfunc Helper() {}\n\nfunc NewStore() {}\n";
  struct Case {
    std::string name;
    std::string answer;
    // The finish reason the stub reports; "length" makes the door refuse the reply as cut off, as
    // the second case shows.
    std::string finish = "stop";
    // Adjusts the base request (extraction rule, compose, write options) before the call; left
    // empty, the defaults stand.
    std::function<void(FileRequest&)> shape = {};
    std::string error = {};    // empty: written
    std::string written = {};  // store.go afterwards, when written
    bool backup = false;
  };
  const std::vector<Case> cases = {
      {"a whole file",
       "package store\n\nfunc Helper() {}\n\nfunc NewStore() {}\n",
       "stop",
       {},
       "",
       "package store\n\nfunc Helper() {}\n\nfunc NewStore() {}\n"},
      {"cut at the output limit",
       "package store\n",
       "length",
       {},
       "answer was cut off at the model's output limit: store.go left as it was"},
      {"a word", "ok", "stop", {}, "answer is not valid Go: expected package clause, found ok"},
      {"a foreign package",
       "package other\n",
       "stop",
       {},
       "answer is not valid Go: package other, but the package here is store"},
      {"the extraction rule as a value", "Here:\n```go\npackage store\n```", "stop",
       [](FileRequest& r) {
         // Thirteen bytes from the first "package" is exactly "package store", with no newline;
         // the written file still ends in one because the door adds the line end.
         r.extract = [](std::string_view a) { return std::string(a.substr(a.find("package"), 13)); };
       },
       "", "package store\n"},
      {"a rewrite keeps the declarations", "package store\n\nfunc NewStore() {}\n", "stop",
       [](FileRequest& r) { r.write.keepDeclarations = true; }, "answer drops declarations of store.go: Helper"},
      {"a name the command changes may go", "package store\n\nfunc NewStore() {}\n", "stop",
       [](FileRequest& r) {
         r.write.keepDeclarations = true;
         // Helper may now be dropped because the command names it as changing: the same answer as
         // the case before, which was refused.
         r.write.mayChange = {"Helper"};
       },
       "", "package store\n\nfunc NewStore() {}\n"},
      {"an append is checked whole", "ok", "stop",
       [&](FileRequest& r) { r.compose = [&](const std::string& code) { return std::string(kStore) + "\n" + code; }; },
       "answer is not valid Go: expected declaration, found ok at line 7"},
      {"an append that is Go", "func Extra() {}", "stop",
       [&](FileRequest& r) { r.compose = [&](const std::string& code) { return std::string(kStore) + "\n" + code; }; },
       "", std::string(kStore) + "\nfunc Extra() {}\n"},
      {"a backup", "package store\n", "stop", [](FileRequest& r) { r.write.backupSuffix = ".bak"; }, "",
       "package store\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp rewrites the trailing XXXXXX in place, so t must be a writable buffer; the result
    // names the directory it created.
    std::string t = (std::filesystem::temp_directory_path() / "tarnvik-door-XXXXXX").string();
    const std::string dir = ::mkdtemp(t.data());
    std::ofstream(dir + "/store.go") << kStore;
    ChatResponse reply;
    reply.Text = c.answer;
    reply.FinishReason = c.finish;
    OneReply provider(reply);
    // Every case targets store.go relative to the project directory; shape may change anything
    // else.
    FileRequest req{.system = "s", .user = "u", .path = "store.go"};
    if (c.shape) c.shape(req);
    Context ctx = Context::Background();
    auto got = AskForFile(ctx, provider, "m", dir, req);
    // The target is writable in every case, so exactly one request is made even when the answer is
    // then refused.
    EXPECT_EQ(provider.asked, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(readAll(dir + "/store.go"), c.written);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // A refused answer must leave the original file unchanged byte for byte.
      EXPECT_EQ(readAll(dir + "/store.go"), kStore);
    }
    // Only the backup case expects store.go.bak to exist; every other case must not make one.
    EXPECT_EQ(std::filesystem::exists(dir + "/store.go.bak"), c.backup);
    std::filesystem::remove_all(dir);
  }
}

// A target the writer refuses costs no request.
TEST(AskForFile, ARefusedTargetAsksNothing) {
  ChatResponse reply;
  reply.Text = "package x\n";
  OneReply provider(reply);
  Context ctx = Context::Background();
  // The path climbs out of /tmp, so the target check fails before the provider is called.
  auto got = AskForFile(ctx, provider, "m", "/tmp", {.path = "../../etc/x.go"});
  ASSERT_FALSE(got);
  EXPECT_EQ(provider.asked, 0);
}

// A held file is the checked text and its target in one: nothing is written
// before Commit, nothing can give it another text, and Commit writes the text
// that was checked, checked again against the file as it is by then.
TEST(HeldFile, WritesOnlyWhatWasChecked) {
  // HeldFile has only a private constructor and friend makers, so outside code can neither build
  // one nor hand it another text and target.
  static_assert(!std::is_default_constructible_v<HeldFile>);
  static_assert(!std::is_constructible_v<HeldFile, std::string, std::string>);
  constexpr std::string_view kStore = "package store\n\nfunc Helper() {}\n";
  std::string t = (std::filesystem::temp_directory_path() / "tarnvik-held-XXXXXX").string();
  const std::string dir = ::mkdtemp(t.data());
  std::ofstream(dir + "/store.go") << kStore;
  ChatResponse reply;
  reply.Text = "```go\npackage store\n\nfunc Helper() {}\n\nfunc New() {}\n```";
  OneReply provider(reply);
  Context ctx = Context::Background();
  // The rule drops the 6-byte "```go\n" opening and the 4-byte "\n```" closing, so size minus 10
  // leaves only the Go source.
  const FileRequest req{.path = "store.go",
                        .extract = [](std::string_view a) { return std::string(a.substr(6, a.size() - 10)); },
                        .write = {.keepDeclarations = true}};
  auto held = AskToHold(ctx, provider, "m", dir, req);
  ASSERT_TRUE(held) << held.error().message();
  // Holding writes nothing: the file still has its old text.
  EXPECT_EQ(readAll(dir + "/store.go"), kStore);
  EXPECT_EQ(held->path(), "store.go");
  EXPECT_EQ(held->text(), "package store\n\nfunc Helper() {}\n\nfunc New() {}\n");
  // A copy carries the same checked text and target, so committing it writes what the original
  // held.
  const HeldFile copy = *held;
  ASSERT_TRUE(copy.Commit());
  EXPECT_EQ(readAll(dir + "/store.go"), held->text());

  // The file gained a declaration after the check: the held text would drop
  // it, so the write refuses and the file stays as it is.
  std::ofstream(dir + "/store.go") << held->text() << "\nfunc Later() {}\n";
  // Commit checks again against the file now on disk, which has gained Later; with
  // keepDeclarations set, the write is refused.
  auto again = held->Commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "answer drops declarations of store.go: Later");
  EXPECT_EQ(readAll(dir + "/store.go"), held->text() + "\nfunc Later() {}\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnvik::answer
