/*
 * Tests Walk against one fixture tree that holds regular files, a FIFO, a socket, and links to a
 * file, to a directory, to nothing and to a parent. Each walk is recorded as a list of events, so
 * the link modes, the depth limit, both callbacks, the status option and the root checks are each
 * compared with one expected sequence.
 */
#include "internal/files/walk.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "internal/files/files.hpp"

namespace tarnvik::files {
namespace {

// A tree holding every kind of entry a project may hold:
//   a.txt, b/c.txt, b/d/e.txt, fifo, sock, link-file -> a.txt,
//   link-dir -> b, broken -> missing, b/up -> .. (a loop when followed)
struct WalkTree {
  std::string root;
  WalkTree() {
    std::string t = (std::filesystem::temp_directory_path() / "tarnvik-walk-XXXXXX").string();
    // mkdtemp fills in the X's in t's buffer, and the resulting name is copied into root.
    root = ::mkdtemp(t.data());
    std::filesystem::create_directories(root + "/b/d");
    for (const char* f : {"a.txt", "b/c.txt", "b/d/e.txt"}) std::ofstream(root + "/" + f) << f;
    EXPECT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = root + "/sock";
    // sun_path has a fixed length, so a longer temporary path leaves the socket out rather than
    // overrun the copy.
    if (sock.size() < sizeof addr.sun_path) {
      std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
      (void)::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ::close(s);
    std::filesystem::create_symlink("a.txt", root + "/link-file");
    std::filesystem::create_symlink("b", root + "/link-dir");
    std::filesystem::create_symlink("missing", root + "/broken");
    // b/up points to b's parent, the root, so a walk that follows links comes back to the root
    // from inside it.
    std::filesystem::create_symlink("..", root + "/b/up");
  }
  ~WalkTree() { std::filesystem::remove_all(root); }
};

// The walk as one line per event: "+dir" for a directory entered, the
// relative path for a file.
std::vector<std::string> events(const std::string& root, const WalkOptions& options,
                                std::function<bool(const WalkEntry&)> enter = nullptr) {
  std::vector<std::string> out;
  WalkVisitor visit;
  visit.enter = [&](const WalkEntry& e) {
    // The optional filter decides; the root at depth 0 is never recorded, but refusing it still
    // stops the walk.
    const bool in = enter ? enter(e) : true;
    if (e.depth > 0 && in) out.push_back("+" + e.rel);
    return in;
  };
  visit.file = [&](const WalkEntry& e) {
    // Each file's path must be the root, a slash and rel.
    EXPECT_EQ(e.path, root + "/" + e.rel);
    out.push_back(e.rel);
    return true;
  };
  // Errors test true, so this requires the walk to succeed.
  EXPECT_FALSE(Walk(root, visit, options));
  return out;
}

TEST(Walk, YieldsRegularFilesOnlyInLexicalOrder) {
  WalkTree t;
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    WalkOptions options;
    V want;
  };
  const Case cases[] = {
      {"links skipped", {.links = Links::kSkip}, V{"a.txt", "+b", "b/c.txt", "+b/d", "b/d/e.txt"}},
      {"links to files", {.links = Links::kFiles}, V{"a.txt", "+b", "b/c.txt", "+b/d", "b/d/e.txt", "link-file"}},
      {"links followed",
       {.links = Links::kFollow},
       // b/up leads back to the root: offered, but not walked again.
       V{"a.txt", "+b", "b/c.txt", "+b/d", "b/d/e.txt", "+b/up", "+link-dir", "link-dir/c.txt", "+link-dir/d",
         "link-dir/d/e.txt", "+link-dir/up", "link-file"}},
      {"one level", {.links = Links::kFiles, .maxDepth = 1}, V{"a.txt", "+b", "link-file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events(t.root, c.options), c.want);
  }
}

TEST(Walk, EnterSkipsDirectoriesAndFileCanStop) {
  WalkTree t;
  // Refusing d drops d/e.txt, while its sibling file c.txt is still yielded.
  EXPECT_EQ(events(t.root, {}, [](const WalkEntry& e) { return e.name != "d"; }),
            (std::vector<std::string>{"a.txt", "+b", "b/c.txt"}));
  // The root is offered to enter too.
  EXPECT_TRUE(events(t.root, {}, [](const WalkEntry& e) { return e.depth > 0; }).empty());

  std::vector<std::string> seen;
  WalkVisitor visit;
  visit.file = [&](const WalkEntry& e) {
    seen.push_back(e.rel);
    // Returning false at the second file stops the walk with no error, so b/d/e.txt is never seen.
    return seen.size() < 2;
  };
  EXPECT_FALSE(Walk(t.root, visit));
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b/c.txt"}));
}

TEST(Walk, StatusOnRequest) {
  WalkTree t;
  WalkOptions options;
  // Only c.txt asks for status; its content "b/c.txt" is 7 bytes, while every other file reports
  // zero for both size and time.
  options.wantStat = [](std::string_view name) { return name == "c.txt"; };
  WalkVisitor visit;
  visit.file = [&](const WalkEntry& e) {
    EXPECT_EQ(e.size, e.name == "c.txt" ? 7 : 0) << e.rel;
    EXPECT_EQ(e.mtime != 0, e.name == "c.txt") << e.rel;
    return true;
  };
  EXPECT_FALSE(Walk(t.root, visit, options));
}

TEST(Walk, RootMustBeADirectory) {
  WalkTree t;
  WalkVisitor visit;
  // A regular file, a FIFO and a missing path all fail with the "open <root>: " message: stat
  // fails for the missing one, and the other two get ENOTDIR.
  for (const std::string& root : {t.root + "/a.txt", t.root + "/fifo", t.root + "/missing"}) {
    SCOPED_TRACE(root);
    Error err = Walk(root, visit);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("open " + root + ": ")) << err.message();
  }
  // ENOENT from stat on the missing root comes out as kNotFound.
  EXPECT_TRUE(Walk(t.root + "/missing", visit).Is(ErrorCode::kNotFound));
  // A root given as a link is followed.
  EXPECT_EQ(events(t.root + "/link-dir", {}), (std::vector<std::string>{"c.txt", "+d", "d/e.txt"}));
}

}  // namespace
}  // namespace tarnvik::files
