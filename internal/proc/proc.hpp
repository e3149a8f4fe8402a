// Child processes: a program started with an argument vector (never through a
// shell unless the caller asks for "sh -c"), its output captured or streamed,
// and its end reported as an Error worded like the system's own tools.
//
// Which to use: Run for a child whose end the caller waits for (its output
// collected, streamed by line, or straight on the terminal); StartPiped when
// separate readers take stdout and stderr; Start for a program left to run on
// its own (a browser). The entry point calls EndChildrenOnInterrupt once, and
// a scratch directory that must not outlive an interrupt is held by an
// InterruptCleanup. BoundedText (capture.hpp) and isInteractiveTTY (tty.hpp)
// have doors of their own.
//
// Inside: spawn.cpp starts and reaps, pump.cpp moves input and output,
// terminal.cpp lends the terminal, signals.cpp ends children on an interrupt
// and stops them with us, contain.cpp boxes a contained command, cleanup.cpp
// removes the scratch directories on an interrupt (subprocess.hpp joins them).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnvik::proc {

enum class Stream { kStdout, kStderr };

enum class OutputMode {
  kCapture,   // collect stdout, stderr and the combined text
  kTerminal,  // the child writes straight to our standard output and error
  kLines,     // each line goes to on_line as it arrives, and is also collected
};

struct Command {
  // args[0] is the program: looked up on $PATH unless it contains a "/".
  std::vector<std::string> args{};
  // Working directory; empty means ours.
  std::string dir{};
  // "KEY=VALUE" entries added to the inherited environment; an entry whose
  // key is already set replaces it.
  std::vector<std::string> env{};
  // Inherited variables for whose name this answers true are left out of
  // the child's environment (entries of env are always set).
  std::function<bool(std::string_view name)> drop_env{};
  // Text fed to standard input, which is then closed. Without it standard
  // input is /dev/null, or ours when inherit_stdin is set (for programs the
  // user talks to, which then always stay in the terminal's process group).
  std::optional<std::string> stdin_text{};
  bool inherit_stdin = false;
  OutputMode output = OutputMode::kCapture;
  // Standard error goes into the same pipe as standard output, so `combined`
  // keeps the exact order of writing (stdout/stderr then stay empty). Without
  // it the two streams are read apart and `combined` interleaves them in the
  // order the reads arrived.
  bool merge_stderr = false;
  // For kLines: one call per line, without its "\n"; a last line without a
  // newline is delivered at the end. With keep_bytes, a longer line is
  // delivered as its first keep_bytes bytes.
  std::function<void(std::string_view line, Stream from)> on_line{};
  // Any mode but kTerminal: each piece of output as it was read (not aligned
  // to lines, at most 64 KiB), before it is collected.
  std::function<void(std::string_view data, Stream from)> on_data{};
  // Any mode but kTerminal: when not 0, each collected text (stdout_text,
  // stderr_text, combined) keeps at most this many bytes, its start and its
  // end (BoundedText, capture.hpp), so a tool that prints without end costs
  // no more memory than that. on_data still sees everything, on_line every
  // line (each cut to this size).
  size_t keep_bytes = 0;
  // For a command line that a model chose: it runs in a box the kernel
  // keeps. Its first process is the child of the box's init, pid 1 of a pid
  // namespace of its own, so once it has ended, or is killed, nothing it
  // started lives on (the kernel ends the namespace with its init). In its
  // mount namespace /proc is its own (none of our processes), /dev is a
  // minimal one of its own whose pts holds no terminal of ours, every socket
  // file of the user's session (each listed at its start outside its
  // directory, and the folders of agents, displays and multiplexers) and
  // ~/.tarnvik are covered, and the variables that lead to those sessions
  // (TMUX, SSH_AUTH_SOCK, DISPLAY, ...) are not passed on; where the kernel
  // scopes it, no abstract socket and no signal reaches outside; it holds
  // at most TARNVIK_BOX_PROCESSES (4096) processes at once, by a pids cgroup
  // or RLIMIT_NPROC; not as root, it runs in a user namespace as the user.
  // The project, the rest of HOME, the network and the toolchains are as
  // they are. It is in a session of its own: no controlling terminal
  // (opening /dev/tty fails, the terminal's signals never reach it), never
  // lent ours, standard input /dev/null unless stdin_text is given
  // (inherit_stdin does not count).
  // Where the kernel refuses the namespaces, it runs without them (a warning
  // says so once) and a sweep ends what it left: its process group, every
  // process of its session and whatever left both (which comes to us, a
  // child subreaper while it runs). Meant for captured output: under
  // kTerminal it would write to our terminal.
  bool contained = false;
};

// How long Run goes on reading after the child has ended, for output that
// something it started still holds open.
inline constexpr std::chrono::seconds kOutputGrace{2};

struct Outcome {
  std::string stdout_text;
  std::string stderr_text;
  std::string combined;
  // The exit status; -1 when the child did not start or was killed by a signal.
  int exit_code = -1;
  // Empty on exit status 0. Otherwise "exit status N" (kExitStatus, with the
  // status attached), "signal: killed" and the like, or the start failure
  // ("exec: \"x\": executable file not found in $PATH", "fork/exec ./x:
  // permission denied", "chdir /x: no such file or directory"). A child ended
  // by the context's deadline or cancellation reports "signal: killed" with
  // the context's error as cause.
  Error error;

  bool ok() const { return !error; }
};

// Runs the command to its end. When ctx ends first, the child and its process
// group are killed with SIGKILL. A child gets a process group of its own when
// its context can end (Context::CanEnd) or interrupts end children (below),
// unless it reads our terminal, or writes to it (kTerminal) under a context
// that cannot end; those stay in ours, with the terminal. A child in a group
// of its own is lent the terminal while it runs, when our group holds it and
// no other child has it: its group is the foreground one, so it can ask at
// the terminal, and afterwards the terminal is ours again with our settings.
// A Ctrl-C there reaches the child's group alone; once the child has died of
// it, the rest of its group is killed and, under EndChildrenOnInterrupt, we
// end as the interrupt would have ended us. A stop at the terminal (Ctrl-Z)
// stops us with the child. Every child gets SIGTERM when we die. Output is
// read while the child runs, so a child that writes a lot never blocks on a
// full pipe.
//
// The child's own end ends the wait: the terminal is ours again at once,
// even while something it started in its group lives on, and what it left
// holding its output gets kOutputGrace to finish; past that the run stops
// reading and that rest of its process group is killed.
Outcome Run(Context& ctx, const Command& cmd);
Outcome Run(const Command& cmd);

// A started child whose standard output and error the caller reads itself,
// each through a pipe of its own, for readers that work apart from one
// another (Run reads both on the calling thread).
class PipedChild {
 public:
  PipedChild();
  ~PipedChild();  // a child never waited for is killed and reaped
  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&&) = delete;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // The read ends of the child's standard output and error. Each belongs to
  // the caller from here on, who reads it to its end and closes it.
  int TakeStdout();
  int TakeStderr();
  // Waits for the child to end and says how, as Run does (the texts stay
  // empty). Reaping does not wait for the pipes: read them to their end first.
  Outcome Wait();

 private:
  friend Result<PipedChild> StartPiped(const Command& cmd);
  struct State;
  std::unique_ptr<State> state_;
};

// Starts the command with both output streams on pipes; stdin_text, output,
// merge_stderr, on_line and on_data are not used (standard input is /dev/null,
// or ours with inherit_stdin). Fails as Run's start does.
Result<PipedChild> StartPiped(const Command& cmd);

// Starts the program (args[0], looked up as Run does) with standard input
// from /dev/null and our standard output and error, and returns without
// waiting; a background thread reaps the child when it ends. Only the start
// can fail: "exec: ... not found in $PATH", "fork/exec ...: ...".
Result<void> Start(const std::vector<std::string>& args);

// For the entry point, once at start: from then on SIGINT, SIGTERM, SIGHUP
// and SIGQUIT kill every child Run has running (with its process group, when
// it has one of its own, and all a contained one started) and wait for it,
// then end this process by the same signal, so the shell sees the usual
// status (130, 143, 129, 131) and no child is left behind. SIGTSTP stops the
// children that are not in our process group (a box whole) and then our
// whole group, as job-control programs do; continued, they go on with us. At exit, what a contained
// command still running on another thread started is killed too. A signal that was
// ignored when the process started stays ignored. SIGXFSZ is ignored from
// then on, so a write past the file-size limit fails (EFBIG) and its writer
// cleans up instead of the process dying mid-write; children get the
// default back.
void EndChildrenOnInterrupt();

// For the entry point, once at start: no other process of the user opens our
// /proc/<pid>/fd, environ or memory, nor attaches to us (the keys we hold,
// the terminal we read), as ssh-agent keeps itself.
void KeepProcessPrivate();

// A scratch directory (or a temporary file) that an interrupt ending us
// (EndChildrenOnInterrupt) removes with all it holds, after the children are ended: the handler does
// not unwind the stack, so the owner's own clean-up never runs then. The
// directory is registered while the object lives (at most eight at once;
// past that it is not); the owner still removes it on the ordinary way out.
class InterruptCleanup {
 public:
  explicit InterruptCleanup(std::string_view dir);  // an absolute path
  // A file or directory named relative to a directory descriptor that stays
  // open while the object lives (a temporary file beside its target).
  InterruptCleanup(int dirfd, std::string_view name);
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

 private:
  int slot_ = -1;
};

// The path of an executable called name: name itself when it contains a "/",
// else the first match in $PATH. Not found: `exec: "name": executable file
// not found in $PATH` (kNotFound).
Result<std::string> LookPath(std::string_view name);

// {"sh", "-c", cmdline}: for the places that take a whole command line.
std::vector<std::string> ShellCommand(std::string_view cmdline);

}  // namespace tarnvik::proc
