/*
 * Runs programs for the end-to-end tests and supplies the helpers they share. A Sandbox owns a
 * temporary root holding home and project directories. StartProgram forks the program into the
 * project directory with a rewritten environment and three pipes, and hands back a Running that
 * owns the child's pid and the parent's pipe ends. Running::Wait feeds standard input, drains both
 * outputs with poll and reaps the child; Run and RunProgram are StartProgram followed at once by
 * Wait. Tmux runs every tmux client command through RunProgram against a private socket and
 * config, and it keeps a reference to its Sandbox, so the Sandbox must outlive it.
 */
#include "tests/e2e/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "internal/base/timefmt.hpp"

// The process environment, walked entry by entry when building the child's environment.
extern char** environ;

namespace tarnvik::e2e {
namespace fs = std::filesystem;

const std::string& Binary() {
  // Read once per process. If the variable is unset or empty, the lambda throws, the static is
  // left uninitialised and the next call tries again.
  static const std::string path = [] {
    const char* bin = std::getenv("TARNVIK_BIN");
    if (!bin || !*bin) throw std::runtime_error("TARNVIK_BIN is not set");
    return std::string(bin);
  }();
  return path;
}

Sandbox::Sandbox() {
  std::string tmpl = (fs::temp_directory_path() / "tarnvik-e2e-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer; the
  // directory it makes is new and unique.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  home_ = root_ + "/home";
  project_ = root_ + "/project";
  fs::create_directories(home_);
  fs::create_directories(project_);
}

Sandbox::~Sandbox() {
  // The error_code overload keeps the destructor from throwing; anything it cannot remove, such as
  // a directory left with mode 0, stays behind without a report.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

RunResult Sandbox::Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       std::string_view stdin_text) const {
  return RunProgram(Binary(), args, env, stdin_text);
}

RunResult Sandbox::RunProgram(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, std::string_view stdin_text) const {
  return StartProgram(program, args, env, stdin_text).Wait();
}

Running Sandbox::Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       std::string_view stdin_text) const {
  return StartProgram(Binary(), args, env, stdin_text);
}

Running Sandbox::StartProgram(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, std::string_view stdin_text) const {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    // Every TARNVIK_ variable is dropped, TARNVIK_BIN included, so the parent's settings never
    // reach the child.
    if (kv.starts_with("HOME=") || kv.starts_with("TARNVIK_")) continue;
    const std::string key(kv.substr(0, kv.find('=')));
    // A key the caller sets is left out here and added below, so it appears once. With GOCACHE=/y
    // inherited and {"GOCACHE", "/x"} passed, the child sees only GOCACHE=/x.
    if (env.count(key)) continue;
    envStrings.emplace_back(kv);
  }
  envStrings.push_back("HOME=" + home_);
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);

  // argv and envp are built before fork, so the child makes only system calls between fork and
  // exec; the pointers stay valid because the strings live on in the child's copy of memory.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // O_CLOEXEC keeps stray pipe ends out of the exec'd program; dup2 below clears the flag on
  // descriptors 0, 1 and 2 only.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // 126 for a failed chdir and 127 for a failed exec, which Wait reports as ordinary exit
    // statuses.
    if (chdir(project_.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // Closing the child's ends here lets read see end of file once the child, and anything it passed
  // them to, has closed its copies.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The text is copied, because the caller's string_view need not outlive this call.
  return Running(pid, in[1], out[0], err[0], std::string(stdin_text));
}

Running::Running(int pid, int in_fd, int out_fd, int err_fd, std::string stdin_text)
    : pid_(pid), in_(in_fd), out_(out_fd), err_(err_fd), stdin_text_(std::move(stdin_text)) {}

// The moved-from object gets -1 everywhere, so its destructor sees pid_ <= 0 and does nothing.
Running::Running(Running&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      stdin_text_(std::move(other.stdin_text_)) {}

// A test that never waited (a failed assertion) must not leave tarnvik behind.
Running::~Running() {
  if (pid_ > 0) {
    // SIGKILL first, so the Wait that follows cannot block on a program still running; Wait then
    // closes the pipes and reaps it.
    kill(pid_, SIGKILL);
    Wait();
  }
}

void Running::Signal(int sig) const { kill(pid_, sig); }

RunResult Running::Wait() {
  // With SIGPIPE ignored, writing to a child that has closed its input returns an error, and the
  // loop closes in_ instead of the test process dying. The setting lasts for the whole process.
  signal(SIGPIPE, SIG_IGN);
  RunResult result;
  size_t written = 0;
  // With nothing to feed, input is closed at once, so a program reading it sees end of file right
  // away.
  if (stdin_text_.empty() && in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  // The poll set is rebuilt on each pass from whichever descriptors are still open; the loop ends
  // when all three are closed.
  while (out_ >= 0 || err_ >= 0 || in_ >= 0) {
    std::vector<pollfd> fds;
    if (in_ >= 0) fds.push_back({in_, POLLOUT, 0});
    if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
    if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      // An interrupted poll is retried; any other error gives up on the pipes and goes straight to
      // reaping.
      if (errno == EINTR) continue;
      break;
    }
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_) {
        // Partial writes advance written. A hang-up on in_ also lands here, where the write fails
        // and the descriptor is closed.
        ssize_t n = write(in_, stdin_text_.data() + written, stdin_text_.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written == stdin_text_.size()) {
          close(in_);
          in_ = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t n = read(p.fd, buf, sizeof buf);
      // The sink is chosen before the descriptor is set to -1 below, so end of file on one pipe is
      // never mistaken for the other.
      std::string& sink = p.fd == out_ ? result.out : result.err;
      if (n > 0) {
        sink.append(buf, static_cast<size_t>(n));
      } else {
        // Zero bytes (end of file) or an error closes that pipe for good.
        close(p.fd);
        (p.fd == out_ ? out_ : err_) = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  pid_ = -1;
  // A program killed by a signal reports 128 plus the signal number: SIGKILL, 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> Sandbox::Tree(const std::string& dir) {
  std::vector<std::string> out;
  // Named as listed, without asking the file system again: a program may
  // be renaming its temporary file while the test looks.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Each path is taken from the entry as listed and made relative to dir, and the sort below
    // makes two listings comparable. A missing dir throws.
    out.push_back(entry.path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Sandbox::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened inserts nothing, so it reads as an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void Sandbox::WriteFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream truncates any existing file and is flushed and closed at the end of the
  // statement.
  std::ofstream(path, std::ios::binary) << data;
}

size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  // Matches are counted without overlap, since the search resumes past each one: Count("aaaa",
  // "aa") is 2. An empty needle counts 0.
  for (size_t at = text.find(needle); !needle.empty() && at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// With no newline, find gives npos and the whole text is returned.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

ProcessState StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  ProcessState state;
  // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
  // last ')'. An unreadable entry keeps the defaults, which say the process has ended.
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return state;
  // The +2 skips the ')' and the space after it, so the fields start at the one-letter state.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string run;
  pid_t parent = 0, session = 0, tty = 0;
  // The fields are, in order, the state, parent, process group, session, terminal and the
  // terminal's foreground group; only three are kept.
  fields >> run >> parent >> state.group >> session >> tty >> state.foreground;
  state.ended = run == "Z";
  if (state.ended) state.group = state.foreground = 0;
  return state;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The condition is checked before the deadline, so it runs at least once even with a zero bound;
  // checks come every 20 ms.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  // The mask keeps only the permission bits, dropping the file type and the setuid, setgid and
  // sticky bits; stat follows symbolic links.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string Today() { return base::LocalDate(std::chrono::system_clock::now()); }

const std::string& GoCache() {
  static const std::string* dir = [] {
    // The suite's own cache (ctest sets it): the standard library and the
    // test packages compile once for all the tests, and no verdict depends on
    // what the cache holds.
    if (const char* shared = std::getenv("GOCACHE"); shared && *shared) return new std::string(shared);
    std::string t = (fs::temp_directory_path() / "tarnvik-e2e-gocache-XXXXXX").string();
    // The string is never freed, so it stays valid when the atexit handler below runs.
    auto* made = new std::string(::mkdtemp(t.data()));
    std::atexit([] {
      std::error_code ec;
      // The owner is first given full permissions on each entry, so that remove_all can delete
      // entries left without write permission.
      for (const auto& e : fs::recursive_directory_iterator(GoCache(), ec))
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
      fs::remove_all(GoCache(), ec);
    });
    return made;
  }();
  return *dir;
}

namespace {

const std::string& tmuxProgram() {
  static const std::string path = [] {
    // The first executable tmux in these three directories wins; if none is found the lambda
    // throws, and a later call looks again.
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
      std::string p = std::string(dir) + "/tmux";
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    throw std::runtime_error("tmux is not installed");
  }();
  return path;
}

}  // namespace

Tmux::Tmux(const Sandbox& box, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
           const std::string& program)
    : box_(box) {
  // The sandbox root, beside home and project, so the socket, config and status files never show
  // up in a Tree of the project.
  const fs::path root = fs::path(box.home()).parent_path();
  // Each terminal has its own server, so two can run side by side in one
  // sandbox.
  static std::atomic<int> made{0};
  // The counter is shared by every Tmux in the process, so names never repeat even across
  // sandboxes.
  const std::string name = "tmux-" + std::to_string(++made);
  socket_ = (root / (name + ".sock")).string();
  config_ = (root / (name + ".conf")).string();
  // A pane stays after its program ends, so its exit status can be read.
  Sandbox::WriteFile(config_, "set -g remain-on-exit on\nset -g history-limit 5000\nset -g status off\n");
  std::vector<std::string> cmd = {"new-session", "-d", "-s", "t", "-x", "120", "-y", "40", "-c", box.project()};
  // The server keeps the environment it started with; the session gets the
  // sandbox's own on top.
  cmd.insert(cmd.end(), {"-e", "HOME=" + box.home()});
  for (const auto& [k, v] : env) cmd.insert(cmd.end(), {"-e", k + "=" + v});
  // The exit status goes to a file: tmux 3.3 does not always know the status
  // of a pane's program (it may see the terminal close first and never
  // report the status), a shell that waits for the program always does.
  status_ = (root / (name + ".status")).string();
  std::error_code ec;
  // ExitStatus takes the file's mere existence to mean the program has ended, so a leftover file
  // must go before the session starts.
  fs::remove(status_, ec);  // an earlier session's
  cmd.insert(cmd.end(),
             {"--", "/bin/sh", "-c",
              "\"$@\"; s=$?; echo $s > " + status_ + ".tmp; mv " + status_ + ".tmp " + status_ + "; exit $s", "sh"});
  cmd.push_back(program);
  cmd.insert(cmd.end(), args.begin(), args.end());
  RunResult r = tmux(cmd);
  if (r.status != 0) throw std::runtime_error("tmux new-session failed: " + r.err);
}

// The result is ignored, so a server that already exited does not fail the test.
Tmux::~Tmux() { (void)tmux({"kill-server"}); }

RunResult Tmux::tmux(const std::vector<std::string>& args) const {
  // Every client call names the same socket; the config is read only by the server that
  // new-session starts.
  std::vector<std::string> all = {"-S", socket_, "-f", config_};
  all.insert(all.end(), args.begin(), args.end());
  return box_.RunProgram(tmuxProgram(), all, {{"TERM", "xterm-256color"}});
}

// With -l, words such as "Enter" are typed as literal text rather than taken as key names.
void Tmux::Type(std::string_view text) const { (void)tmux({"send-keys", "-t", "t", "-l", std::string(text)}); }

void Tmux::Keys(const std::vector<std::string>& keys) const {
  std::vector<std::string> cmd = {"send-keys", "-t", "t"};
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  (void)tmux(cmd);
}

std::string Tmux::Screen(bool escapes) const {
  // -S - starts the capture at the beginning of the history, -J joins wrapped lines and -p prints
  // to standard output.
  std::vector<std::string> cmd = {"capture-pane", "-p", "-J", "-S", "-", "-t", "t"};
  if (escapes) cmd.push_back("-e");
  return tmux(cmd).out;
}

bool Tmux::WaitFor(std::string_view text, std::chrono::milliseconds bound) const {
  return WaitForCount(text, 1, bound);
}

bool Tmux::WaitForCount(std::string_view text, size_t n, std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The whole scrollback is recaptured every 50 ms, so earlier occurrences of the text still
    // count toward n.
    if (Count(Screen(), text) >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string Tmux::Display(std::string_view format) const {
  std::string out = tmux({"display-message", "-p", "-t", "t", std::string(format)}).out;
  // Only one trailing newline is removed.
  if (out.ends_with("\n")) out.pop_back();
  return out;
}

std::optional<int> Tmux::ExitStatus(std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The file's content is the shell's $s, so atoi reads the program's own exit status.
    if (fs::exists(status_)) return std::atoi(Sandbox::ReadFile(status_).c_str());
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tarnvik::e2e
