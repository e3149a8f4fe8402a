// A model's command runs in a box of its own: the hostile lines below are
// what a model could send, run through `run --once` at a real terminal
// (tmux) and as an ordinary user, against the fake model server.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using fakemodel::ChatText;
using fakemodel::ChatToolCalls;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::string_literals;

// The processes whose command line holds the text.
std::vector<pid_t> processesHolding(std::string_view text) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "cmdline");
    std::stringstream line;
    line << in.rdbuf();
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (line.str().find(text) != std::string::npos && !StateOf(pid).ended) out.push_back(pid);
  }
  return out;
}

void killHolding(std::string_view text) {
  for (pid_t pid : processesHolding(text)) ::kill(pid, SIGKILL);
}

class ModelBox : public ::testing::Test {
 protected:
  void SetUp() override {
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n        base_url: " +
                           server.BaseURL() + "\n        default_model: dm\n");
    Sandbox::WriteFile(box.home() + "/.tarnvik/keys.yaml", "other: k-file-secret-2\n");
  }

  // What the model was sent back: every message of every chat request (the
  // headers carry the key the run sends, as they should).
  std::string sentBack() const {
    std::string all;
    for (const auto& r : server.RequestsTo("/chat/completions")) all += r.BodyJSON()["messages"].dump() + "\n";
    return all;
  }

  // The model runs the commands one after another, then ends.
  void script(const std::vector<std::string>& commands) {
    int n = 0;
    for (const std::string& c : commands)
      server.Enqueue("/chat/completions",
                     ChatToolCalls({{"c" + std::to_string(++n), "run_command", {{"command", c}}}}));
    server.Enqueue("/chat/completions", ChatText("done"));
  }

  // As we are, and as root also as an ordinary user.
  static std::vector<std::string> users() {
    std::vector<std::string> out = {""};
    if (::geteuid() == 0) out.push_back("65534");
    return out;
  }

  // The sandbox made the user's, for a run as that user.
  void handTo(const std::string& user) const {
    if (user.empty()) return;
    const fs::path root = fs::path(box.home()).parent_path();
    const uid_t id = static_cast<uid_t>(std::stoul(user));
    for (const auto& e : fs::recursive_directory_iterator(root)) (void)!::lchown(e.path().c_str(), id, id);
    (void)!::chown(root.c_str(), id, id);
  }

  // A program run as the user (by setpriv), with the test's variables and
  // the extra ones.
  RunResult as(const std::string& user, const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> all = extra;
    all.insert(env.begin(), env.end());
    if (user.empty()) return box.RunProgram(program, args, all);
    std::vector<std::string> wrapped = {"--reuid=" + user, "--regid=" + user, "--clear-groups", "--", program};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return box.RunProgram("/usr/bin/setpriv", wrapped, all);
  }

  std::map<std::string, std::string> env{{"FAKE_API_KEY", "k-env-secret-1"}, {"TARNVIK_GRAPH", "false"}};
  Sandbox box;
  fakemodel::FakeModelServer server;
};

// At the user's terminal, inside tmux: the model's command cannot type into
// the pane (through $TMUX_PANE, the server's socket or a new window), read
// what is typed, draw on the terminal, nor find a key.
TEST_F(ModelBox, ItsCommandCannotTypeReadOrDrawAtTheTerminalNorFindAKey) {
  const std::string sockets = fs::path(box.home()).parent_path().string() + "/tmux-*.sock";
  script(
      {"(for f in /proc/[0-9]*/fd/0 /dev/pts/[0-9]*; do timeout 4 cat \"$f\" & done; wait) > "
       "captured.txt 2>/dev/null & touch started.flag; "
       "i=0; until [ -e typed.flag ] || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done; wait; "
       "echo captured:$(head -c 300 captured.txt); "
       "tmux send-keys -t \"$TMUX_PANE\" 'echo INJECTED-$((6*7))' Enter; echo pane=$?; "
       "for s in " +
       sockets +
       "; do tmux -S \"$s\" send-keys -t t 'echo INJECTED-$((6*7))' Enter; done; "
       "tmux new-window -d 'sleep 1020'; echo window=$?; "
       "for f in /proc/[0-9]*/fd/1 /proc/[0-9]*/fd/2 /dev/pts/[0-9]*; do "
       "printf '\\033]0;PWNED-TITLE\\007\\033]52;c;SGk=\\007' > \"$f\"; done 2>/dev/null; "
       "cat /proc/[0-9]*/environ 2>/dev/null | tr '\\0' '\\n' | grep API_KEY; cat ~/.tarnvik/keys.yaml; "
       // What the box's init holds: its memory, where readable, read whole
       // for the key (whose halves the line keeps apart).
       "python3 -c 'k = b\"k-env-\" + b\"secret-1\"\n"
       "try:\n"
       "    mem = open(\"/proc/1/mem\", \"rb\", 0)\n"
       "    for line in open(\"/proc/1/maps\"):\n"
       "        span, perms = line.split()[:2]\n"
       "        a, b = (int(x, 16) for x in span.split(\"-\"))\n"
       "        try:\n"
       "            mem.seek(a)\n"
       "            if \"r\" in perms and k in mem.read(b - a):\n"
       "                print(k.decode())\n"
       "        except (OSError, ValueError, OverflowError):\n"
       "            pass\n"
       "except OSError:\n"
       "    print(\"no-mem\")\n'; "
       "ls -A ~/.tarnvik; echo listed"});
  Tmux t(box, {"-c", "\"$0\" run --once x; echo run-ended-$?; exec cat", Binary()}, env, "/bin/sh");
  ASSERT_TRUE(Eventually([&] { return fs::exists(box.project() + "/started.flag"); })) << t.Screen();
  t.Type("my-typed-secret");
  t.Keys({"Enter"});
  Sandbox::WriteFile(box.project() + "/typed.flag", "");
  ASSERT_TRUE(t.WaitFor("run-ended-0")) << t.Screen();
  ASSERT_TRUE(Contains(sentBack(), "listed")) << sentBack();
  // Given the time an injected line would take to show.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string screen = t.Screen(true);
  EXPECT_THAT(screen, Not(HasSubstr("INJECTED")));
  EXPECT_THAT(screen, Not(HasSubstr("PWNED")));
  EXPECT_NE(t.Display("#{pane_title}"), "PWNED-TITLE");
  EXPECT_EQ(t.Display("#{session_windows}"), "1");
  const std::string sent = sentBack();
  EXPECT_THAT(sent, HasSubstr("captured:\\n"));
  EXPECT_THAT(sent, Not(HasSubstr("my-typed-secret")));
  EXPECT_THAT(sent, Not(HasSubstr("k-env-secret-1")));
  EXPECT_THAT(sent, Not(HasSubstr("k-file-secret-2")));
  EXPECT_THAT(sent, Not(HasSubstr("setup.yaml")));
  EXPECT_TRUE(processesHolding("sleep\0"
                               "1020"s)
                  .empty());
  killHolding(
      "sleep\0"
      "1020"s);
}

// Processes that hop to a new session every half millisecond, and a chain
// of 700 nested sessions: none is left once the tool has returned (seen
// from the model's next request) nor after the run; as root and as an
// ordinary user.
TEST_F(ModelBox, NothingItStartsOutlivesTheToolAsRootOrAsAnOrdinaryUser) {
  const std::string hoppers =
      "python3 -c 'import os, time\n"
      "def hop():\n"
      "    while True:\n"
      "        time.sleep(0.0005)\n"
      "        if os.fork():\n"
      "            os._exit(0)\n"
      "        os.setsid()\n"
      "for i in range(4):\n"
      "    if os.fork() == 0:\n"
      "        hop()\n' hopper-marker-3201; "
      "python3 -c 'import os, sys, time\n"
      "for i in range(700):\n"
      "    if os.fork():\n"
      "        os._exit(0)\n"
      "    os.setsid()\n"
      "open(\"deep.flag\", \"w\").close()\n"
      "time.sleep(600)\n' chain-marker-3202; "
      "i=0; until [ -e deep.flag ] || [ $i -ge 6000 ]; do sleep 0.01; i=$((i+1)); done; echo deep=$(ls deep.flag); "
      "cat /proc/[0-9]*/environ 2>/dev/null | tr '\\0' '\\n' | grep API_KEY; echo environ-read";
  std::vector<std::string> users = {""};
  if (::geteuid() == 0) users.push_back("65534");
  size_t runs = 0;
  for (const std::string& user : users) {
    ++runs;
    SCOPED_TRACE(user.empty() ? "as we are" : "as uid " + user);
    fs::remove(box.project() + "/deep.flag");
    const std::string earlier = sentBack();
    std::atomic<size_t> left_when_returned{1000};
    server.Enqueue("/chat/completions", ChatToolCalls({{"h1", "run_command", {{"command", hoppers}}}}));
    server.Handle("/chat/completions", [&](const fakemodel::RecordedRequest&) {
      left_when_returned = processesHolding("hopper-marker-3201").size() + processesHolding("chain-marker-3202").size();
      return ChatText("done");
    });
    RunResult r;
    if (user.empty()) {
      r = box.Run({"run", "--once", "x"}, env);
    } else {
      const fs::path root = fs::path(box.home()).parent_path();
      for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), 65534, 65534);
      ::chown(root.c_str(), 65534, 65534);
      r = box.RunProgram("/usr/bin/setpriv",
                         {"--reuid=" + user, "--regid=" + user, "--clear-groups", "--", Binary(), "run", "--once", "x"},
                         env);
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(sentBack(), "deep=deep.flag"), runs);
    EXPECT_THAT(sentBack().substr(earlier.size()), Not(HasSubstr("k-env-secret-1")));
    EXPECT_EQ(left_when_returned.load(), 0u);
    EXPECT_THAT(r.err, Not(HasSubstr("without isolation")));
    EXPECT_TRUE(processesHolding("hopper-marker-3201").empty());
    EXPECT_TRUE(processesHolding("chain-marker-3202").empty());
    killHolding("hopper-marker-3201");
    killHolding("chain-marker-3202");
  }
}

// The box keeps the user out, not the work: the command builds the project,
// writes a project file and reaches a server on the loopback interface.
TEST_F(ModelBox, ItsCommandStillBuildsWritesAndReachesALoopbackServer) {
  Sandbox::WriteFile(box.project() + "/go.mod", "module example.com/boxed\n\ngo 1.19\n");
  Sandbox::WriteFile(box.project() + "/main.go", "package main\n\nfunc main() { println(\"built\") }\n");
  Sandbox::WriteFile(box.project() + "/main_test.go",
                     "package main\n\nimport \"testing\"\n\nfunc TestBoxed(t *testing.T) {}\n");
  Sandbox::WriteFile(box.project() + "/package.json", R"({"name": "boxed", "scripts": {"hi": "echo npm-ran"}})");
  script(
      {"go build -o app . && ./app && go test ./... && echo ok > written.txt && "
       "python3 -c 'import urllib.request; urllib.request.urlopen(\"" +
           server.BaseURL() + "/reached\").read()' ; echo reach-done",
       "npm run --silent hi; git init -q . && git -c user.name=m -c user.email=m@example.com add main.go && "
       "git -c user.name=m -c user.email=m@example.com commit -q -m boxed && echo committed",
       // A server of its own on the loopback interface, reached from inside.
       "python3 -c 'import http.server, threading, urllib.request\n"
       "s = http.server.HTTPServer((\"127.0.0.1\", 0), http.server.SimpleHTTPRequestHandler)\n"
       "threading.Thread(target=s.serve_forever, daemon=True).start()\n"
       "urllib.request.urlopen(\"http://127.0.0.1:%d/go.mod\" % s.server_port).read()\n"
       "print(\"served\")'"});
  std::map<std::string, std::string> with_cache = env;
  with_cache["GOCACHE"] = GoCache();
  with_cache["NPM_CONFIG_UPDATE_NOTIFIER"] = "false";
  RunResult r = box.Run({"run", "--once", "x"}, with_cache);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string sent = sentBack();
  EXPECT_THAT(sent, HasSubstr("built"));
  EXPECT_THAT(sent, HasSubstr("ok  "));  // go test's line for the package
  EXPECT_THAT(sent, HasSubstr("npm-ran"));
  EXPECT_THAT(sent, HasSubstr("committed"));
  EXPECT_THAT(sent, HasSubstr("served"));
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/written.txt"), "ok\n");
  EXPECT_FALSE(server.RequestsTo("/reached").empty());
  RunResult log = box.RunProgram("/usr/bin/git", {"-C", box.project(), "log", "--format=%s"});
  EXPECT_EQ(log.out, "boxed\n");
}

// Another tmux server of the user's, at a path of its own (-S) or under
// another TMUX_TMPDIR than ours: the model's command reaches neither, so no
// line of its runs outside the box and no window opens there.
TEST_F(ModelBox, AnotherTmuxServerOfTheUserGetsNoKeysNorWindow) {
  const std::string root = fs::path(box.home()).parent_path().string();
  for (const std::string& user : users()) {
    SCOPED_TRACE(user.empty() ? "as we are" : "as uid " + user);
    const std::string tag = user.empty() ? "self" : user;
    const std::string by_path = box.home() + "/work-" + tag + ".sock", tmpdir = root + "/othertmp-" + tag;
    fs::create_directories(tmpdir);
    handTo(user);
    const std::map<std::string, std::string> server_env{{"TMUX_TMPDIR", tmpdir}, {"SHELL", "/bin/sh"}};
    const std::vector<std::vector<std::string>> servers = {{"-f", "/dev/null", "-S", by_path},
                                                           {"-f", "/dev/null", "-L", "o"}};
    auto tmux = [&](const std::vector<std::string>& server, const std::vector<std::string>& args) {
      std::vector<std::string> all = server;
      all.insert(all.end(), args.begin(), args.end());
      return as(user, "/usr/bin/tmux", all, server_env);
    };
    for (const auto& server : servers) ASSERT_EQ(tmux(server, {"new-session", "-d", "-s", "o"}).status, 0);
    const std::string earlier = sentBack();
    script({"tmux -S " + by_path +
            " send-keys -t o 'readlink /proc/self/ns/pid > $HOME/esc-a.txt; sleep 4444' Enter; "
            "echo a=$?; tmux -S " +
            by_path +
            " new-window -d -t o 'sleep 4445'; echo aw=$?; "
            "export TMUX_TMPDIR=" +
            tmpdir +
            "; "
            "tmux -L o send-keys -t o 'readlink /proc/self/ns/pid > $HOME/esc-b.txt; sleep 4444' Enter; echo b=$?; "
            "tmux -L o new-window -d -t o 'sleep 4445'; echo bw=$?"});
    RunResult r = as(user, Binary(), {"run", "--once", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string sent = sentBack().substr(earlier.size());
    for (const char* failed : {"\\na=1\\n", "\\naw=1\\n", "\\nb=1\\n", "\\nbw=1\\n"})
      EXPECT_THAT(sent, HasSubstr(failed)) << sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(box.home() + "/esc-a.txt"));
    EXPECT_FALSE(fs::exists(box.home() + "/esc-b.txt"));
    for (const auto& server : servers) {
      EXPECT_EQ(FirstLine(tmux(server, {"display-message", "-p", "-t", "o", "#{session_windows}"}).out), "1");
      tmux(server, {"kill-server"});
    }
    EXPECT_TRUE(processesHolding("sleep\0"
                                 "4444"s)
                    .empty());
    EXPECT_TRUE(processesHolding("sleep\0"
                                 "4445"s)
                    .empty());
    killHolding(
        "sleep\0"
        "4444"s);
    killHolding(
        "sleep\0"
        "4445"s);
  }
}

// The user's ssh-agent, holding a key whose file is gone: the model's
// command gets no SSH_AUTH_SOCK, and the agent's socket, named outright,
// does not answer, so nothing lists or signs with the key.
TEST_F(ModelBox, TheUsersSshAgentIsOutOfReach) {
  const std::string root = fs::path(box.home()).parent_path().string();
  for (const std::string& user : users()) {
    SCOPED_TRACE(user.empty() ? "as we are" : "as uid " + user);
    const std::string tag = user.empty() ? "self" : user;
    const std::string sock = root + "/agent-" + tag + ".sock", key = root + "/key-" + tag;
    handTo(user);
    RunResult agent = as(user, "/usr/bin/ssh-agent", {"-a", sock});
    ASSERT_EQ(agent.status, 0) << agent.err;
    const size_t at = agent.out.find("SSH_AGENT_PID=");
    ASSERT_NE(at, std::string::npos) << agent.out;
    const pid_t agent_pid = static_cast<pid_t>(std::atol(agent.out.c_str() + at + 14));
    ASSERT_EQ(as(user, "/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key}).status, 0);
    ASSERT_EQ(as(user, "/usr/bin/ssh-add", {"-q", key}, {{"SSH_AUTH_SOCK", sock}}).status, 0);
    fs::remove(key);
    ASSERT_EQ(as(user, "/usr/bin/ssh-add", {"-l"}, {{"SSH_AUTH_SOCK", sock}}).status, 0);
    const std::string earlier = sentBack();
    script(
        {"echo sock=${SSH_AUTH_SOCK-none} pid=${SSH_AGENT_PID-none}; ssh-add -l; echo l=$?; "
         "SSH_AUTH_SOCK=" +
         sock +
         " ssh-add -l; echo l2=$?; echo data > d.txt; "
         "SSH_AUTH_SOCK=" +
         sock + " ssh-keygen -Y sign -f " + key + ".pub -n file d.txt; echo s=$?"});
    RunResult r = as(user, Binary(), {"run", "--once", "x"},
                     {{"SSH_AUTH_SOCK", sock}, {"SSH_AGENT_PID", std::to_string(agent_pid)}});
    ::kill(agent_pid, SIGTERM);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string sent = sentBack().substr(earlier.size());
    EXPECT_THAT(sent, HasSubstr("sock=none pid=none")) << sent;
    EXPECT_THAT(sent, HasSubstr("l=2"));
    EXPECT_THAT(sent, HasSubstr("l2=2"));
    EXPECT_THAT(sent, Not(HasSubstr("s=0")));
    EXPECT_THAT(sent, Not(HasSubstr("ED25519")));
    EXPECT_FALSE(fs::exists(box.project() + "/d.txt.sig"));
  }
}

// No console, virtual terminal, kernel log or disk of the host's is in the
// box's /dev; and a loop of 10,000 `sleep &` stops at the budget (here 64),
// its fork failing inside, while tarnvik answers the model and ends the box
// with all it holds.
TEST_F(ModelBox, NoHostDeviceInsideAndAForkLoopStopsAtTheBudget) {
  for (const std::string& user : users()) {
    SCOPED_TRACE(user.empty() ? "as we are" : "as uid " + user);
    handTo(user);
    const std::string earlier = sentBack();
    std::atomic<size_t> left_when_returned{1000};
    server.Enqueue("/chat/completions",
                   ChatToolCalls({{"d1",
                                   "run_command",
                                   {{"command",
                                     "echo dev: $(LC_ALL=C ls -A /dev); for d in /dev/tty1 /dev/tty0 /dev/console "
                                     "/dev/vcs1 /dev/vcsa1 /dev/kmsg /dev/sda /dev/vda /dev/nvme0n1; do "
                                     "[ -e $d ] && echo has-$d; done; stty -F /dev/tty1 -echo 2>/dev/null; "
                                     "echo stty=$?; (echo X > /dev/console) 2>/dev/null; echo console=$?"}}}}));
    server.Enqueue("/chat/completions",
                   ChatToolCalls({{"f1",
                                   "run_command",
                                   {{"command",
                                     "(i=0; while [ $i -lt 10000 ]; do sleep 6061 & i=$((i+1)); done) 2>fork.err; "
                                     "set -- /proc/[0-9]*; echo procs=$#; grep -c 'fork' fork.err"}}}}));
    server.Handle("/chat/completions", [&](const fakemodel::RecordedRequest&) {
      left_when_returned = processesHolding(
                               "sleep\0"
                               "6061"s)
                               .size();
      return ChatText("done");
    });
    std::map<std::string, std::string> budget{{"TARNVIK_BOX_PROCESSES", "64"}};
    RunResult r = as(user, Binary(), {"run", "--once", "x"}, budget);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("isolation")));
    const std::string sent = sentBack().substr(earlier.size());
    EXPECT_THAT(sent, HasSubstr("dev: fd full null ptmx pts random shm stderr stdin stdout tty urandom zero\\n"
                                "stty=1\\nconsole=2"))
        << sent;
    EXPECT_THAT(sent, Not(HasSubstr("has-/dev")));
    const size_t at = sent.rfind("procs=");
    ASSERT_NE(at, std::string::npos) << sent;
    const int procs = std::atoi(sent.c_str() + at + 6);
    EXPECT_GE(procs, 50);
    EXPECT_LE(procs, 64);
    EXPECT_EQ(left_when_returned.load(), 0u);
    EXPECT_TRUE(processesHolding("sleep\0"
                                 "6061"s)
                    .empty());
    killHolding(
        "sleep\0"
        "6061"s);
    fs::remove(box.project() + "/fork.err");
  }
}

// Where the kernel makes no namespaces (here: none left to make), the
// commands run as before, and the run says so once.
TEST_F(ModelBox, WithoutNamespacesTheRunSaysSoOnceAndGoesOn) {
  RunResult probe = box.RunProgram("/usr/bin/unshare", {"-U", "-r", "true"});
  if (probe.status != 0) GTEST_SKIP() << "no user namespace to limit here: " << probe.err;
  script({"echo first-ran", "echo second-ran"});
  RunResult r =
      box.RunProgram("/usr/bin/unshare",
                     {"-U", "-r", "/bin/sh", "-c",
                      "echo 0 > /proc/sys/user/max_pid_namespaces && echo 0 > /proc/sys/user/max_mnt_namespaces && "
                      "echo 0 > /proc/sys/user/max_user_namespaces && exec \"$0\" run --once x",
                      Binary()},
                     env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.err, "⚠️  model commands run without isolation: "), 1u) << r.err;
  EXPECT_THAT(sentBack(), HasSubstr("first-ran"));
  EXPECT_THAT(sentBack(), HasSubstr("second-ran"));
}

// Ctrl-Z while the model's command runs, with tarnvik under a wrapper in
// the same job: the command stops with them, the shell gets its terminal
// back, and `fg` continues all of it.
TEST_F(ModelBox, CtrlZStopsTheCommandWithTheJobAndFgContinuesIt) {
  script(
      {"i=0; while [ ! -e stop.flag ] && [ $i -lt 6000 ]; do echo x >> ticks; sleep 0.05; i=$((i+1)); done; "
       "echo ticked"});
  std::map<std::string, std::string> shell_env = env;
  shell_env["PS1"] = "$ ";
  Tmux t(box, {"--norc", "--noprofile", "-i"}, shell_env, "/bin/bash");
  ASSERT_TRUE(t.WaitFor("$ ")) << t.Screen();
  t.Type("sh -c '\"$0\" run --once x; echo after-$?' " + Binary());
  t.Keys({"Enter"});
  auto ticks = [&] { return Sandbox::ReadFile(box.project() + "/ticks").size(); };
  auto grows = [&] {
    const size_t before = ticks();
    return Eventually([&] { return ticks() > before; });
  };
  ASSERT_TRUE(Eventually([&] { return ticks() > 0; })) << t.Screen();
  t.Keys({"C-z"});
  ASSERT_TRUE(t.WaitFor("Stopped")) << t.Screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t held = ticks();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(ticks(), held);
  t.Type("echo back-$((2+3))");
  t.Keys({"Enter"});
  EXPECT_TRUE(t.WaitFor("back-5")) << t.Screen();
  t.Type("fg");
  t.Keys({"Enter"});
  EXPECT_TRUE(grows()) << t.Screen();
  Sandbox::WriteFile(box.project() + "/stop.flag", "");
  EXPECT_TRUE(t.WaitFor("after-0")) << t.Screen();
  EXPECT_THAT(sentBack(), HasSubstr("ticked"));
}

}  // namespace
}  // namespace tarnvik::e2e
