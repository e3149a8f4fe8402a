// `tarnvik test e2e` end to end: the profile resolution on its own, then real
// `go test` runs of a small module's suite, and the live progress line as a
// person sees it in tmux.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/proc/proc.hpp"
#include "tests/e2e/harness.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRunnerSetup =
    "defaults:\n"
    "    backend: fake\n"
    "backend:\n"
    "    fake:\n"
    "        type: openai\n"
    "        base_url: http://127.0.0.1:9\n"
    "        default_model: m\n"
    "        profiles:\n"
    "            local:\n"
    "                agent_models:\n"
    "                    query: q-model\n"
    "                    editor: e-model\n";

const std::string kBar = [] {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "━";
  return s;
}();

// The output as the lines went out: every redraw of the progress line and
// the blank that clears it are dropped. A tick of the clock may fall between
// any two lines of a slow test run.
std::string WithoutProgress(const std::string& out) {
  static const std::regex kRedraw("(\\r [^\\r\\n]*)+\\r {120}\\r");
  return std::regex_replace(out, kRedraw, "");
}

// One Go build cache for the whole test program: a cold cache costs seconds
// per run. Go marks it read-only, so it is made removable before it goes.
// The path is kept in a string that is never destroyed: the clean-up runs
// at exit, after static objects made later than its registration are gone.
class E2ECommand : public ::testing::Test {
 protected:
  void SetUp() override { Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml", kRunnerSetup); }

  std::map<std::string, std::string> goEnv() const {
    return {{"GOCACHE", GoCache()},  {"GOPATH", box.home() + "/gopath"}, {"GOPROXY", "off"},
            {"GOFLAGS", "-mod=mod"}, {"GOTOOLCHAIN", "local"},           {"TARNVIK_NO_NOTIFY", "1"}};
  }
  // A module whose suite in tests/e2e/run is the one test file given.
  void writeSuite(const std::string& body) const {
    Sandbox::WriteFile(box.project() + "/go.mod", "module example.com/suite\n\ngo 1.19\n");
    Sandbox::WriteFile(box.project() + "/tests/e2e/run/x_test.go", "//go:build e2e\n\npackage run\n\n" + body);
  }

  Sandbox box;
};

TEST_F(E2ECommand, ProfileResolutionFailuresEndBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string setup, want;
  };
  const std::string noProfile =
      "Error: no E2E profile configured\n\nRun with --interactive to select a profile:\n"
      "  tarnvik test e2e --interactive\n\nOr specify profile directly:\n  tarnvik test e2e --profile local\n";
  for (const Case& c : {
           Case{{"test", "e2e"}, kRunnerSetup, noProfile},
           Case{{"test", "e2e", "--profile", "nope"},
                kRunnerSetup,
                "Error: profile 'nope' not found for backend 'fake'\n\nAvailable profiles: [local]\n"},
           Case{{"test", "e2e", "-b", "other", "-p", "local"},
                kRunnerSetup,
                "Error: profile 'local' not found for backend 'other'\n\nAvailable profiles: []\n"},
           Case{{"test", "e2e", "chat", "-p", "local"},
                kRunnerSetup,
                "Error: test directory not found: tests/e2e/chat\n\nAvailable categories: run, chat, tdd, "
                "integration\n"},
           Case{{"test", "e2e"},
                kRunnerSetup + "e2e:\n    default_profile: local\n",
                "Error: test directory not found: tests/e2e\n\nAvailable categories: run, chat, tdd, integration\n"},
       }) {
    SCOPED_TRACE(c.args.back());
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml", c.setup);
    RunResult r = box.Run(c.args, goEnv());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.want + "Usage:")) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("Running")));
  }
  // No setup at all.
  fs::remove(box.home() + "/.tarnvik/setup.yaml");
  RunResult none = box.Run({"test", "e2e", "-p", "local"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("Error: failed to load config: "));
}

TEST_F(E2ECommand, InteractiveChoiceIsSavedAsTheDefault) {
  RunResult r = box.Run({"test", "e2e", "-i"}, goEnv(), "1\ny\n");
  EXPECT_EQ(r.out,
            "\n Tarnvik E2E Tests\n\nAvailable profiles for 'fake':\n  1. local\n\n? Select profile [1]: "
            "\n? Set as default E2E profile? (y/N): [OK] Saved 'local' as default E2E profile\n"
            " Tarnvik E2E Tests\n" +
                kBar +
                "\nBackend:  fake\nProfile:  local\nCategory: all\nTimeout:  180s per test\n\n"
                "Agent Models:\n  Query:    q-model\n  Editor:   e-model\n\n");
  // Everything resolved; only the missing suite ends it.
  EXPECT_THAT(r.err, HasSubstr("test directory not found: tests/e2e\n"));
  const std::string saved = Sandbox::ReadFile(box.home() + "/.tarnvik/setup.yaml");
  EXPECT_THAT(saved, HasSubstr("e2e:\n    default_profile: local\n"));
  EXPECT_THAT(saved, HasSubstr("                    query: q-model\n                    editor: e-model\n"));

  // With a default profile in place, --interactive asks nothing.
  RunResult again = box.Run({"test", "e2e", "-i"}, goEnv(), "2\n");
  EXPECT_THAT(again.out, Not(HasSubstr("Select profile")));
  EXPECT_THAT(again.out, HasSubstr("Profile:  local\n"));
}

TEST_F(E2ECommand, InteractiveAnswers) {
  struct Case {
    std::string input;
    bool selected, saved;
  };
  for (const Case& c :
       {Case{"", true, false}, Case{"\nn\n", true, false}, Case{"1\nY\n", true, true}, Case{"1\nyes\n", true, false},
        Case{"0\n", false, false}, Case{"2\n", false, false}, Case{"x\n", false, false}}) {
    SCOPED_TRACE(c.input);
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml", kRunnerSetup);
    RunResult r = box.Run({"test", "e2e", "-i", "run"}, goEnv(), c.input);
    EXPECT_EQ(r.status, 1);
    if (c.selected) {
      EXPECT_THAT(r.out, HasSubstr("Profile:  local\n"));
      EXPECT_THAT(r.err, HasSubstr("test directory not found: tests/e2e/run"));
    } else {
      EXPECT_TRUE(r.err.starts_with("Error: invalid selection\nUsage:")) << r.err;
      EXPECT_THAT(r.out, Not(HasSubstr("Set as default")));
    }
    EXPECT_EQ(Sandbox::ReadFile(box.home() + "/.tarnvik/setup.yaml").find("e2e:") != std::string::npos, c.saved);
  }
}

TEST_F(E2ECommand, AFailedSaveWarnsAndTheRunGoesOn) {
  // No file may grow past 0 bytes, so writing the setup fails; reading it works.
  RunResult r = box.RunProgram("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" test e2e -i", Binary()},
                               goEnv(), "1\ny\n");
  EXPECT_THAT(r.err, HasSubstr("Warning: Could not save default profile: write "));
  EXPECT_THAT(r.out, Not(HasSubstr("[OK] Saved")));
  EXPECT_THAT(r.out, HasSubstr("Profile:  local\n"));
  EXPECT_THAT(r.err, HasSubstr("test directory not found: tests/e2e\n"));
  EXPECT_EQ(Sandbox::ReadFile(box.home() + "/.tarnvik/setup.yaml"), kRunnerSetup);
  EXPECT_EQ(Sandbox::Tree(box.home() + "/.tarnvik"), (std::vector<std::string>{"setup.yaml", "setup.yaml.lock"}));
}

TEST_F(E2ECommand, RunsTheSuiteWithItsVariablesAndSummary) {
  writeSuite(
      "import (\n\t\"os\"\n\t\"testing\"\n)\n\n"
      "func TestVariables(t *testing.T) {\n"
      "\tfor k, want := range map[string]string{\"E2E_BACKEND\": \"fake\", \"E2E_PROFILE\": \"local\", "
      "\"E2E_TIMEOUT\": \"600\"} {\n"
      "\t\tif got := os.Getenv(k); got != want {\n\t\t\tt.Fatalf(\"%s = %q, want %q\", k, got, want)\n\t\t}\n"
      "\t}\n}\n");
  RunResult r = box.Run({"test", "e2e", "run", "-p", "local", "-t", "0"}, goEnv());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(" Tarnvik E2E Tests\n" + kBar +
                               "\nBackend:  fake\nProfile:  local\nCategory: run\nTimeout:  600s per test\n\n"
                               "Agent Models:\n  Query:    q-model\n  Editor:   e-model\n\n"
                               "Running Run tests from tests/e2e/run...\n\n"));
  EXPECT_THAT(WithoutProgress(r.out), HasSubstr("=== RUN   TestVariables\n--- PASS: TestVariables ("));
  EXPECT_THAT(r.out, HasSubstr("\r" + std::string(120, ' ') + "\r\n" + kBar +
                               "\n[OK] All tests passed! (1/1)\n"
                               " Total time: "));
  EXPECT_EQ(r.err, "");

  // A failing test.
  writeSuite("import \"testing\"\n\nfunc TestBroken(t *testing.T) { t.Fatal(\"broken\") }\n");
  RunResult failed = box.Run({"test", "e2e", "run", "-p", "local"}, goEnv());
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.out, HasSubstr("Timeout:  180s per test\n"));
  EXPECT_THAT(failed.out, HasSubstr("--- FAIL: TestBroken ("));
  EXPECT_THAT(failed.out, HasSubstr("[ERROR] Tests failed! (0 passed, 1 failed)\n"));
  EXPECT_TRUE(failed.err.starts_with("Error: tests failed\nUsage:")) << failed.err;

  // A 100 KiB line neither blocks the run nor gets lost; the setup's time-out applies.
  writeSuite(
      "import (\n\t\"fmt\"\n\t\"strings\"\n\t\"testing\"\n)\n\n"
      "func TestLoud(t *testing.T) { fmt.Println(strings.Repeat(\"x\", 100*1024)) }\n");
  Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml", kRunnerSetup + "e2e:\n    timeout: 42\n");
  RunResult loud = box.Run({"test", "e2e", "run", "-p", "local", "-t", "0"}, goEnv());
  EXPECT_EQ(loud.status, 0) << loud.err;
  EXPECT_THAT(loud.out, HasSubstr("Timeout:  42s per test\n"));
  EXPECT_THAT(WithoutProgress(loud.out), HasSubstr("\n" + std::string(100 * 1024, 'x') + "\n"));
  EXPECT_THAT(loud.out, HasSubstr("[OK] All tests passed! (1/1)\n"));
}

// The program's own lines show a category's control characters as text;
// only the suite's output goes out raw.
TEST_F(E2ECommand, OwnLinesShowTheCategoryAsText) {
  const std::string category = "\x1b[31mred";
  fs::create_directories(box.project() + "/tests/e2e/" + category);
  const std::string bin = box.home() + "/fakebin";
  Sandbox::WriteFile(
      bin + "/go",
      "#!/bin/sh\nprintf '=== RUN   TestX\\n\\033[32mgreen\\033[0m\\n--- PASS: TestX (0.00s)\\nPASS\\n'\n");
  ::chmod((bin + "/go").c_str(), 0755);
  auto env = goEnv();
  env["PATH"] = bin + ":" + std::getenv("PATH");
  RunResult r = box.Run({"test", "e2e", "-p", "local", category}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Category: ^[[31mred\n"));
  EXPECT_THAT(r.out, HasSubstr("Running ^[[31mred tests from tests/e2e/^[[31mred...\n\n"));
  EXPECT_EQ(r.out.find("\x1b[31m"), std::string::npos) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\x1b[32mgreen\x1b[0m\n"));
}

TEST_F(E2ECommand, SubtestsAndTheNotification) {
  writeSuite(
      "import \"testing\"\n\n"
      "func TestParent(t *testing.T) {\n"
      "\tt.Run(\"one\", func(t *testing.T) {})\n\tt.Run(\"two\", func(t *testing.T) {})\n}\n");
  // osascript exists only on macOS: a stand-in that records its arguments.
  const std::string bin = box.home() + "/bin";
  Sandbox::WriteFile(bin + "/osascript", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n");
  ::chmod((bin + "/osascript").c_str(), 0755);
  auto env = goEnv();
  env.erase("TARNVIK_NO_NOTIFY");
  env["PATH"] = bin + ":" + std::getenv("PATH");

  RunResult r = box.Run({"test", "e2e", "run", "-p", "local", "--notify"}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Timeout:  180s per test\nNotify:   enabled\n\n"));
  EXPECT_THAT(r.out, HasSubstr("=== RUN   TestParent/two\n"));
  EXPECT_THAT(r.out, HasSubstr("[OK] All tests passed! (1/1)\n"));
  EXPECT_EQ(Sandbox::ReadFile(bin + "/osascript.args"),
            "-e\ndisplay notification \"[OK] All tests passed (1/3)\" with title \"Tarnvik E2E Tests\" "
            "sound name \"Glass\"\n");

  fs::remove(bin + "/osascript.args");
  env["TARNVIK_NO_NOTIFY"] = "1";
  RunResult quiet = box.Run({"test", "e2e", "run", "-p", "local", "--notify"}, env);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_FALSE(fs::exists(bin + "/osascript.args"));

  // The setup can turn it on too; without osascript anywhere nothing is posted.
  Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml", kRunnerSetup + "e2e:\n    notify: true\n");
  env.erase("TARNVIK_NO_NOTIFY");
  fs::remove(bin + "/osascript");
  RunResult none = box.Run({"test", "e2e", "run", "-p", "local"}, env);
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_THAT(none.out, HasSubstr("Notify:   enabled\n"));
}

// A tmux server of its own, running one command in a 200-column pane.
class RunnerTerminal {
 public:
  RunnerTerminal(const Sandbox& box, const std::string& command) : socket_(box.home() + "/../tmux.sock") {
    tmux({"new-session", "-d", "-s", "t", "-x", "200", "-y", "50", "-c", box.project(), "sh", "-c", command});
  }
  ~RunnerTerminal() { tmux({"kill-server"}); }
  std::vector<std::string> Screen() const {
    std::vector<std::string> rows;
    std::string text = tmux({"capture-pane", "-p", "-t", "t"}).stdout_text, row;
    for (char c : text) {
      if (c == '\n') rows.push_back(std::exchange(row, ""));
      else row += c;
    }
    return rows;
  }

 private:
  proc::Outcome tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
    return proc::Run(proc::Command{.args = args});
  }
  std::string socket_;
};

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST_F(E2ECommand, TheProgressLineIsRedrawnInPlaceAndTheSummaryReplacesIt) {
  writeSuite("import (\n\t\"testing\"\n\t\"time\"\n)\n\nfunc TestSlow(t *testing.T) { time.Sleep(3 * time.Second) }\n");
  std::string command = "env HOME=" + shellQuote(box.home());
  for (const auto& [k, v] : goEnv()) command += " " + k + "=" + shellQuote(v);
  command += " " + shellQuote(Binary()) + " test e2e run -p local; echo \"exit=$?\"; sleep 600";
  RunnerTerminal term(box, command);

  // Every screen until the command is done: the row of the progress line and
  // the elapsed time it showed there.
  std::map<int, std::set<std::string>> elapsedByRow;
  std::vector<std::string> last;
  const auto until = std::chrono::steady_clock::now() + 180s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    last = term.Screen();
    for (size_t i = 0; i < last.size(); ++i) {
      const std::string& row = last[i];
      if (row.find("exit=") == 0) ended = true;
      const size_t bar = row.find(" | [OK] 0 passed | [ERROR] 0 failed |  ");
      if (bar != std::string::npos && row.ends_with("[RETRY] TestSlow"))
        elapsedByRow[static_cast<int>(i)].insert(row.substr(1, bar - 1));
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(ended);
  // One row held the line while the test slept, showing at least two
  // different elapsed times.
  bool redrawn = false;
  for (const auto& [row, times] : elapsedByRow) redrawn = redrawn || times.size() >= 2;
  EXPECT_TRUE(redrawn) << ::testing::PrintToString(elapsedByRow);

  std::string screen;
  for (const auto& row : last) screen += row + "\n";
  EXPECT_THAT(screen, HasSubstr("=== RUN   TestSlow\n--- PASS: TestSlow ("));
  EXPECT_THAT(screen, HasSubstr(kBar + "\n[OK] All tests passed! (1/1)\n Total time: "));
  EXPECT_THAT(screen, HasSubstr("exit=0"));
  EXPECT_THAT(screen, Not(HasSubstr("remaining")));
}

}  // namespace
}  // namespace tarnvik::e2e
