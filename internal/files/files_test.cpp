/*
 * Exercises the helpers declared in files.hpp, and the LockFile hold from lock_internal.hpp,
 * against real directories that each test makes under the system temporary directory with mkdtemp
 * and removes at its end. Several tests start runs at once, with fork or with threads, so that
 * WriteNew's exclusive create, the flock hold and Update's read-change-write are checked under
 * real contention; one kills a run mid-write to leave a genuine temporary behind. Errors are
 * checked by ErrorCode or by exact message text, so a change of wording in the helpers fails here.
 */
#include "internal/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/terminal.hpp"
#include "internal/files/lock_internal.hpp"

namespace tarnvik::files {
namespace {

// mkdtemp replaces the six X's in place, which is why it gets t's own buffer through t.data(); the
// returned pointer then becomes the result string.
std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "tarnvik-files-XXXXXX").string();
  return ::mkdtemp(t.data());
}

// Keeps only the permission bits (0777) and drops the file-type bits, so the result compares
// directly with values such as 0600 or kSecretMode.
mode_t modeOf(const std::string& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(WriteFileAtomic, ReplacesWholeAndSetsMode) {
  std::string dir = tempDir();
  std::string p = Join(dir, "keys.yaml");
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0644));
  ::chmod(p.c_str(), 0666);
  // The file was made 0644 and then widened to 0666, so a 0600 result shows that a private mode is
  // applied to a file that already exists, while another mode would have been left alone.
  ASSERT_TRUE(WriteFileAtomic(p, "new content", kSecretMode));
  EXPECT_EQ(*ReadFile(p), "new content");
  EXPECT_EQ(modeOf(p), 0600u);
  // No temporary file is left behind.
  int count = 0;
  // Exactly one entry means the temporary was renamed over keys.yaml and nothing else stayed in
  // the directory.
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++count;
  EXPECT_EQ(count, 1);
  // The directory "missing" is never made, and WriteFileAtomic does not create parents, so this
  // write must fail.
  EXPECT_FALSE(WriteFileAtomic(Join(dir, "missing/x"), "x"));
  std::filesystem::remove_all(dir);
}

// A rename over a device or a FIFO would replace the node itself (a chat
// saved to /dev/full as root): such a target is refused, through a link too.
TEST(WriteFileAtomic, RefusesATargetThatIsNoRegularFile) {
  std::string dir = tempDir();
  const std::string fifo = Join(dir, "fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("fifo", Join(dir, "link").c_str()), 0);
  // Three targets: the FIFO itself, a relative link to it, and the directory; each must fail with
  // the same "not a regular file" text.
  for (const std::string& p : {fifo, Join(dir, "link"), dir}) {
    SCOPED_TRACE(p);
    auto r = WriteFileAtomic(p, "x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("not a regular file"), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  // Two entries, fifo and link: no refused write left a temporary or replaced either node.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
  std::filesystem::remove_all(dir);
}

TEST(WriteFileAtomic, FollowsSymlinksAndKeepsAnExistingMode) {
  std::string dir = tempDir();
  ASSERT_TRUE(MkdirAll(Join(dir, "dotfiles")));
  const std::string target = Join(dir, "dotfiles/setup.yaml");
  ASSERT_TRUE(WriteFileAtomic(target, "old", 0644));
  ::chmod(target.c_str(), 0640);
  // The link target is relative, so it resolves against dir, the link's own directory.
  const std::string link = Join(dir, "setup.yaml");
  ASSERT_EQ(::symlink("dotfiles/setup.yaml", link.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(link, "new", kFileMode));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(*ReadFile(target), "new");
  // kFileMode (0644) is not private, so the target keeps the 0640 it was given.
  EXPECT_EQ(modeOf(target), 0640u);
  // A private mode is applied on every write, through the link too.
  ASSERT_TRUE(WriteFileAtomic(link, "key", kSecretMode));
  EXPECT_EQ(modeOf(target), 0600u);
  // A link to a file not yet there creates that file.
  const std::string dangling = Join(dir, "keys.yaml");
  // An absolute target that does not exist yet: the write creates dotfiles/keys.yaml and leaves
  // the link in place.
  ASSERT_EQ(::symlink(Join(dir, "dotfiles/keys.yaml").c_str(), dangling.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dangling, "k", kSecretMode));
  EXPECT_EQ(*ReadFile(Join(dir, "dotfiles/keys.yaml")), "k");
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  std::filesystem::remove_all(dir);
}

// Runs at once, each wanting the same first name, take one name each:
// none replaces another's file, and every one is whole.
TEST(WriteNew, RunsAtOnceTakeOneNameEach) {
  namespace fs = std::filesystem;
  const std::string dir = tempDir();
  // A user's file already holds name(1), so each of the four runs must skip it and take one of
  // name(2) to name(5).
  ASSERT_TRUE(WriteFileAtomic(Join(dir, "20260101-120000.patch"), "a user's own\n"));
  // n == 1 gives the bare name; n == 3, for example, gives "20260101-120000-3.patch".
  auto name = [](int n) {
    return n == 1 ? std::string("20260101-120000.patch") : "20260101-120000-" + std::to_string(n) + ".patch";
  };
  constexpr int kRuns = 4;
  std::vector<pid_t> runs;
  for (int i = 0; i < kRuns; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each run writes 200000 copies of its own letter, 'a' + i, so a file that mixed letters
      // would show two writes into one name.
      auto written = WriteNew(dir, name, std::string(200000, static_cast<char>('a' + i)));
      ::_exit(written ? 0 : 1);
    }
    runs.push_back(pid);
  }
  for (pid_t pid : runs) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(*ReadFile(Join(dir, "20260101-120000.patch")), "a user's own\n");
  std::vector<char> seen;
  // Each of the four later names must hold 200000 bytes of a single letter;
  // find_first_not_of(front) finding nothing proves the file has no second letter.
  for (int n = 2; n <= kRuns + 1; ++n) {
    auto text = ReadFile(Join(dir, name(n)));
    ASSERT_TRUE(text) << name(n);
    ASSERT_EQ(text->size(), 200000u);
    EXPECT_EQ(text->find_first_not_of(text->front()), std::string::npos);
    seen.push_back(text->front());
  }
  std::sort(seen.begin(), seen.end());
  // Sorted letters a, b, c and d mean every run wrote exactly once and no file was lost or
  // overwritten.
  EXPECT_EQ(seen, (std::vector<char>{'a', 'b', 'c', 'd'}));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  // Five entries, the user's file and four new ones: no temporary remains.
  EXPECT_EQ(entries, static_cast<size_t>(kRuns + 1));

  // This name function ends the search at n == 2, since it returns "" there, so only "one.txt" is
  // ever tried.
  auto path = WriteNew(
      dir, [](int n) { return n == 1 ? std::string("one.txt") : ""; }, "1\n", kSecretMode);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, Join(dir, "one.txt"));
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, kSecretMode);
  // The only name is taken now, so the second call fails with kExists and the first content stays
  // "1\n".
  auto again = WriteNew(
      dir, [](int n) { return n == 1 ? std::string("one.txt") : ""; }, "2\n");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorCode::kExists)) << again.error().message();
  EXPECT_EQ(*ReadFile(*path), "1\n");
  fs::remove_all(dir);
}

TEST(AppendLine, StartsOnANewLineAfterACutOffOne) {
  std::string dir = tempDir();
  const std::string log = Join(dir, "x.jsonl");
  // The first call adds the missing line feed; AppendFile then leaves "{\"cut" with no line feed,
  // as a cut-off record would.
  ASSERT_TRUE(AppendLine(log, "{\"a\":1}"));
  ASSERT_TRUE(AppendFile(log, "{\"cut"));
  // The file ends mid-line, so a line feed goes first; this line already ends in one, so none is
  // added after it.
  ASSERT_TRUE(AppendLine(log, "{\"b\":2}\n"));
  ASSERT_TRUE(AppendLine(log, "{\"c\":3}"));
  EXPECT_EQ(*ReadFile(log), "{\"a\":1}\n{\"cut\n{\"b\":2}\n{\"c\":3}\n");
  std::filesystem::remove_all(dir);
}

// A NUL would cut the path the system calls see: "state.json\0/../x" names
// state.json to the kernel. Every reader and writer refuses it untouched.
TEST(StatePaths, APathWithANulIsRefusedByEveryReaderAndWriter) {
  std::string dir = tempDir();
  ASSERT_TRUE(WriteFileAtomic(dir + "/state.json", "{}\n"));
  // A literal '\0' inside the std::string, which c_str() would end early for the kernel.
  const std::string cut = dir + "/state.json" + std::string(1, '\0') + ".bak";
  auto refused = [](const Error& e) { return e.Is(ControlCharacter()); };
  EXPECT_TRUE(refused(ReadFile(cut).error()));
  EXPECT_TRUE(refused(WriteFileAtomic(cut, "x").error()));
  EXPECT_TRUE(refused(AppendFile(cut, "x").error()));
  EXPECT_TRUE(refused(AppendLine(cut, "x").error()));
  EXPECT_TRUE(refused(MkdirAll(dir + "/d" + std::string(1, '\0') + "/e").error()));
  EXPECT_TRUE(refused(LockFile(cut).error()));
  // The real file beside the cut name is untouched by every refused call.
  EXPECT_EQ(ReadFile(dir + "/state.json").value_or("?"), "{}\n");
  // Nothing was made by the refused calls: no "d" directory from MkdirAll, no lock file from
  // LockFile.
  EXPECT_FALSE(std::filesystem::exists(dir + "/d"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/state.json.lock"));
  EXPECT_EQ(ControlCharacter().message(), "invalid path: contains a control character");
  // Refused: NUL, the C0 bytes 0x01 and 0x1f, DEL (0x7f), and the two-byte UTF-8 forms \xc2\x80
  // and \xc2\x9f, the two ends of the C1 range.
  for (const std::string& bad : {std::string(1, '\0'), std::string("\x01"), std::string("a\x1f"), std::string("\x7f"),
                                 std::string("\xc2\x80"), std::string("x\xc2\x9fy")})
    EXPECT_TRUE(HasControlCharacter(bad)) << base::Printable(bad);
  // Accepted: the empty text, spaces and slashes, and multi-byte UTF-8; \xc2\xa0 shares the lead
  // byte c2 with the C1 controls but lies past 0x9f, so it is no control.
  for (const std::string& good : {std::string(""), std::string("a b/c.txt"), std::string("caf\xc3\xa9"),
                                  std::string("\xc2\xa0nbsp"), std::string("\xe2\x82\xac")})
    EXPECT_FALSE(HasControlCharacter(good)) << good;
  std::filesystem::remove_all(dir);
}

TEST(Clean, LexicalForm) {
  struct Case {
    std::string_view in, want;
  };
  // Traces: "/a/../.." takes "a" back and cannot go above the root, giving "/"; "../x/.." keeps
  // the leading ".." since nothing stands before it to take back, while "x/.." cancels, giving
  // "..".
  for (const Case& c : {Case{"", "."}, Case{"./", "."}, Case{"dir/", "dir"}, Case{"a//b/./c/", "a/b/c"}, Case{"/", "/"},
                        Case{"/a/../..", "/"}, Case{"../x/..", ".."}, Case{"a/../b", "b"}}) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

TEST(ReadFile, MissingIsNotFoundOthersAreNot) {
  std::string dir = tempDir();
  auto missing = ReadFile(Join(dir, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
  // Reading a directory fails, yet not as kNotFound, which is how callers tell "cannot be read"
  // from "does not exist".
  auto isdir = ReadFile(dir);
  ASSERT_FALSE(isdir);
  EXPECT_FALSE(isdir.error().Is(ErrorCode::kNotFound));
  std::filesystem::remove_all(dir);
}

// Only "no such entry" is missing: a name in a directory that cannot be
// searched is not known to be absent.
TEST(Missing, OnlyNoSuchEntryCounts) {
  std::string dir = tempDir();
  ASSERT_TRUE(WriteFileAtomic(Join(dir, "file"), "x"));
  std::filesystem::create_symlink(Join(dir, "gone"), Join(dir, "dangling"));
  std::filesystem::create_directory(Join(dir, "shut"));
  ASSERT_TRUE(WriteFileAtomic(Join(dir, "shut/inside"), "x"));
  struct Case {
    std::string name;
    bool missing, missingNoFollow;
  };
  // "file/below" is missing because a part of the path is no directory; "dangling" is missing when
  // the link is followed to "gone", but not when the link itself is looked at.
  std::vector<Case> cases = {
      {"file", false, false}, {"nope", true, true}, {"file/below", true, true}, {"dangling", true, false}};
  ::chmod(Join(dir, "shut").c_str(), 0);
  // Root searches any directory, so the unsearchable case holds for others.
  if (::geteuid() != 0) cases.push_back({"shut/inside", false, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With "shut" set to mode 0, stat of shut/inside fails with a permission error, not "no such
    // entry", so neither function calls it missing.
    EXPECT_EQ(Missing(Join(dir, c.name)), c.missing);
    EXPECT_EQ(MissingNoFollow(Join(dir, c.name)), c.missingNoFollow);
  }
  ::chmod(Join(dir, "shut").c_str(), 0755);
  std::filesystem::remove_all(dir);
}

TEST(ReadRegularFile, RefusesSpecialFilesAndHoldsToItsCap) {
  std::string dir = tempDir();
  ASSERT_TRUE(WriteFileAtomic(Join(dir, "ten"), "0123456789"));
  ASSERT_EQ(::mkfifo(Join(dir, "fifo").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", Join(dir, "zero"));
  std::filesystem::create_directory(Join(dir, "sub"));
  struct Case {
    std::string name;
    size_t limit;
    std::string want;  // the content, or the error's message
    // kUnknown, the default, means that case checks only the message and not the code.
    ErrorCode code = ErrorCode::kUnknown;
  };
  for (const Case& c : {
           // The limit counts inclusively: ten bytes pass a limit of 10 and fail a limit of 9.
           Case{"ten", 10, "0123456789"},
           Case{"ten", 9, "read " + Join(dir, "ten") + ": file is larger than 9 bytes", ErrorCode::kInvalid},
           Case{"fifo", kStateFileLimit, "read " + Join(dir, "fifo") + ": not a regular file", ErrorCode::kInvalid},
           Case{"zero", kStateFileLimit, "read " + Join(dir, "zero") + ": not a regular file", ErrorCode::kInvalid},
           Case{"sub", kStateFileLimit, "read " + Join(dir, "sub") + ": is a directory"},
           Case{"missing", kStateFileLimit, "open " + Join(dir, "missing") + ": no such file or directory",
                ErrorCode::kNotFound},
       }) {
    SCOPED_TRACE(c.name + "/" + std::to_string(c.limit));
    auto got = ReadRegularFile(Join(dir, c.name), c.limit);
    if (got) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
      if (c.code != ErrorCode::kUnknown) {
        EXPECT_TRUE(got.error().Is(c.code));
      }
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(UserPaths, EachRuleWithAndWithoutHome) {
  // HomeDir reads the current $HOME so the loop's changes can be put back after it.
  const std::string old = HomeDir();
  struct Case {
    const char* home;                                        // nullptr: unset
    std::string dir, path, local_dir, local_path, required;  // required "": fails
  };
  for (const Case& c : {Case{"/h", "/h/.tarnvik", "/h/.tarnvik/usage.json", "/h/.tarnvik", "/h/.tarnvik/usage.json",
                             "/h/.tarnvik/usage.json"},
                        Case{"/h/", "/h/.tarnvik", "/h/.tarnvik/usage.json", "/h/.tarnvik", "/h/.tarnvik/usage.json",
                             "/h/.tarnvik/usage.json"},
                        Case{nullptr, ".", "./usage.json", ".tarnvik", ".tarnvik/usage.json", ""},
                        Case{"", ".", "./usage.json", ".tarnvik", ".tarnvik/usage.json", ""}}) {
    SCOPED_TRACE(c.home ? c.home : "(unset)");
    if (c.home) ::setenv("HOME", c.home, 1);
    else ::unsetenv("HOME");
    EXPECT_EQ(UserDir(), c.dir);
    EXPECT_EQ(UserPath("usage.json"), c.path);
    EXPECT_EQ(UserDirOrLocal(), c.local_dir);
    EXPECT_EQ(UserPathOrLocal("usage.json"), c.local_path);
    auto required = RequireUserPath("usage.json");
    if (c.required.empty()) {
      ASSERT_FALSE(required);
      EXPECT_EQ(required.error().message(), "$HOME is not defined");
      EXPECT_FALSE(RequireUserDir());
    } else {
      ASSERT_TRUE(required);
      EXPECT_EQ(*required, c.required);
    }
  }
  ::setenv("HOME", old.c_str(), 1);
}

TEST(ProjectPath, UnderTheProjectOrTheWorkingDirectory) {
  EXPECT_EQ(ProjectPath("/p", "checkpoints"), "/p/.tarnvik/checkpoints");
  // A trailing slash on the project directory gives no doubled separator.
  EXPECT_EQ(ProjectPath("/p/", "config.yml"), "/p/.tarnvik/config.yml");
  EXPECT_EQ(ProjectPath("", "config.yml"), ".tarnvik/config.yml");
}

TEST(MkdirAllAndAppend, Work) {
  std::string dir = tempDir();
  std::string nested = Join(dir, "a/b/c");
  // All three levels, a, b and c, are missing and are made by one call.
  ASSERT_TRUE(MkdirAll(nested));
  EXPECT_TRUE(IsDir(nested));
  std::string log = Join(nested, "x.jsonl");
  // The first append creates the log; the second adds to its end, leaving both lines in order.
  ASSERT_TRUE(AppendFile(log, "1\n"));
  ASSERT_TRUE(AppendFile(log, "2\n"));
  EXPECT_EQ(*ReadFile(log), "1\n2\n");
  std::filesystem::remove_all(dir);
}

TEST(LockFile, ASecondHolderWaitsForTheFirst) {
  std::string dir = tempDir();
  const std::string p = Join(dir, "setup.yaml");
  auto first = LockFile(p);
  ASSERT_TRUE(first) << first.error().message();
  // The lock file sits beside the path under its own name, p + ".lock".
  EXPECT_TRUE(Exists(p + ".lock"));

  // Held: a holder that may not wait is told which file.
  auto refused = LockFile(p, std::chrono::milliseconds(0));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(p), std::string::npos) << refused.error().message();

  std::mutex mu;
  std::vector<std::string> order;
  // The second hold waits inside LockFile; it can record only after the main thread has recorded
  // and let go, so any other order means it did not wait. Holds taken from two threads of one
  // process conflict here, which the test relies on.
  std::thread second([&] {
    auto got = LockFile(p);
    std::lock_guard<std::mutex> g(mu);
    order.push_back(got ? "second holds" : got.error().message());
  });
  {
    std::lock_guard<std::mutex> g(mu);
    order.push_back("first lets go");
  }
  first->Unlock();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first lets go", "second holds"}));
  std::filesystem::remove_all(dir);
}

// ~/.tarnvik/setup.yaml a link into a dotfiles repository: the lock file
// stays under ~/.tarnvik, beside the name, and the repository gets nothing.
TEST(LockFile, SitsBesideTheNameNotBesideALinksTarget) {
  const std::string dir = tempDir();
  const std::string dotfiles = Join(dir, "dotfiles"), state = Join(dir, ".tarnvik");
  ASSERT_TRUE(MkdirAll(dotfiles));
  ASSERT_TRUE(MkdirAll(state));
  ASSERT_TRUE(WriteFileAtomic(Join(dotfiles, "setup.yaml"), "defaults: {}\n"));
  const std::string name = Join(state, "setup.yaml");
  // The link is relative, from .tarnvik up into dotfiles, as a link into a dotfiles repository
  // would be.
  ASSERT_EQ(::symlink("../dotfiles/setup.yaml", name.c_str()), 0);
  {
    auto held = LockFile(name);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(Exists(name + ".lock"));
    // The hold is taken through the name beside which the lock file sits, so a second try on the
    // same name is refused.
    EXPECT_FALSE(LockFile(name, std::chrono::milliseconds(0)));
  }
  // held went out of scope at the brace; the link's target directory never received a lock file.
  EXPECT_FALSE(std::filesystem::exists(Join(dotfiles, "setup.yaml.lock")));
  std::filesystem::remove_all(dir);
}

// A hold that is no hold would let two runs write over each other: a
// directory that is not there fails, and nothing is made.
TEST(LockFile, AMissingDirectoryFails) {
  const std::string dir = tempDir();
  auto none = LockFile(Join(dir, "missing/usage.json"));
  ASSERT_FALSE(none);
  // The error names the lock file it could not make, and LockFile creates no missing parent
  // directory.
  EXPECT_NE(none.error().message().find("missing/usage.json.lock"), std::string::npos) << none.error().message();
  EXPECT_FALSE(Exists(Join(dir, "missing")));
  std::filesystem::remove_all(dir);
}

TEST(Update, ChangesUnderTheHoldAndLeavesTheFileOnAnError) {
  const std::string dir = tempDir();
  const std::string p = Join(dir, "count");
  // Missing: the change is told so and makes the first content.
  auto made = Update(p, [](Result<std::string> current) -> Result<std::string> {
    if (current) return Fail("expected no file");
    if (!current.error().Is(ErrorCode::kNotFound)) return Fail(current.error());
    return std::string("0");
  });
  ASSERT_TRUE(made) << made.error().message();
  auto bump = [&] {
    return Update(p, [](Result<std::string> current) -> Result<std::string> {
      if (!current) return Fail(current.error());
      return std::to_string(std::stoi(*current) + 1);
    });
  };
  // Side by side, each change sees the one before it.
  std::vector<std::thread> runs;
  // Eight threads each bump 25 times: 200 increments from 0 give "200", and any lost update would
  // leave a smaller count.
  for (int i = 0; i < 8; ++i)
    runs.emplace_back([&] {
      for (int j = 0; j < 25; ++j) EXPECT_TRUE(bump());
    });
  for (std::thread& t : runs) t.join();
  EXPECT_EQ(*ReadFile(p), "200");

  // The change's own error comes back unchanged, and the file keeps "200".
  auto refused = Update(p, [](Result<std::string>) -> Result<std::string> { return Fail("no change"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no change");
  EXPECT_EQ(*ReadFile(p), "200");

  // Through a link the target is written and the link stays.
  ASSERT_EQ(::symlink("count", Join(dir, "alias").c_str()), 0);
  // Through "alias", a link to "count": the target gets "200!" and the link stays a link.
  ASSERT_TRUE(
      Update(Join(dir, "alias"), [](Result<std::string> current) -> Result<std::string> { return *current + "!"; }));
  EXPECT_TRUE(std::filesystem::is_symlink(Join(dir, "alias")));
  EXPECT_EQ(*ReadFile(p), "200!");
  std::filesystem::remove_all(dir);
}

// A run killed part-way through a write leaves its temporary; the next
// holder of the file removes it once it is stale, and nothing else.
TEST(Update, TheHolderRemovesStaleTemporariesOfTheFile) {
  namespace fs = std::filesystem;
  const std::string dir = tempDir();
  const std::string p = Join(dir, "setup.yaml");
  ASSERT_TRUE(WriteFileAtomic(p, "a: 1\n"));
  auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // A real write killed while it fills its temporary.
  const pid_t child = ::fork();
  if (child == 0) {
    (void)Update(p, [](Result<std::string>) -> Result<std::string> { return std::string(256 << 20, 'x'); });
    ::_exit(0);
  }
  // Polls every 5 ms, up to 2000 times (about ten seconds), until a ".tmp-" name appears, then
  // kills the run.
  for (int i = 0; i < 2000 && temporaries().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::vector<std::string> left = temporaries();
  ASSERT_EQ(left.size(), 1u);

  // Each file is written whole; when old is set its modification time is moved 120 seconds back,
  // past the minute after which a temporary counts as stale, with the access time left as it is.
  auto write = [&](const std::string& name, bool old) {
    const std::string path = Join(dir, name);
    ASSERT_TRUE(WriteFileAtomic(path, "partial"));
    if (!old) return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // The killed run's own temporary, aged, so the next holder must remove it.
  write(left[0], true);
  write(".setup.yaml.tmp-AbC123", true);
  // The survivors are the fresh one, another file's temporary, one with seven characters after
  // "tmp-" where the removed ones have six, and one without the leading dot.
  write(".setup.yaml.tmp-fresh1", false);  // a write that may still finish
  write(".keys.yaml.tmp-AbC123", true);    // another file's
  write(".setup.yaml.tmp-toolong", true);  // not a name the writes make
  write("setup.yaml.tmp-AbC123", true);
  // This Update's holder removes the killed run's temporary and .setup.yaml.tmp-AbC123 before
  // writing.
  ASSERT_TRUE(Update(p, [](Result<std::string> current) -> Result<std::string> { return *current + "b: 2\n"; }));
  EXPECT_EQ(*ReadFile(p), "a: 1\nb: 2\n");
  EXPECT_EQ(temporaries(), (std::vector<std::string>{".keys.yaml.tmp-AbC123", ".setup.yaml.tmp-fresh1",
                                                     ".setup.yaml.tmp-toolong", "setup.yaml.tmp-AbC123"}));

  // Through a link: beside the target, where the writes put them.
  const std::string other = Join(dir, "real");
  fs::create_directories(other);
  ASSERT_TRUE(WriteFileAtomic(Join(other, "usage.json"), "{}"));
  // usage.json in dir is a link into "real", so the stale temporary sits beside the target, where
  // writes through the link put theirs.
  ASSERT_EQ(::symlink((other + "/usage.json").c_str(), Join(dir, "usage.json").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(Join(other, ".usage.json.tmp-zz9ZZ9"), "partial"));
  const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Join(other, ".usage.json.tmp-zz9ZZ9").c_str(), times, 0), 0);
  ASSERT_TRUE(Update(Join(dir, "usage.json"), [](Result<std::string>) -> Result<std::string> { return "[]"; }));
  EXPECT_FALSE(Exists(Join(other, ".usage.json.tmp-zz9ZZ9")));
  EXPECT_EQ(*ReadFile(Join(other, "usage.json")), "[]");
  fs::remove_all(dir);
}

TEST(LockFile, TheLockFileOfADeadRunDoesNotBlock) {
  std::string dir = tempDir();
  const std::string p = Join(dir, "keys.yaml");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child takes the hold, reports over the pipe with '1' or '0', then sleeps until killed,
  // never letting go itself.
  if (child == 0) {
    auto held = LockFile(p);
    const char c = held ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();  // killed while holding, so the hold is never let go by the program
  }
  ::close(ready[1]);
  // The parent's write end is closed first, so the read returns 0 instead of blocking if the child
  // dies without reporting.
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, '1');
  // While the child lives its flock holds, so a zero wait is refused.
  EXPECT_FALSE(LockFile(p, std::chrono::milliseconds(0)));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The lock file outlives the killed run, yet the hold ended with the process, so it no longer
  // blocks.
  EXPECT_TRUE(Exists(p + ".lock"));
  EXPECT_TRUE(LockFile(p, std::chrono::milliseconds(0)));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnvik::files
