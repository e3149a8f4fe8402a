#include "internal/tools/tools.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/files/files.hpp"
#include "internal/proc/capture.hpp"

namespace tarnvik::tools {
namespace {

namespace fs = std::filesystem;

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "tarnvik-tools-XXXXXX").string();
    base_ = ::mkdtemp(t.data());
    dir_ = base_ + "/project";
    outside_ = base_ + "/outside";
    fs::create_directories(dir_);
    fs::create_directories(outside_);
    write(outside_ + "/secret.txt", "secret\n");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string in(const std::string& rel) const { return dir_ + "/" + rel; }

  ToolResult call(std::string_view name, const base::json& args) const {
    return ExecuteToolFromLLM(name, base::MarshalJSON(args), dir_);
  }

  std::string base_, dir_, outside_;
};

TEST_F(ToolsTest, DefinitionsAreTheEightSchemasInOrder) {
  std::vector<std::string> names;
  for (const auto& t : GetAvailableTools()) names.push_back(t["function"]["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "list_files", "run_command", "search_code", "read_guideline",
                                             "write_file", "project_map", "apply_patch"}));
  auto tools = GetAvailableTools();
  EXPECT_EQ(
      base::MarshalJSON(tools[1]),
      R"J({"type":"function","function":{"name":"list_files","description":"List files in a directory of the )J"
      R"J(current repository","parameters":{"type":"object","properties":{"path":{"type":"string","description":)J"
      R"J("Relative path to directory from repository root (empty for root)"},"pattern":{"type":"string",)J"
      R"J("description":"Optional glob pattern to filter files (e.g., '*.go', 'test_*.ex')"}}}}})J");
  EXPECT_EQ(base::MarshalJSON(tools[4]["function"]["parameters"]),
            R"J({"type":"object","properties":{"guideline":{"type":"string","description":"Guideline name: 'tdd', )J"
            R"J('naming', or 'languages'","enum":["tdd","naming","languages"]}},"required":["guideline"]})J");
  EXPECT_EQ(base::MarshalJSON(tools[7]["function"]["parameters"]),
            R"J({"type":"object","properties":{"path":{"type":"string","description":"File path"},"search":{"type":)J"
            R"J("string","description":"Exact text block to replace"},"replace":{"type":"string","description":"New )J"
            R"J(text block"}},"required":["path","search","replace"]})J");
  EXPECT_EQ(tools[6]["function"]["parameters"]["properties"]["max_depth"]["type"], "integer");
}

TEST_F(ToolsTest, DispatchAndArgumentDecoding) {
  ToolResult unknown = ExecuteTool("Read_File", base::json::object(), dir_);
  EXPECT_EQ(unknown.tool, "Read_File");
  EXPECT_EQ(unknown.error, "Unknown tool");
  EXPECT_EQ(unknown.result, "");

  ToolResult bad = ExecuteToolFromLLM("read_file", "{not json", dir_);
  EXPECT_TRUE(bad.error.starts_with("Failed to parse arguments: ")) << bad.error;
  EXPECT_EQ(bad.tool, "read_file");
  EXPECT_TRUE(ExecuteToolFromLLM("read_file", "[1]", dir_).error.starts_with("Failed to parse arguments: "));
  EXPECT_EQ(ExecuteToolFromLLM("read_file", "null", dir_).error, "path parameter required");
  EXPECT_EQ(call("read_file", {{"path", 7}}).error, "path parameter required");
}

TEST_F(ToolsTest, ReadFileTruncatesPastTwoHundredPieces) {
  std::string lines;
  for (int i = 1; i <= 200; ++i) lines += "line " + std::to_string(i) + "\n";
  write(in("with_newline.txt"), lines);
  write(in("without_newline.txt"), lines.substr(0, lines.size() - 1));

  ToolResult cut = call("read_file", {{"path", "with_newline.txt"}});
  EXPECT_EQ(cut.error, "");
  EXPECT_EQ(cut.result, lines.substr(0, lines.size() - 1) + "\n... (truncated, 201 total lines)");
  EXPECT_EQ(call("read_file", {{"path", "without_newline.txt"}}).result, lines.substr(0, lines.size() - 1));

  ToolResult missing = call("read_file", {{"path", "nosuch.txt"}});
  EXPECT_NE(missing.error.find("no such file or directory"), std::string::npos) << missing.error;
}

TEST_F(ToolsTest, PathsThatLeaveTheProjectAreRefused) {
  write(in("inside.txt"), "inside\n");
  fs::create_symlink(outside_ + "/secret.txt", in("leak.txt"));
  fs::create_symlink(outside_, in("leakdir"));
  fs::create_symlink("../outside", in("relleak"));
  fs::create_symlink("inside.txt", in("alias.txt"));

  struct Case {
    std::string tool;
    base::json args;
  };
  const std::vector<std::string> escapes = {"../outside/secret.txt", "sub/../../outside/secret.txt", "leak.txt",
                                            "leakdir/secret.txt",    "relleak/secret.txt",           "leakdir/new.txt"};
  for (const std::string& p : escapes) {
    for (const Case& c : {Case{"read_file", {{"path", p}}}, Case{"list_files", {{"path", p}}},
                          Case{"write_file", {{"path", p}, {"content", "pwned"}}},
                          Case{"apply_patch", {{"path", p}, {"search", "secret"}, {"replace", "pwned"}}}}) {
      SCOPED_TRACE(c.tool + " " + p);
      ToolResult r = call(c.tool, c.args);
      EXPECT_NE(r.error.find("outside the working directory"), std::string::npos) << r.error;
      EXPECT_TRUE(r.modified_files.empty());
    }
  }
  EXPECT_EQ(read(outside_ + "/secret.txt"), "secret\n");
  EXPECT_FALSE(fs::exists(outside_ + "/new.txt"));
  EXPECT_FALSE(fs::exists(in("sub")));

  // An absolute path names a file inside the project; a link that stays inside is followed.
  EXPECT_EQ(call("read_file", {{"path", "/inside.txt"}}).result, "inside\n");
  EXPECT_EQ(call("read_file", {{"path", "alias.txt"}}).result, "inside\n");
  ToolResult through = call("write_file", {{"path", "alias.txt"}, {"content", "new\n"}});
  EXPECT_EQ(through.error, "");
  EXPECT_TRUE(fs::is_symlink(in("alias.txt")));
  EXPECT_EQ(read(in("inside.txt")), "new\n");

  // The project itself may be reached through a link.
  fs::create_symlink(dir_, base_ + "/via");
  EXPECT_EQ(ExecuteToolFromLLM("read_file", R"({"path":"inside.txt"})", base_ + "/via").result, "new\n");
}

TEST_F(ToolsTest, ListFilesWalksEverythingAndCapsAtThirty) {
  // Repositories in the tree are found once per project, at its first use.
  write(in("remote.git/HEAD"), "ref: refs/heads/main\n");
  write(in("remote.git/hooks/post-receive.go"), "");
  fs::create_directories(in("remote.git/objects"));
  fs::create_directories(in("remote.git/refs"));
  for (int i = 0; i < 31; ++i) write(in(fs::path("many") / ("f" + std::to_string(100 + i) + ".txt")), "");
  ToolResult many = call("list_files", {{"path", "many"}});
  EXPECT_EQ(many.error, "");
  EXPECT_TRUE(many.result.starts_with("many/f100.txt\nmany/f101.txt\n"));
  EXPECT_TRUE(many.result.ends_with("many/f129.txt\n... (1 more files, 31 total)")) << many.result;
  fs::remove(in("many/f130.txt"));
  EXPECT_TRUE(call("list_files", {{"path", "many"}}).result.ends_with("many/f129.txt"));
  fs::remove_all(in("many"));

  write(in("main.go"), "");
  write(in(".git/hooks/x.go"), "");
  write(in("pkg/util/util.go"), "");
  write(in("pkg/util/util_test.py"), "");
  write(in("node_modules/dep/index.js"), "");
  // A repository's internals are no project files (the remote's address in
  // .git/config may hold a token): left out of a listing, and a listing or
  // read inside one is refused.
  EXPECT_EQ(call("list_files", {{"pattern", "*.go"}}).result, "main.go\npkg/util/util.go");
  for (const std::string path : {".git", ".git/hooks", "remote.git", "remote.git/hooks/post-receive.go"}) {
    SCOPED_TRACE(path);
    ToolResult refused = call("list_files", {{"path", path}});
    EXPECT_EQ(refused.result, "");
    EXPECT_EQ(refused.error, "refusing to list inside .git: " + path);
  }
  write(in(".git/config"), "[remote \"origin\"]\n\turl = https://u:ghp_TOKEN@example.com/r.git\n");
  for (const std::string path : {".git/config", "remote.git/HEAD"}) {
    ToolResult read = call("read_file", {{"path", path}});
    EXPECT_EQ(read.result, "");
    EXPECT_EQ(read.error, "refusing to read inside .git: " + path);
  }
  write(in("remote.git/config"), "[remote \"origin\"]\n\turl = https://u:ghp_TOKEN@example.com/r.git\n");
  ToolResult searched = call("search_code", {{"pattern", "ghp_TOKEN"}});
  EXPECT_EQ(searched.error, "No matches found") << searched.result;
  write(in("notes.txt"), "ghp_TOKEN is no secret here\n");
  EXPECT_EQ(call("search_code", {{"pattern", "ghp_TOKEN"}}).result,
            dir_ + "/notes.txt:1:ghp_TOKEN is no secret here\n");
  fs::remove(in("notes.txt"));
  fs::remove_all(in("remote.git"));
  EXPECT_EQ(call("list_files", {{"path", "pkg"}}).result, "pkg/util/util.go\npkg/util/util_test.py");
  EXPECT_EQ(call("list_files", {{"pattern", "[unclosed"}}).result, "");
  EXPECT_EQ(call("list_files", {{"pattern", "nomatch*"}}).error, "");

  ToolResult missing = call("list_files", {{"path", "nosuch"}});
  EXPECT_EQ(missing.result, "");
  EXPECT_NE(missing.error.find("no such file or directory"), std::string::npos);
}

// A write the file system refuses (a full disk, here a file size limit)
// names the file once: "write big.txt: write: File too large".
TEST_F(ToolsTest, AFailedWriteNamesTheFileOnce) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ToolResult r = call("write_file", {{"path", "big.txt"}, {"content", std::string(16384, 'x')}});
    ::_exit(r.error.starts_with("write big.txt: write: ") && r.error.find("big.txt", 7) == std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(in("big.txt")));
}

TEST_F(ToolsTest, WriteFileCreatesFoldersAndCountsBytes) {
  ToolResult r = call("write_file", {{"path", "a/b/c.txt"}, {"content", "h\xc3\xa9llo"}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.result, "File written successfully: a/b/c.txt (6 bytes)");
  EXPECT_EQ(r.modified_files, std::vector<std::string>{"a/b/c.txt"});
  EXPECT_EQ(read(in("a/b/c.txt")), "h\xc3\xa9llo");
  struct stat st;
  ASSERT_EQ(::stat(in("a/b/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  write(in("run.sh"), "old");
  ::chmod(in("run.sh").c_str(), 0755);
  EXPECT_EQ(call("write_file", {{"path", "run.sh"}, {"content", "#!/bin/sh\n"}}).error, "");
  ASSERT_EQ(::stat(in("run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A path that names a directory makes no file of that name.
  EXPECT_EQ(call("write_file", {{"path", "newdir/"}, {"content", "x"}}).error,
            "refusing to write newdir/: the path names a directory");
  EXPECT_FALSE(std::filesystem::exists(in("newdir")));
  // A Go file is a Go source file, as any model's file is.
  EXPECT_EQ(call("write_file", {{"path", "main.go"}, {"content", "ok"}}).error,
            "answer is not valid Go: expected package clause, found ok");
  EXPECT_FALSE(std::filesystem::exists(in("main.go")));

  EXPECT_EQ(call("write_file", {{"path", "x.txt"}}).error, "content parameter required");
  EXPECT_EQ(call("write_file", {{"content", "x"}}).error, "path parameter required");
}

// The file tools write through the project's writer: never inside .git,
// never over a FIFO or a read-only file, and an absolute path from
// elsewhere is said as the file it became.
TEST_F(ToolsTest, WriteFileAndApplyPatchRefuseWhatTheWriterRefuses) {
  write(in(".git/config"), "[core]\n");
  write(in("ro.txt"), "keep\n");
  ::chmod(in("ro.txt").c_str(), 0444);
  ASSERT_EQ(::mkfifo(in("fifo").c_str(), 0644), 0);
  struct Case {
    std::string path, error;
  };
  for (const Case& c :
       {Case{".git/config", "refusing to write inside .git: .git/config"},
        Case{"x/../.git/hooks/pre-commit", "refusing to write inside .git: x/../.git/hooks/pre-commit"},
        Case{"fifo", "refusing to write fifo: not a regular file"}, Case{"ro.txt", "ro.txt is read-only"}}) {
    SCOPED_TRACE(c.path);
    ToolResult w = call("write_file", {{"path", c.path}, {"content", "pwned"}});
    EXPECT_EQ(w.error, c.error);
    EXPECT_TRUE(w.modified_files.empty());
    if (c.path != "fifo") {
      ToolResult p = call("apply_patch", {{"path", c.path}, {"search", "e"}, {"replace", "pwned"}});
      EXPECT_NE(p.error, "");
      EXPECT_TRUE(p.modified_files.empty());
    }
  }
  EXPECT_EQ(read(in(".git/config")), "[core]\n");
  EXPECT_FALSE(fs::exists(in(".git/hooks")));
  EXPECT_EQ(read(in("ro.txt")), "keep\n");

  ToolResult abs = call("write_file", {{"path", "/etc/tarnvik-probe.txt"}, {"content", "x"}});
  EXPECT_EQ(abs.error, "");
  EXPECT_EQ(abs.result, "File written successfully: " + in("etc/tarnvik-probe.txt") + " (1 bytes)");
  EXPECT_EQ(abs.modified_files, std::vector<std::string>{"etc/tarnvik-probe.txt"});
  EXPECT_EQ(read(in("etc/tarnvik-probe.txt")), "x");
  EXPECT_FALSE(fs::exists("/etc/tarnvik-probe.txt"));
  ToolResult inside = call("write_file", {{"path", in("here.txt")}, {"content", "y"}});
  EXPECT_EQ(inside.result, "File written successfully: " + in("here.txt") + " (1 bytes)");
  EXPECT_EQ(inside.modified_files, std::vector<std::string>{in("here.txt")});
}

TEST_F(ToolsTest, RunCommandRunsInTheProjectAndReportsExitStatus) {
  for (const char* cmd : {"sudo", "sudoedit /etc/hosts", "ls; sudo rm -rf /"}) {
    ToolResult r = call("run_command", {{"command", cmd}});
    EXPECT_EQ(r.error,
              "sudo commands not allowed in autonomous mode. Present sudo commands to user for manual execution.");
    EXPECT_EQ(r.result, "");
  }
  ToolResult pwd = call("run_command", {{"command", "pwd; echo to-err >&2"}});
  EXPECT_EQ(pwd.error, "");
  EXPECT_EQ(pwd.result, fs::canonical(dir_).string() + "\nto-err\n");

  ToolResult failed = call("run_command", {{"command", "echo broken >&2; exit 2"}});
  EXPECT_EQ(failed.result, "broken\n");
  EXPECT_EQ(failed.error, "exit status 2");
  EXPECT_EQ(call("run_command", base::json::object()).error, "command parameter required");
}

// Gone, or a zombie nobody has reaped yet.
bool endedOrZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0;
}

// The processes still running whose argument vector is args: a model's
// command runs in a pid namespace of its own, so the pids it prints are not
// ours.
std::vector<pid_t> running(const std::vector<std::string>& args) {
  std::string want;
  for (const std::string& a : args) want += a + '\0';
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::stringstream line;
    line << in.rdbuf();
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (line.str() == want && !endedOrZombie(pid)) out.push_back(pid);
  }
  return out;
}

bool noneRunning(const std::vector<std::string>& args) {
  for (int i = 0; i < 2000; ++i) {
    if (running(args).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void killRunning(const std::vector<std::string>& args) {
  for (pid_t pid : running(args)) ::kill(pid, SIGKILL);
}

// The model's shell keeps the head and the tail of what a command prints,
// and a command the model leaves running, or that never ends, does not hold
// the call: the first ends it once the command itself is done, the second at
// the time limit.
TEST_F(ToolsTest, RunCommandAndSearchCodeAreBounded) {
  // 8 MiB of one endless line, then a last line.
  ToolResult flood = call("run_command", {{"command", "head -c 8388608 /dev/zero | tr '\\0' x; echo; echo the-end"}});
  EXPECT_EQ(flood.error, "");
  EXPECT_LE(flood.result.size(), proc::kKeptToolOutput + 100);
  EXPECT_TRUE(flood.result.starts_with("xxxx"));
  EXPECT_TRUE(flood.result.ends_with("xxx\nthe-end\n"));
  EXPECT_NE(
      flood.result.find("\n... [" + std::to_string(8388608 + 9 - proc::kKeptToolOutput) + " bytes left out] ...\n"),
      std::string::npos);

  write(in("many.txt"), std::string(3 << 20, 'y') + "\n");
  ToolResult found = call("search_code", {{"pattern", "y"}});
  EXPECT_EQ(found.error, "");
  EXPECT_LE(found.result.size(), proc::kKeptToolOutput + 100);
  EXPECT_NE(found.result.find(" bytes left out] ..."), std::string::npos);

  // The background sleep keeps the output open: the call ends after the
  // shell does, and the sleep with it.
  ToolResult left = call("run_command", {{"command", "sleep 3137 & echo $!; echo bg-started"}});
  EXPECT_EQ(left.error, "");
  ASSERT_TRUE(left.result.ends_with("\nbg-started\n")) << left.result;
  EXPECT_GT(std::stoi(left.result), 0);
  EXPECT_TRUE(noneRunning({"sleep", "3137"}));
  killRunning({"sleep", "3137"});

  // Apart from any terminal, in a session of its own, and what left that
  // session ends with the call too.
  ToolResult apart = call("run_command", {{"command",
                                           "read -r pid _ _ _ _ sid tty _ < /proc/$$/stat; echo $((pid - sid)) $tty; "
                                           "readlink /proc/$$/fd/0; setsid sleep 3141 & echo $!"}});
  EXPECT_EQ(apart.error, "");
  ASSERT_TRUE(apart.result.starts_with("0 0\n/dev/null\n")) << apart.result;
  EXPECT_TRUE(noneRunning({"sleep", "3141"}));
  killRunning({"sleep", "3141"});

  const std::chrono::milliseconds limit(500);
  ToolResult slow = ExecuteTool("run_command", {{"command", "echo waiting; exec sleep 300"}}, dir_, limit);
  EXPECT_EQ(slow.error, "command timed out after 500ms");
  EXPECT_EQ(slow.result, "waiting\n");
}

TEST_F(ToolsTest, RunCommandGetsNoAPIKeys) {
  ::setenv("GROQ_API_KEY", "gsk-secret", 1);
  ::setenv("MY-LLM_API_KEY", "my-secret", 1);
  ::setenv("TARNVIK_KEEP_ME", "kept", 1);
  ToolResult r = call("run_command", {{"command", "env"}});
  ::unsetenv("GROQ_API_KEY");
  ::unsetenv("MY-LLM_API_KEY");
  ::unsetenv("TARNVIK_KEEP_ME");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.result.find("secret"), std::string::npos) << r.result;
  EXPECT_NE(r.result.find("TARNVIK_KEEP_ME=kept\n"), std::string::npos);
  EXPECT_NE(r.result.find("PATH="), std::string::npos);
}

TEST_F(ToolsTest, SearchCodeUsesGrep) {
  write(in("a.go"), "package a\n// -flag here\n");
  write(in("b.py"), "flag = 1\n");
  ToolResult none = call("search_code", {{"pattern", "nowhere-to-be-found"}});
  EXPECT_EQ(none.result, "");
  EXPECT_EQ(none.error, "No matches found");

  ToolResult go = call("search_code", {{"pattern", "flag"}, {"file_pattern", "*.go"}});
  EXPECT_EQ(go.error, "");
  EXPECT_EQ(go.result, dir_ + "/a.go:2:// -flag here\n");
  EXPECT_EQ(call("search_code", {{"pattern", "-flag"}}).result, dir_ + "/a.go:2:// -flag here\n");
  EXPECT_EQ(call("search_code", base::json::object()).error, "pattern parameter required");
}

TEST_F(ToolsTest, ReadGuidelineReadsOnlyTheThreeNames) {
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", base_.c_str(), 1);
  EXPECT_EQ(call("read_guideline", {{"guideline", "style"}}).error,
            "invalid guideline 'style'. Must be one of: tdd, naming, languages");
  EXPECT_TRUE(call("read_guideline", {{"guideline", "tdd"}}).error.starts_with("could not read guideline: "));
  write(base_ + "/.tarnvik/guidelines/naming.md", "# Naming\n");
  EXPECT_EQ(call("read_guideline", {{"guideline", "naming"}}).result, "# Naming\n");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST_F(ToolsTest, ApplyPatchExactFirstOccurrenceAndCRLF) {
  write(in("a.txt"), "one\ntwo\none\n");
  ToolResult r = call("apply_patch", {{"path", "a.txt"}, {"search", "one"}, {"replace", "ONE"}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.result, "Patch applied successfully");
  EXPECT_EQ(r.modified_files, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read(in("a.txt")), "ONE\ntwo\none\n");

  write(in("crlf.txt"), "alpha\r\nbeta\r\ngamma\r\n");
  EXPECT_EQ(call("apply_patch", {{"path", "crlf.txt"}, {"search", "alpha\nbeta"}, {"replace", "x"}}).result,
            "Patch applied successfully");
  EXPECT_EQ(read(in("crlf.txt")), "x\ngamma\n");

  EXPECT_EQ(call("apply_patch", {{"path", "a.txt"}, {"search", "two\n"}, {"replace", ""}}).error, "");
  EXPECT_EQ(read(in("a.txt")), "ONE\none\n");

  // Blocks that overlap themselves or start with a false start: the first
  // occurrence, as a plain find names it, is replaced.
  struct Case {
    std::string file, search;
  };
  for (const Case& c : {Case{"aaab aab aaab", "aab"}, Case{"abababc ababc", "ababc"}, Case{"xxxyxxy", "xxy"},
                        Case{"abcabd abcabcabd", "abcabd"}, Case{"zzz", "zzz"}, Case{"the end", "end"}}) {
    SCOPED_TRACE(c.file + " / " + c.search);
    write(in("k.txt"), c.file);
    EXPECT_EQ(call("apply_patch", {{"path", "k.txt"}, {"search", c.search}, {"replace", "#"}}).result,
              "Patch applied successfully");
    std::string want = c.file;
    want.replace(want.find(c.search), c.search.size(), "#");
    EXPECT_EQ(read(in("k.txt")), want);
  }
}

TEST_F(ToolsTest, ApplyPatchFuzzySplicesTheMatchedLines) {
  write(in("f.go"), "package p\n\nfunc f() {\n\tif ok {\n\t\treturn 1  \n\t}\n}\n");
  ToolResult r =
      call("apply_patch",
           {{"path", "f.go"}, {"search", "if ok {\n  return 1\n}"}, {"replace", "  if ok {\n    return 2\n  }"}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.result, "Patch applied with fuzzy matching");
  EXPECT_EQ(read(in("f.go")), "package p\n\nfunc f() {\n  if ok {\n    return 2\n  }\n}\n");

  // The matched lines "  y\n  z" also occur earlier, starting mid-line: only
  // the lines that matched are replaced.
  write(in("g.txt"), "foo  y\n  z\nbar\n  y\n  z\n");
  EXPECT_EQ(call("apply_patch", {{"path", "g.txt"}, {"search", "y\nz"}, {"replace", "  Y\n  Z"}}).result,
            "Patch applied with fuzzy matching");
  EXPECT_EQ(read(in("g.txt")), "foo  y\n  z\nbar\n  Y\n  Z\n");

  // A block that overlaps itself: the match starts after a false start.
  write(in("h.txt"), "a\na\na\nb\na\n");
  EXPECT_EQ(call("apply_patch", {{"path", "h.txt"}, {"search", " a\n a\nb"}, {"replace", "X"}}).result,
            "Patch applied with fuzzy matching");
  EXPECT_EQ(read(in("h.txt")), "a\nX\na\n");
}

TEST_F(ToolsTest, ApplyPatchNotFoundLeavesTheFile) {
  write(in("s.txt"), "short\r\n");
  ToolResult r = call("apply_patch", {{"path", "s.txt"}, {"search", "a\nb\nc"}, {"replace", "x"}});
  EXPECT_EQ(r.error, "Could not find search block in s.txt. Ensure it matches file content.");
  EXPECT_TRUE(r.modified_files.empty());
  EXPECT_EQ(read(in("s.txt")), "short\r\n");

  write(in("blank.txt"), "a\n\nb\n");
  EXPECT_EQ(call("apply_patch", {{"path", "blank.txt"}, {"search", "   "}, {"replace", "x"}}).error,
            "Could not find search block in blank.txt. Ensure it matches file content.");
  write(in("spaces.txt"), "a\n \t\nb\n");
  EXPECT_EQ(call("apply_patch", {{"path", "spaces.txt"}, {"search", "   "}, {"replace", "x"}}).error, "");
  EXPECT_EQ(read(in("spaces.txt")), "a\nx\nb\n");

  struct Case {
    base::json args;
    std::string want;
  };
  for (const Case& c : {Case{{{"search", "a"}, {"replace", "b"}}, "path parameter required"},
                        Case{{{"path", "s.txt"}, {"replace", "b"}}, "search parameter required"},
                        Case{{{"path", "s.txt"}, {"search", "a"}}, "replace parameter required"},
                        Case{{{"path", "s.txt"}, {"search", ""}, {"replace", "b"}}, "search block cannot be empty"}}) {
    EXPECT_EQ(call("apply_patch", c.args).error, c.want);
  }
  EXPECT_FALSE(call("apply_patch", {{"path", "new.txt"}, {"search", "a"}, {"replace", "b"}}).error.empty());
  EXPECT_FALSE(fs::exists(in("new.txt")));
}

TEST_F(ToolsTest, ProjectMapDepthAndSkippedFolders) {
  write(in("alpha/beta/deep.txt"), "");
  write(in("top.txt"), "");
  write(in(".hidden"), "");
  write(in("node_modules/dep/index.js"), "");
  write(in("build"), "");  // a file named like a skipped folder is listed

  ToolResult r = call("project_map", base::json::object());
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.result, "Project Map (max_depth=3):\n📂 alpha/\n  📂 beta/\n    📄 deep.txt\n📄 build\n📄 top.txt\n");
  EXPECT_EQ(call("project_map", {{"max_depth", 1}}).result,
            "Project Map (max_depth=1):\n📂 alpha/\n📄 build\n📄 top.txt\n");
  EXPECT_EQ(call("project_map", {{"max_depth", 2.9}}).result,
            "Project Map (max_depth=2):\n📂 alpha/\n  📂 beta/\n📄 build\n📄 top.txt\n");
  EXPECT_EQ(call("project_map", {{"max_depth", 0}}).result, "Project Map (max_depth=0):\n");
  EXPECT_EQ(call("project_map", {{"max_depth", -2}}).result, "Project Map (max_depth=-2):\n");
  EXPECT_TRUE(call("project_map", {{"max_depth", "1"}}).result.starts_with("Project Map (max_depth=3):\n"));

  ToolResult missing = ExecuteToolFromLLM("project_map", "{}", dir_ + "/gone");
  EXPECT_EQ(missing.result, "");
  EXPECT_NE(missing.error.find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace tarnvik::tools
