// Runs the built tarnvik binary the way a user would: in a project directory,
// with a HOME of its own, capturing standard output, standard error and the
// exit status. Each Sandbox is a fresh pair of temporary directories.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik::e2e {

struct RunResult {
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out;
  std::string err;
};

// A program started by Sandbox::Start, for tests that act while it runs.
// What it writes beyond a pipe's buffer waits until Wait reads it.
class Running {
 public:
  Running(int pid, int in_fd, int out_fd, int err_fd, std::string stdin_text);
  ~Running();
  Running(Running&& other) noexcept;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  Running& operator=(Running&&) = delete;

  int pid() const { return pid_; }
  void Signal(int sig) const;
  // Feeds standard input, reads both outputs to their end and reaps it.
  RunResult Wait();

 private:
  int pid_ = -1, in_ = -1, out_ = -1, err_ = -1;
  std::string stdin_text_;
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& home() const { return home_; }
  const std::string& project() const { return project_; }

  // Runs tarnvik with the arguments in the project directory. The child gets
  // this process's environment with HOME replaced, TARNVIK_* variables
  // removed and the extra variables set.
  RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                std::string_view stdin_text = "") const;
  // The same for any program, given by path.
  RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {}, std::string_view stdin_text = "") const;
  // Starts tarnvik as Run does, without waiting for it.
  Running Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                std::string_view stdin_text = "") const;
  Running StartProgram(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {}, std::string_view stdin_text = "") const;

  // Every file and directory under dir, as sorted paths relative to it.
  static std::vector<std::string> Tree(const std::string& dir);
  static std::string ReadFile(const std::string& path);
  static void WriteFile(const std::string& path, std::string_view data);

 private:
  std::string root_, home_, project_;
};

// The path of the binary under test (TARNVIK_BIN).
const std::string& Binary();

// A program in a terminal as a person uses it: tmux on a private socket, one
// 120x40 window running the program in the project directory with the
// sandbox's environment. Every wait has a bound; the server is killed at the
// end, whatever the test did.
class Tmux {
 public:
  static constexpr std::chrono::seconds kBound{20};

  // Runs tarnvik with the arguments (or another program, given by path).
  Tmux(const Sandbox& box, const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
       const std::string& program = Binary());
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Text typed as it is.
  void Type(std::string_view text) const;
  // Keys by their tmux names: "Enter", "C-c", "Up", "Tab".
  void Keys(const std::vector<std::string>& keys) const;
  // The window with its scrollback, wrapped lines joined; with escapes, the
  // colours and styles as escape sequences too.
  std::string Screen(bool escapes = false) const;
  // Waits until the screen holds the text; false when the bound passed.
  bool WaitFor(std::string_view text, std::chrono::milliseconds bound = kBound) const;
  // Waits until the screen holds the text n times in all.
  bool WaitForCount(std::string_view text, size_t n, std::chrono::milliseconds bound = kBound) const;
  // The program's exit status once it has ended; none when it still runs
  // after the bound.
  std::optional<int> ExitStatus(std::chrono::milliseconds bound = kBound) const;
  // A tmux format of the pane ("#{pane_tty}", "#{pane_title}",
  // "#{alternate_on}"), without its newline.
  std::string Display(std::string_view format) const;

 private:
  RunResult tmux(const std::vector<std::string>& args) const;
  const Sandbox& box_;
  std::string socket_;
  std::string config_;
  std::string status_;
};

// The number of times needle occurs in text.
size_t Count(std::string_view text, std::string_view needle);

// Whether part occurs in text.
bool Contains(std::string_view text, std::string_view part);

// The text up to its first newline.
std::string FirstLine(const std::string& text);

// What /proc says of a process: whether it has ended (gone, or a zombie
// nobody has reaped yet), its process group and its terminal's foreground
// group (0 when it has ended).
struct ProcessState {
  bool ended = true;
  pid_t group = 0;
  pid_t foreground = 0;
};
ProcessState StateOf(pid_t pid);

// Waits within the bound until condition holds; false when it never did.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = Tmux::kBound);

// The permission bits of the file at path; 0 when it cannot be read.
mode_t ModeOf(const std::string& path);

// Today's date in local time, as YYYY-MM-DD.
std::string Today();

// The Go build cache of the tests: GOCACHE when it is set (ctest sets one for
// the whole suite, which the programs the tests start also inherit), else one
// shared by the Go builds of this test process and removed when it ends.
const std::string& GoCache();

}  // namespace tarnvik::e2e
