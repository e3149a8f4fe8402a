/*
 * Exercises the checkpoint store on real files in a fresh temporary directory. It covers
 * digest-named copies and their permission bits, the metadata layout, and name collisions. It also
 * checks that links leading out of the project are refused, that List sorts as text and reports
 * not-found, and that Restore checks every copy before writing. Each test builds its own project
 * under dir_ with the store inside it, so nothing carries over between tests. One test runs Save
 * in a death-test child under a file size limit, to see that a failed copy leaves no metadata.
 */
#include "internal/maestro/checkpoints.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::maestro {
namespace {

namespace fs = std::filesystem;

// Expected digest of the zero-byte file saved in the first test.
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Gives each test its own mkdtemp directory as the project and removes it afterwards. The helpers
// write files with a chosen mode, read back permission bits and list a directory's entries sorted.
class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "tarnvik-ckpt-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so the template must be a writable buffer;
    // data() of a std::string provides one.
    dir_ = ::mkdtemp(t.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, std::string_view content, mode_t mode = 0644) {
    std::string p = files::Join(dir_, name);
    // Parent directories are made first, so names like sub/b.go work; failures are reported with
    // EXPECT and do not stop the test.
    EXPECT_TRUE(files::MkdirAll(p.substr(0, p.rfind('/'))));
    EXPECT_TRUE(files::WriteFileAtomic(p, content, mode));
    return p;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Only the low nine permission bits, the same bits Save carries over to copies.
    return st.st_mode & 0777;
  }
  static std::vector<std::string> entries(const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static int64_t unixNow() {
    // Whole seconds since the epoch, the same unit Save puts at the end of a checkpoint name.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::string dir_;
};

TEST_F(CheckpointTest, SaveCopiesByDigestAndKeepsModes) {
  CheckpointSystem store = NewCheckpointSystem(dir_);
  EXPECT_EQ(store.RootDir, dir_ + "/.tarnvik/checkpoints");
  // Building the system creates nothing on disk; the store appears on the first Save.
  EXPECT_FALSE(files::Exists(store.RootDir));
  std::string a = write("a.go", "package a\n");
  // Same content as a.go, so both paths map to one digest and share one stored copy.
  std::string b = write("sub/b.go", "package a\n");
  std::string secret = write("secret.env", "TOKEN=x\n", 0600);
  std::string script = write("run.sh", "#!/bin/sh\n", 0755);
  std::string empty = write("empty.txt", "");
  // Never written, so Save must leave it out rather than fail.
  std::string missing = files::Join(dir_, "gone.go");

  // Reading the clock before and after Save bounds the seconds in the name. For example, before
  // 1000 and after 1001 accept only ckpt_12_1000 or ckpt_12_1001.
  int64_t before = unixNow();
  auto c = store.Save(12, {a, b, missing, secret, script, empty});
  int64_t after = unixNow();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->ID.starts_with("ckpt_12_"));
  // "ckpt_12_" is eight characters long, so the rest of the name is the seconds.
  int64_t stamp = std::stoll(c->ID.substr(8));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(c->Step, 12);
  // Six paths are given and one is missing, so five entries remain.
  ASSERT_EQ(c->Files.size(), 5u);
  EXPECT_EQ(c->Files.at(a), c->Files.at(b));
  EXPECT_EQ(c->Files.at(empty), kEmptyDigest);
  EXPECT_FALSE(c->Files.contains(missing));

  std::string ck = files::Join(store.RootDir, c->ID);
  // Four distinct contents plus the metadata.
  EXPECT_EQ(entries(ck).size(), 5u);
  EXPECT_EQ(*files::ReadFile(files::Join(ck, c->Files.at(a))), "package a\n");
  // The 0600 source stays 0600 in the store and the script stays 0755, while metadata.json gets
  // the store's own file mode.
  EXPECT_EQ(modeOf(files::Join(ck, c->Files.at(secret))), 0600u);
  EXPECT_EQ(modeOf(files::Join(ck, c->Files.at(script))), 0755u);
  EXPECT_EQ(modeOf(files::Join(ck, "metadata.json")), 0644u);

  // Parsed as ordered JSON so the key check below sees keys in written order; a save without a
  // plan writes no plan keys.
  auto meta = base::ParseOrderedJSON(*files::ReadFile(files::Join(ck, "metadata.json")));
  ASSERT_TRUE(meta);
  std::vector<std::string> keys;
  for (auto it = meta->begin(); it != meta->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "step", "files"}));
  EXPECT_EQ((*meta)["id"], c->ID);
  EXPECT_EQ((*meta)["step"], 12);
  EXPECT_EQ((*meta)["files"][empty], kEmptyDigest);
  // Keys of "files" are written sorted.
  std::string firstKey = (*meta)["files"].begin().key();
  // dir_/a.go sorts before dir_/empty.txt, dir_/run.sh, dir_/secret.env and dir_/sub/b.go, so it
  // comes first.
  EXPECT_EQ(firstKey, a);
  EXPECT_TRUE(base::ParseRFC3339((*meta)["timestamp"].get<std::string>()));
}

TEST_F(CheckpointTest, EmptyListGivesOnlyMetadata) {
  CheckpointSystem store = NewCheckpointSystem(dir_);
  // A save with no paths still makes a checkpoint directory, holding only metadata with an empty
  // files object.
  auto c = store.Save(0, {});
  ASSERT_TRUE(c);
  std::string ck = files::Join(store.RootDir, c->ID);
  EXPECT_EQ(entries(ck), (std::vector<std::string>{"metadata.json"}));
  EXPECT_NE(files::ReadFile(files::Join(ck, "metadata.json"))->find("\"files\": {}"), std::string::npos);
}

// A save whose copy cannot be written: under a file size limit below the
// copy's size, in the child a death test runs in. Exits 0 when the save
// failed and left no metadata anywhere in the store.
[[noreturn]] void saveUnderASizeLimit(const CheckpointSystem& store, const std::string& file) {
  ::signal(SIGXFSZ, SIG_IGN);
  // The 1024-byte limit is below the 4096-byte file being saved, so writing the copy fails.
  // SIGXFSZ is ignored above, so that write returns an error instead of killing the child.
  struct rlimit small = {};
  small.rlim_cur = small.rlim_max = 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto c = store.Save(1, {file});
  bool metadata = false;
  if (files::Exists(store.RootDir))
    for (const auto& e : fs::directory_iterator(store.RootDir))
      metadata = metadata || files::Exists(files::Join(e.path().string(), "metadata.json"));
  // _Exit skips destructors and exit handlers in the forked child. Code 0 means the save failed
  // and no checkpoint directory holds a metadata.json.
  std::_Exit(!c && !metadata ? 0 : 1);
}

TEST_F(CheckpointTest, FailedCopyFailsTheSaveWithoutMetadata) {
  CheckpointSystem store = NewCheckpointSystem(dir_);
  std::string a = write("a.go", std::string(4096, 'x'));
  // EXPECT_EXIT runs the save in a child process, so the lowered limit never reaches the test
  // process.
  EXPECT_EXIT(saveUnderASizeLimit(store, a), ::testing::ExitedWithCode(0), "");
}

// Two saves of one step within a second (two plans, two runs) each keep
// their own record: a taken name, of any kind, is left as it is and the
// save takes the next free second's.
TEST_F(CheckpointTest, ATakenNameIsLeftAndTheNextIsTaken) {
  CheckpointSystem store = NewCheckpointSystem(dir_);
  std::string a = write("a.go", "");
  const int64_t now = unixNow();
  // Pre-creates the names for this second and the next two, each with a marker entry, so Save has
  // to step past all three.
  for (int64_t s = now; s < now + 3; ++s)
    ASSERT_TRUE(files::MkdirAll(files::Join(store.RootDir, "ckpt_1_" + std::to_string(s) + "/taken")));
  auto c = store.Save(1, {a});
  ASSERT_TRUE(c) << c.error().message();
  const int64_t second = std::stoll(c->ID.substr(c->ID.rfind('_') + 1));
  // At least now+3; the upper bound lets Save's own clock read fall a second or two later than
  // now.
  EXPECT_GE(second, now + 3);
  EXPECT_LE(second, now + 5);
  for (int64_t s = now; s < now + 3; ++s) {
    const std::string taken = files::Join(store.RootDir, "ckpt_1_" + std::to_string(s));
    // Each taken directory still holds only its marker, so Save neither wrote into it nor replaced
    // it.
    EXPECT_EQ(entries(taken), (std::vector<std::string>{"taken"}));
  }
  // A second save now finds the first one's name taken and moves on, and the first checkpoint's
  // metadata stays in place.
  auto again = store.Save(1, {a});
  ASSERT_TRUE(again);
  EXPECT_NE(again->ID, c->ID);
  EXPECT_TRUE(files::Exists(files::Join(store.RootDir, c->ID + "/metadata.json")));
}

TEST_F(CheckpointTest, StoreThatCannotBeCreatedFails) {
  // A plain file stands where the project directory should be, so the store cannot be opened and
  // even an empty save fails.
  write("proj", "a file, not a directory");
  EXPECT_FALSE(NewCheckpointSystem(files::Join(dir_, "proj")).Save(0, {}));
}

// The store and the saved files are the project's: a committed link that
// leads out of the project takes no checkpoint, and a path outside the
// project or in its repository is no file to save.
TEST_F(CheckpointTest, NothingIsSavedOrListedThroughALinkOutOfTheProject) {
  const std::string outside = dir_ + "/outside";
  const std::string project = dir_ + "/project";
  write("outside/keep.txt", "keep\n");
  write("project/.env", "TOKEN=x\n");
  write("project/.git/config", "[remote]\n");
  // Tried twice: once with .tarnvik itself as the link and once with only its checkpoints
  // directory. Each time Save and List must fail, and the outside directory must still hold only
  // keep.txt.
  for (const std::string link : {".tarnvik", ".tarnvik/checkpoints"}) {
    SCOPED_TRACE(link);
    fs::remove_all(project + "/.tarnvik");
    fs::create_directories(fs::path(project + "/" + link).parent_path());
    fs::create_symlink(outside, project + "/" + link);
    CheckpointSystem store = NewCheckpointSystem(project);
    EXPECT_FALSE(store.Save(0, {project + "/.env"}));
    EXPECT_FALSE(store.List());
    EXPECT_EQ(entries(outside), std::vector<std::string>{"keep.txt"});
  }
  fs::remove_all(project + "/.tarnvik");
  CheckpointSystem store = NewCheckpointSystem(project);
  // With a real store, Save is offered the project's .env, a file inside .git, an absolute path
  // outside the project and a relative path leading out of it; only .env is recorded.
  auto c = store.Save(0, {project + "/.env", project + "/.git/config", outside + "/keep.txt", "../outside/keep.txt"});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Files.size(), 1u);
  EXPECT_TRUE(c->Files.contains(project + "/.env"));
}

// A checkpoint names its plan; one saved without names none.
TEST_F(CheckpointTest, TheMetadataNamesThePlan) {
  CheckpointSystem store = NewCheckpointSystem(dir_);
  // IdentifyPlan makes the path absolute and hashes the text, so the digest depends only on the
  // text. The same text under path x gives the same digest, and changed text gives a different
  // one.
  const PlanID plan = IdentifyPlan(dir_ + "/plan.md", "## A\n");
  auto c = store.Save(3, {}, &plan);
  ASSERT_TRUE(c);
  auto loaded = store.Load(c->ID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Plan, dir_ + "/plan.md");
  EXPECT_EQ(loaded->PlanDigest, IdentifyPlan("x", "## A\n").Digest);
  EXPECT_NE(loaded->PlanDigest, IdentifyPlan("x", "## B\n").Digest);
  // Sixty-four hex characters, one SHA-256 digest.
  EXPECT_EQ(loaded->PlanDigest.size(), 64u);
}

TEST_F(CheckpointTest, ListSortsNamesAsText) {
  CheckpointSystem store = NewCheckpointSystem(dir_);
  auto none = store.List();
  // Before any save there is no store directory, and List reports kNotFound.
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorCode::kNotFound));
  for (const char* name : {"ckpt_9_100", "ckpt_10_100", "ckpt_11_100"}) {
    ASSERT_TRUE(files::MkdirAll(files::Join(store.RootDir, name)));
  }
  auto names = store.List();
  ASSERT_TRUE(names);
  // Text order puts ckpt_10_100 and ckpt_11_100 before ckpt_9_100, because '1' sorts before '9'.
  EXPECT_EQ(*names, (std::vector<std::string>{"ckpt_10_100", "ckpt_11_100", "ckpt_9_100"}));
}

TEST_F(CheckpointTest, RestorePutsCopiesBackWithTheirModes) {
  CheckpointSystem store = NewCheckpointSystem(dir_);
  std::string a = write("pkg/a.go", "package a // v1\n");
  std::string secret = write("secret.env", "TOKEN=1\n", 0600);
  auto c = store.Save(0, {a, secret});
  ASSERT_TRUE(c);
  // Damage done after the save: pkg is removed entirely and the secret is rewritten with new
  // content and a looser mode.
  write("pkg/a.go", "package a // broken\n");
  fs::remove_all(files::Join(dir_, "pkg"));
  write("secret.env", "TOKEN=2\n", 0644);

  // Restore recreates pkg/ and sets the secret back to 0600.
  ASSERT_TRUE(store.Restore(c->ID));
  EXPECT_EQ(*files::ReadFile(a), "package a // v1\n");
  EXPECT_EQ(*files::ReadFile(secret), "TOKEN=1\n");
  EXPECT_EQ(modeOf(secret), 0600u);

  auto loaded = store.Load(c->ID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Files, c->Files);
  // Load reads back the same file map and the same timestamp after it was formatted and parsed
  // again.
  EXPECT_EQ(loaded->Timestamp, c->Timestamp);
}

TEST_F(CheckpointTest, DamagedOrUnknownCheckpointRestoresNothing) {
  CheckpointSystem store = NewCheckpointSystem(dir_);
  std::string a = write("a.go", "v1");
  std::string b = write("b.go", "other");
  auto c = store.Save(0, {a, b});
  ASSERT_TRUE(c);
  write("a.go", "v2");
  write("b.go", "v2");
  // Overwrites b's stored copy so its content no longer matches the digest it is named by.
  ASSERT_TRUE(files::WriteFileAtomic(files::Join(files::Join(store.RootDir, c->ID), c->Files.at(b)), "tampered"));
  EXPECT_FALSE(store.Restore(c->ID));
  // Even a's intact copy was not written back, because every copy is checked before any file is
  // touched.
  EXPECT_EQ(*files::ReadFile(a), "v2");
  EXPECT_EQ(*files::ReadFile(b), "v2");
  // '../../etc' contains a slash, so it is refused as an id before anything is read; ckpt_0_1 has
  // no metadata in this store.
  EXPECT_FALSE(store.Restore("../../etc"));
  EXPECT_FALSE(store.Restore("ckpt_0_1"));
}

}  // namespace
}  // namespace tarnvik::maestro
