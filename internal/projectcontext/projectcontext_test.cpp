/*
 * Tests the backup writer and buildContextContent against a temporary project whose root holds
 * .tarnvik/context. The fixture makes a fresh directory for each test and removes it afterwards.
 * Its helpers write, read and list the files of the context directory, and read reports
 * "<missing>" when a file can't be read. names() sorts the listing, so a leftover .backup file or
 * any stray file shows up as an exact mismatch.
 */
#include "internal/projectcontext/projectcontext.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/files/files.hpp"

namespace tarnvik::projectcontext {
namespace {

namespace fs = std::filesystem;

class TarnvikDir : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarnvik-context-XXXXXX").string();
    // root_ is the project root and dir_ the .tarnvik inside it, which is the argument the code
    // under test takes.
    root_ = ::mkdtemp(tmpl.data());
    dir_ = root_ + "/.tarnvik";
    fs::create_directories(dir_ + "/context");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string file(const std::string& name) const { return dir_ + "/context/" + name; }
  void write(const std::string& name, const std::string& text) const { std::ofstream(file(name)) << text; }
  std::string read(const std::string& name) const {
    auto r = files::ReadFile(file(name));
    // The marker makes an absent file fail an equality check instead of reading as empty text.
    return r ? *r : "<missing>";
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/context")) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the expected lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string root_, dir_;
};

TEST_F(TarnvikDir, BackupWriterReplacesAndLeavesNoBackup) {
  write("next.md", "old");
  ASSERT_TRUE(writeContextFileWithBackup(dir_, "next", "new"));
  EXPECT_EQ(read("next.md"), "new");
  // roadmap.md did not exist yet, so this call covers a write with nothing to back up; the listing
  // then shows that no .backup name remains from either call.
  ASSERT_TRUE(writeContextFileWithBackup(dir_, "roadmap", "fresh"));
  EXPECT_EQ(read("roadmap.md"), "fresh");
  EXPECT_EQ(names(), (std::vector<std::string>{"next.md", "roadmap.md"}));
}

TEST_F(TarnvikDir, BackupWriterRefusesOtherTypes) {
  write("shared.md", "keep");
  // Each name is one that kContextTypes lacks, including path escapes and a file name given as a
  // type, so each is refused at the type check and shared.md keeps its text.
  for (const char* type : {"", "../../etc", "other", "shared/x", ".", "..", "shared.md"}) {
    SCOPED_TRACE(type);
    auto r = writeContextFileWithBackup(dir_, type, "bad");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid context type. Use: shared, next, roadmap");
  }
  EXPECT_EQ(names(), std::vector<std::string>{"shared.md"});
  EXPECT_EQ(read("shared.md"), "keep");
}

// The tests run as root, which no file mode stops; a file-size limit does.
TEST_F(TarnvikDir, BackupWriterRestoresTheOldFileWhenTheWriteFails) {
  write("next.md", "old content");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so that writing past the limit makes the write fail with an error instead
  // of killing the process; the limit and the handler are restored before any assertion can return
  // early.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit small = saved;
  // 64 bytes allows the existing 11 bytes but not the 4096 new ones, so the write of the new text
  // fails partway.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = writeContextFileWithBackup(dir_, "next", std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to write context: ")) << r.error().message();
  // The old text, together with a listing that holds only next.md, shows the file was restored and
  // the backup removed.
  EXPECT_EQ(read("next.md"), "old content");
  EXPECT_EQ(names(), std::vector<std::string>{"next.md"});
}

TEST_F(TarnvikDir, ContentInTheGivenOrder) {
  write("shared.md", "S");
  write("next.md", "N");
  // The order of the type list decides the output, not the order of kContextTypes: next then
  // shared gives N, two line feeds, S, two line feeds.
  auto got = buildContextContent(dir_, {"next", "shared"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "N\n\nS\n\n");
  // roadmap.md was never written, so its read fails; the error names the file, and the shared text
  // already read is dropped.
  auto missing = buildContextContent(dir_, {"shared", "roadmap"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to read roadmap.md: ")) << missing.error().message();
}

}  // namespace
}  // namespace tarnvik::projectcontext
