/*
 * Exercises the project file functions against a scratch tree: each test gets a private base
 * directory holding the project and a sibling "outside" directory, builds links, FIFOs, read-only
 * entries or existing files inside the project, then calls the writers and readers. Each case
 * checks the exact error text and that nothing on disk changed where a call was refused. Backups,
 * line ends and the keeping options are traced through successive writes on the same files.
 */
#include "internal/tools/projectfile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tarnvik::tools {
namespace {

namespace fs = std::filesystem;

class ProjectFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX of t in place with a unique name and creates that
    // directory, so tests never share a tree.
    std::string t = (fs::temp_directory_path() / "tarnvik-projectfile-XXXXXX").string();
    base_ = ::mkdtemp(t.data());
    dir_ = base_ + "/project";
    fs::create_directories(dir_);
    // The sibling outside the project holds v, whose content is compared after writes that a link
    // could have redirected there.
    fs::create_directories(base_ + "/outside");
    put(base_ + "/outside/v", "outside\n");
  }
  // Removing the base also clears the outside directory and any links the test made.
  void TearDown() override { fs::remove_all(base_); }

  // Parents are made first and the stream is binary, so CRLF bytes land exactly as given.
  static void put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string in(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string base_, dir_;
};

TEST_F(ProjectFileTest, TargetsAreContainedAndRegular) {
  fs::create_symlink(base_ + "/outside/v", in("out.go"));
  fs::create_symlink(base_ + "/outside", in("linked"));
  put(in("real/inside.go"), "package p\n");
  // A relative link that stays inside the project: writes through it must reach real/inside.go and
  // leave the link in place.
  fs::create_symlink("real/inside.go", in("in.go"));
  ASSERT_EQ(::mkfifo(in("fifo.go").c_str(), 0644), 0);
  fs::create_directories(in("dir.go"));
  put(in(".git/config"), "[core]\n");
  // g spells no .git, yet g/hooks/pre-commit resolves beneath it and must be refused as inside
  // .git.
  fs::create_symlink(".git", in("g"));
  put(in("ro.go"), "package p\n");
  fs::permissions(in("ro.go"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  struct Case {
    std::string path, error;
  };
  // An empty error means both projectTarget and writeProjectFile must succeed for that path.
  const std::vector<Case> cases = {
      {"out.go", "refusing to write outside the project: out.go"},
      {"linked/x.go", "refusing to write outside the project: linked/x.go"},
      {"../outside/x.go", "refusing to write outside the project: ../outside/x.go"},
      {base_ + "/outside/x.go", "refusing to write outside the project: " + base_ + "/outside/x.go"},
      {"fifo.go", "refusing to write fifo.go: not a regular file"},
      {"dir.go", "refusing to write dir.go: not a regular file"},
      {".git/config", "refusing to write inside .git: .git/config"},
      {"g/hooks/pre-commit", "refusing to write inside .git: g/hooks/pre-commit"},
      {in(".git/config"), "refusing to write inside .git: " + in(".git/config")},
      {"ro.go", "ro.go is read-only"},
      {"in.go", ""},
      {in("new/deep/file.go"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto target = projectTarget(dir_, c.path);
    // The text lacks a final line feed; the writer adds "\n", which the expected file contents
    // below include.
    auto written = writeProjectFile(dir_, c.path, "package p\n\nvar X = 1", FileKind::kGo);
    if (c.error.empty()) {
      EXPECT_TRUE(target) << target.error().message();
      EXPECT_TRUE(written) << written.error().message();
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().message(), c.error);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(), c.error);
    }
  }
  EXPECT_EQ(get(base_ + "/outside/v"), "outside\n");
  // The refused absolute and ../ paths created nothing beside the project.
  EXPECT_FALSE(fs::exists(base_ + "/outside/x.go"));
  EXPECT_TRUE(fs::is_symlink(in("in.go")));
  EXPECT_EQ(get(in("real/inside.go")), "package p\n\nvar X = 1\n");
  EXPECT_EQ(get(in("new/deep/file.go")), "package p\n\nvar X = 1\n");
  EXPECT_EQ(get(in(".git/config")), "[core]\n");
  // No write made the hooks directory, not even as a missing directory on the way.
  EXPECT_FALSE(fs::exists(in(".git/hooks")));
  EXPECT_EQ(get(in("ro.go")), "package p\n");

  auto read = readProjectFile(dir_, "out.go");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "refusing to read outside the project: out.go");
  read = readProjectFile(dir_, "fifo.go");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "refusing to read fifo.go: not a regular file");
  // A missing file is reported with kNotFound rather than as a refusal.
  EXPECT_TRUE(readProjectFile(dir_, "missing").error().Is(ErrorCode::kNotFound));

  auto into = projectDirectory(dir_, "linked");
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().message(), "refusing to write outside the project: linked");
  // A directory that does not exist yet is accepted, since the write will make it.
  EXPECT_TRUE(projectDirectory(dir_, "not/yet"));
}

TEST_F(ProjectFileTest, RefusedAnswersChangeNothingAndBackupsKeepContent) {
  put(in("a_test.go"), "old\n");
  const WriteOptions keep{.backupSuffix = ".bak"};
  // Whitespace-only text is refused by the answer check, which runs before any backup is taken, so
  // no .bak appears.
  auto written = writeProjectFile(dir_, "a_test.go", "  \n", FileKind::kText, keep);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "empty answer from the model");
  EXPECT_EQ(get(in("a_test.go")), "old\n");
  EXPECT_FALSE(fs::exists(in("a_test.go.bak")));

  // "new" gets "\n" from the replaced file's line end, and "old\n" moves to a_test.go.bak.
  written = writeProjectFile(dir_, "a_test.go", "new", FileKind::kText, keep);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(written->backedUp);
  EXPECT_EQ(get(in("a_test.go")), "new\n");
  EXPECT_EQ(get(in("a_test.go.bak")), "old\n");

  // An empty file is no content worth a backup: the one there stays.
  put(in("a_test.go"), "");
  // The existing file is empty, so nothing is backed up and the earlier backup keeps "old\n".
  written = writeProjectFile(dir_, "a_test.go", "newer\n", FileKind::kText, keep);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_FALSE(written->backedUp);
  EXPECT_EQ(get(in("a_test.go.bak")), "old\n");

  // A backup that would land outside refuses the write as a whole.
  fs::create_symlink(base_ + "/outside/v", in("b_test.go.bak"));
  put(in("b_test.go"), "b\n");
  // The free name chosen is b_test.go.bak itself, a link to outside, so the whole write is refused
  // in that name's words.
  written = writeProjectFile(dir_, "b_test.go", "x", FileKind::kText, keep);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "refusing to write outside the project: b_test.go.bak");
  EXPECT_EQ(get(in("b_test.go")), "b\n");
  EXPECT_EQ(get(base_ + "/outside/v"), "outside\n");
}

// A backup that is there is someone's earlier file: each write keeps it and
// takes the next free name, and says which.
TEST_F(ProjectFileTest, ABackupNeverReplacesABackup) {
  put(in("a_test.go"), "hand\n");
  const WriteOptions keep{.backupSuffix = ".bak"};
  struct Step {
    std::string text, backup;
  };
  // Each write finds the names before it taken: .bak, then .bak.1, then .bak.2.
  for (const Step& s :
       {Step{"first", "a_test.go.bak"}, Step{"second", "a_test.go.bak.1"}, Step{"third", "a_test.go.bak.2"}}) {
    SCOPED_TRACE(s.text);
    auto written = writeProjectFile(dir_, "a_test.go", s.text, FileKind::kText, keep);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_TRUE(written->backedUp);
    EXPECT_EQ(written->backup, s.backup);
    EXPECT_EQ(get(in("a_test.go")), s.text + "\n");
  }
  // Each backup holds what the file had just before the write that made it.
  EXPECT_EQ(get(in("a_test.go.bak")), "hand\n");
  EXPECT_EQ(get(in("a_test.go.bak.1")), "first\n");
  EXPECT_EQ(get(in("a_test.go.bak.2")), "second\n");

  // A refused answer makes no backup, and a failed write takes its own away.
  ASSERT_FALSE(writeProjectFile(dir_, "a_test.go", " ", FileKind::kText, keep));
  EXPECT_FALSE(fs::exists(in("a_test.go.bak.3")));
  // With ro not writable, the refused write must leave neither a backup nor a changed x.txt; the
  // access check skips this where the process can still write there.
  put(in("ro/x.txt"), "x\n");
  ::chmod(in("ro").c_str(), 0555);
  if (::access(in("ro").c_str(), W_OK) != 0) {  // not as root
    ASSERT_FALSE(writeProjectFile(dir_, "ro/x.txt", "y", FileKind::kText, keep));
    EXPECT_FALSE(fs::exists(in("ro/x.txt.bak")));
    EXPECT_EQ(get(in("ro/x.txt")), "x\n");
  }
  ::chmod(in("ro").c_str(), 0755);
}

// Answers that keep what the file has: no empty text over content, no
// setting but the asked one changed, no heading of a document dropped.
TEST_F(ProjectFileTest, KeepingOptionsRefuseBeforeWriting) {
  // "# T\n\n## Usage\n" is 4 + 1 + 9 = 14 bytes, the count the first refusal names.
  put(in("README.md"), "# T\n\n## Usage\n");
  put(in("config.yaml"), "a: 1\nb: 2\n");
  struct Case {
    std::string name, path, text;
    WriteOptions options;
    std::string refusal;  // empty: written
  };
  for (const Case& c : {
           Case{"empty over content",
                "README.md",
                "",
                {.exact = true, .keepContent = true},
                "refusing to write an empty README.md over its 14 bytes"},
           Case{"a heading dropped",
                "README.md",
                "# T\n",
                {.keepHeadings = true},
                "answer drops headings of README.md: Usage"},
           Case{"another key",
                "config.yaml",
                "a: 1\nb: 3\n",
                {.onlyKey = "a", .keyValue = "5"},
                "answer changes more than a in config.yaml: b"},
           Case{"the key", "config.yaml", "a: 5\nb: 2\n", {.onlyKey = "a", .keyValue = "5"}, ""},
           Case{"headings kept", "README.md", "# T\n\nNew.\n\n## Usage\n\n## More\n", {.keepHeadings = true}, ""},
       }) {
    SCOPED_TRACE(c.name);
    const std::string before = get(in(c.path));
    // The kind comes from the file name, as commands pick it.
    auto written = writeProjectFile(dir_, c.path, c.text, kindOfPath(c.path), c.options);
    if (c.refusal.empty()) {
      ASSERT_TRUE(written) << written.error().message();
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.refusal);
    EXPECT_EQ(get(in(c.path)), before);
    // The check-only path refuses the same cases, so a preview never shows a change the write
    // would refuse.
    EXPECT_FALSE(checkProjectFile(dir_, c.path, c.text, kindOfPath(c.path), c.options));
  }
}

// The writer checks the bytes it puts down, adds a line end in the file's
// own style, and takes no directory path for a file.
TEST_F(ProjectFileTest, TheCheckReadsWhatIsWritten) {
  put(in("config.yaml"), "port: 1\n");
  // ":\n!\n!" fails to parse as YAML; the file keeps "port: 1\n".
  auto written = writeProjectFile(dir_, "config.yaml", ":\n!\n!", FileKind::kYAML);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("answer is not valid YAML")) << written.error().message();
  EXPECT_EQ(get(in("config.yaml")), "port: 1\n");
  EXPECT_FALSE(checkProjectFile(dir_, "config.yaml", ":\n!\n!", FileKind::kYAML));

  put(in("crlf.txt"), "a\r\nb\r\n");
  // The text carries its own CRLF, so "\r\n" is the line end added to "l3".
  ASSERT_TRUE(writeProjectFile(dir_, "crlf.txt", "l1\r\nMERGED\r\nl3", FileKind::kText));
  EXPECT_EQ(get(in("crlf.txt")), "l1\r\nMERGED\r\nl3\r\n");
  // "one line" has no line end of its own; the file it replaces ends in CRLF, so "\r\n" is added.
  ASSERT_TRUE(writeProjectFile(dir_, "crlf.txt", "one line", FileKind::kText));
  EXPECT_EQ(get(in("crlf.txt")), "one line\r\n");
  // The checked text is returned with its line end added while the file stays as it was.
  auto checked = checkProjectFile(dir_, "crlf.txt", "x", FileKind::kText);
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, "x\r\n");
  EXPECT_EQ(get(in("crlf.txt")), "one line\r\n");

  // Even an exact write of a path ending in "/" is refused before anything is resolved, and no
  // directory is made.
  auto dirPath = writeProjectFile(dir_, "newdir/", "x", FileKind::kText, {.exact = true});
  ASSERT_FALSE(dirPath);
  EXPECT_EQ(dirPath.error().message(), "refusing to write newdir/: the path names a directory");
  EXPECT_FALSE(fs::exists(in("newdir")));
}

}  // namespace
}  // namespace tarnvik::tools
