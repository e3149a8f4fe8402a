// `tarnvik implement`: the interactive path driven through standard input and
// the autonomous path with verification, against the fake model server.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using fakemodel::ChatText;
using fakemodel::ChatToolCalls;

// Fixture for every test here. Each test gets its own sandbox, with a home and a project
// directory, and its own fake model server. SetUp writes the setup file into the sandbox home, so
// every run of the binary talks only to that server.
class Implement : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(box.home() + "/.tarnvik");
    // The YAML sets the default backend "fake", of type openai, with the server's base URL and the
    // default model "edit-model". InteractiveAnswersFromStandardInput checks that this model name
    // reaches the request body.
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() + "\n        default_model: edit-model\n");
  }

  // One editor run: a write_file call, then the closing answer.
  void writes(const std::string& path, const std::string& content) {
    // Queues exactly one editor run. The first reply is a write_file tool call with the given path
    // and content; the plain text reply after it ends the run. The fake answers in the order
    // replies were queued, so calling this twice supplies two runs in sequence.
    server.Enqueue("/chat/completions", ChatToolCalls({{"c1", "write_file", {{"path", path}, {"content", content}}}}));
    server.Enqueue("/chat/completions", ChatText("done"));
  }

  RunResult run(const std::vector<std::string>& args, std::string_view input = "") {
    // Runs the built binary with FAKE_API_KEY set and the given text on standard input. The empty
    // default means standard input ends at once, which is the case the end-of-input test drives.
    return box.Run(args, {{"FAKE_API_KEY", "k"}}, input);
  }

  Sandbox box;
  fakemodel::FakeModelServer server;
};

// The plan has three "##" steps under a "#" heading. The runs report "Plan loaded: 3 steps", so
// the top heading is not a step. StepModel recognises each step by its "# <Title>\n" line in the
// prompt.
constexpr std::string_view kThreeStepPlan = "# Plan\n## First\none\n## Second\ntwo\n## Third\nthree\n";

TEST_F(Implement, InteractiveAnswersFromStandardInput) {
  Sandbox::WriteFile(box.project() + "/plan.md", std::string(kThreeStepPlan));
  writes("second.md", "2\n");
  // Each line answers one question, trimmed and without regard to case. " No " skips step 1. The
  // empty line takes the default yes, so step 2 runs and writes second.md. "QUIT" ends the run at
  // step 3 with status 0.
  RunResult r = run({"implement", "plan.md"}, " No \n\nQUIT\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // Prompts, progress and results all go to standard error; standard output stays empty.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.starts_with("Plan loaded: 3 steps\n\n\x1b[34m─── Step 1/3: First ───\x1b[0m\n\none\n\n"
                        "Execute this step? [Y/n/q]: ⊘ Skipped\n"))
      << r.err;
  EXPECT_NE(r.err.find("\x1b[32m✓ Step completed\x1b[0m\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("Execute this step? [Y/n/q]: \n⚠  Implementation cancelled\n")) << r.err;
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/second.md"), "2\n");
  auto requests = server.RequestsTo("/chat/completions");
  // The two requests are the one editor run of step 2 (tool call, then closing text). The skipped
  // and cancelled steps asked nothing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].BodyJSON()["model"], "edit-model");
}

// A 500 from the model fails the only step. The answer "no" to "Continue anyway?" ends the run
// with status 1, and the error names the step it stopped at.
TEST_F(Implement, InteractiveFailedStepStopsUnlessContinued) {
  Sandbox::WriteFile(box.project() + "/plan.md", "## Only\nx\n");
  server.Enqueue("/chat/completions", fakemodel::APIError("model is down", "", 500));
  RunResult r = run({"implement", "plan.md"}, "y\nno\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\n\x1b[31m✗ Step failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Continue anyway? [y/N]: "), std::string::npos);
  EXPECT_NE(r.err.find("implementation stopped at step 1"), std::string::npos) << r.err;
}

// A file with no "##" heading has zero steps and completes at once with status 0. A plan path that
// does not exist fails with status 1 before any step.
TEST_F(Implement, EmptyPlanAndMissingFile) {
  Sandbox::WriteFile(box.project() + "/plan.md", "no steps here\n");
  RunResult r = run({"implement", "plan.md"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Plan loaded: 0 steps\n\n\n Implementation completed!\n\nNext steps:\n  • Review changes: git diff\n"
            "  • Run tests\n  • Commit changes\n");
  r = run({"implement", "nosuch.md"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("failed to read plan: "), std::string::npos) << r.err;
}

// Two steps in --auto mode each consume one queued editor run and leave one entry under the
// project's .tarnvik/checkpoints. The --resume run then finds every step done, reports that resume
// failed, and starts fresh.
TEST_F(Implement, AutoRunsThenResumeFindsNothingLeft) {
  Sandbox::WriteFile(box.project() + "/plan.md", "## A\na\n## B\nb\n");
  writes("a.md", "a\n");
  writes("b.md", "b\n");
  RunResult r = run({"implement", "plan.md", "--auto"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" Starting autonomous execution of plan.md...\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("✓ Execution completed successfully!\n")) << r.err;
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/b.md"), "b\n");
  // One directory entry per completed step, so two entries for a two-step plan.
  int checkpoints = 0;
  for (const auto& e : fs::directory_iterator(box.project() + "/.tarnvik/checkpoints")) {
    (void)e;
    ++checkpoints;
  }
  EXPECT_EQ(checkpoints, 2);

  // New contents "a2"/"b2" show that the fresh start after the failed resume really ran both steps
  // again instead of keeping the old files.
  writes("a.md", "a2\n");
  writes("b.md", "b2\n");
  r = run({"implement", "plan.md", "--auto", "--resume"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("⚙  Attempting to resume from checkpoint...\n⚠  Resume failed, starting fresh: "
                       "nothing to resume: all steps completed\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/b.md"), "b2\n");
}

TEST_F(Implement, AutoStepThatNeverVerifiesExitsOne) {
  const std::string p = box.project();
  // A small Go module committed to git. The editor then writes a main.go that calls an undefined
  // function, so the step's build verification fails. With --max-retries 1 the step gets a single
  // attempt and the run exits 1.
  Sandbox::WriteFile(p + "/go.mod", "module example.com/x\n\ngo 1.19\n");
  Sandbox::WriteFile(p + "/main.go", "package main\n\nfunc main() {}\n");
  Sandbox::WriteFile(p + "/plan.md", "## Break it\nx\n");
  // Author and committer identity come from the environment, so the commits succeed without any
  // git user configuration.
  const std::map<std::string, std::string> git = {{"GIT_AUTHOR_NAME", "t"},
                                                  {"GIT_AUTHOR_EMAIL", "t@example.com"},
                                                  {"GIT_COMMITTER_NAME", "t"},
                                                  {"GIT_COMMITTER_EMAIL", "t@example.com"}};
  ASSERT_EQ(box.RunProgram("/usr/bin/env", {"git", "init", "-q"}, git).status, 0);
  ASSERT_EQ(box.RunProgram("/usr/bin/env", {"git", "add", "-A"}, git).status, 0);
  ASSERT_EQ(box.RunProgram("/usr/bin/env", {"git", "commit", "-qm", "start"}, git).status, 0);
  writes("main.go", "package main\n\nfunc main() { undefinedCall() }\n");

  // The Go variables keep the toolchain offline and inside the sandbox: GOPROXY=off forbids
  // downloads, GOPATH lies under the sandbox home, and the build cache is the shared one from
  // GoCache().
  RunResult r = box.Run({"implement", "plan.md", "--auto", "--max-retries", "1"}, {{"FAKE_API_KEY", "k"},
                                                                                   {"GOCACHE", GoCache()},
                                                                                   {"GOPATH", box.home() + "/gopath"},
                                                                                   {"GOFLAGS", "-mod=mod"},
                                                                                   {"GOPROXY", "off"}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find("✓ Execution completed successfully!"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("execution failed: 1 of 1 steps failed: step 1: verification failed: build failed"),
            std::string::npos)
      << r.err;
  // One editor run is two requests, tool call and closing text; a second attempt would have asked
  // again.
  EXPECT_EQ(server.RequestsTo("/chat/completions").size(), 2u);  // one attempt
}

// End of input at a question is no answer, least of all a yes: the run
// stops there, says why, and exits 1; what was answered before stands.
TEST_F(Implement, InteractiveEndOfInputIsNoConsent) {
  // Each case has its standard input, whether step 1's model request fails, the expected end of
  // standard error just before the usage text, and the number of chat requests the run must make.
  struct Case {
    std::string name, input;
    bool stepFails;
    std::string wantEnd;  // of standard error
    size_t requests;
  };
  // The tail printed when input ends at "Execute this step?": the cancel notice, then the error
  // pointing to --auto.
  const std::string cancelled =
      "\n⚠  Implementation cancelled\nError: no answer on standard input: use --auto to run "
      "unattended\n";
  // Three cases. Empty input stops at step 1 with no request. "y" runs step 1 (two requests), then
  // input ends at step 2. "y" with a failing model makes one request, then input ends at "Continue
  // anyway?", and the run stops at step 1 without the cancel notice.
  for (const Case& c : std::vector<Case>{
           {"nothing at all", "", false, "Execute this step? [Y/n/q]: " + cancelled, 0},
           {"after a yes", "y\n", false,
            "Step 2/3: Second ───\x1b[0m\n\ntwo\n\nExecute this step? [Y/n/q]: " + cancelled, 2},
           {"at the question after a failed step", "y\n", true,
            "Continue anyway? [y/N]: Error: implementation stopped at step 1: no answer on standard input: use --auto "
            "to run unattended\n",
            1},
       }) {
    SCOPED_TRACE(c.name);
    // Removed each round, so a file left by an earlier case cannot satisfy the last check.
    fs::remove(box.project() + "/first.md");
    Sandbox::WriteFile(box.project() + "/plan.md", std::string(kThreeStepPlan));
    // The server's request log grows across cases, so each case counts only the difference from
    // this value.
    const size_t before = server.RequestsTo("/chat/completions").size();
    // The failing case queues only the 500, the two-request case queues one editor run, and the
    // empty case queues nothing.
    if (c.stepFails) server.Enqueue("/chat/completions", fakemodel::APIError("model is down", "", 500));
    else if (c.requests > 0) writes("first.md", "1\n");
    RunResult r = run({"implement", "plan.md"}, c.input);
    EXPECT_EQ(r.status, 1) << r.err;
    // The wanted tail must sit directly before "Usage:", so nothing else may be printed between
    // the question and the error.
    EXPECT_TRUE(Contains(r.err, c.wantEnd + "Usage:")) << r.err;
    // Only the case whose editor run finished, the one with two requests, reports a completed step
    // and leaves first.md.
    EXPECT_EQ(r.err.find("✓ Step completed") != std::string::npos, c.requests == 2) << r.err;
    EXPECT_EQ(server.RequestsTo("/chat/completions").size() - before, c.requests);
    EXPECT_EQ(fs::exists(box.project() + "/first.md"), c.requests == 2);
  }
}

// The model for the steps of kThreeStepPlan: each step writes <title>.md
// and closes; a step held (hold) has its requests answered HTTP 500, or,
// slow, only after a minute.
class StepModel {
 public:
  // A handler instead of a queue: each reply depends on the request content, so the order in which
  // steps, resumes or retries reach the server does not matter.
  explicit StepModel(fakemodel::FakeModelServer& server) {
    server.Handle("/chat/completions", [this](const fakemodel::RecordedRequest& req) {
      const nlohmann::json body = req.BodyJSON();
      std::string step;
      bool answeredTool = false;
      // The step text is the first user message with string content. answeredTool keeps only the
      // last message's verdict, so it is true when the editor has just sent back its tool result.
      for (const auto& m : body["messages"]) {
        if (step.empty() && m["role"] == "user" && m["content"].is_string()) step = m["content"].get<std::string>();
        answeredTool = m["role"] == "tool";
      }
      std::string title;
      // The title is whichever of the three names appears as a "# <Title>\n" line; if none matches
      // it stays empty.
      for (const char* t : {"First", "Second", "Third"})
        if (step.find(std::string("# ") + t + "\n") != std::string::npos) title = t;
      bool held = false, slow = false;
      {
        // The handler may run on a thread other than the test's, and the test reads counts and
        // changes the hold meanwhile, so all shared state is read and written under mu_.
        std::lock_guard<std::mutex> hold(mu_);
        // Only the opening request of each editor run is counted, so asked() counts runs, not
        // requests.
        if (!answeredTool) ++asked_[title];
        held = title == down_;
        slow = slow_;
      }
      // A held step fails at once with 500. In slow mode it gets the closing text only after a
      // minute, which keeps the run waiting long enough for the test to signal it.
      if (held) {
        if (!slow) return fakemodel::APIError("service unavailable", "", 500);
        fakemodel::Reply late = ChatText("done");
        late.delay = std::chrono::minutes(1);
        return late;
      }
      // The second request of a run closes it. The first makes the editor write <Title>.md
      // containing the title and a newline.
      if (answeredTool) return ChatText("done");
      return ChatToolCalls({{"c1", "write_file", {{"path", title + ".md"}, {"content", title + "\n"}}}});
    });
  }
  // How many editor runs began for the step.
  int asked(const std::string& title) {
    // Through operator[], a title never asked reads as 0.
    std::lock_guard<std::mutex> hold(mu_);
    return asked_[title];
  }

  // The step whose requests fail (or, slow, wait a minute); none when empty.
  void hold(std::string title, bool slow = false) {
    // Takes effect for requests handled after this call. A request already delayed in slow mode
    // keeps its minute.
    std::lock_guard<std::mutex> lock(mu_);
    down_ = std::move(title);
    slow_ = slow;
  }

 private:
  std::mutex mu_;
  std::string down_;
  bool slow_ = false;
  // Editor runs begun, per step title.
  std::map<std::string, int> asked_;
};

std::string eventLog(const Sandbox& box) {
  // Returns the event log from the home's .tarnvik directory, or an empty string before it exists.
  // A test takes its length before a run and slices it off afterwards to see only that run's
  // events.
  return fs::exists(box.home() + "/.tarnvik/events.jsonl") ? Sandbox::ReadFile(box.home() + "/.tarnvik/events.jsonl")
                                                           : "";
}

// A middle step whose service fails while the next passes: the run names
// the real cause, and the resume carries out that step alone, passing over
// the one done before and the one after it that has its checkpoint.
TEST_F(Implement, AutoResumeRunsTheStepThatFailed) {
  // Step 2 alone fails. Steps 1 and 3 still run, so the first run reports 1 of 3 failed, Third.md
  // exists and Second.md does not.
  Sandbox::WriteFile(box.project() + "/plan.md", std::string(kThreeStepPlan));
  StepModel model(server);
  model.hold("Second");
  RunResult r = run({"implement", "plan.md", "--auto"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("\nError: execution failed: 1 of 3 steps failed: step 2: model request failed: API error: "
                       "service unavailable\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/Third.md"), "Third\n");
  EXPECT_FALSE(fs::exists(box.project() + "/Second.md"));

  // Releases step 2 and records the log length, so only the resume's events are counted below.
  model.hold("");
  const std::string before = eventLog(box);
  r = run({"implement", "plan.md", "--auto", "--resume"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Resume failed"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("✓ Execution completed successfully!\n")) << r.err;
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/Second.md"), "Second\n");
  // Counted across both runs: each of these steps ran once, in the first run, and the resume ran
  // neither again.
  EXPECT_EQ(model.asked("First"), 1);
  EXPECT_EQ(model.asked("Third"), 1);
  const std::string events = eventLog(box).substr(before.size());
  EXPECT_EQ(Count(events, "Step 1/3"), 0u) << events;
  EXPECT_EQ(Count(events, "Step 2/3\\u001b[0m: Second\""), 1u) << events;
  EXPECT_EQ(Count(events, "Step 3/3\\u001b[0m: Third (skipped: done in an earlier run)\""), 1u) << events;

  // Every step has its checkpoint now: nothing is left to resume.
  r = run({"implement", "plan.md", "--auto", "--resume"});
  EXPECT_NE(r.err.find("⚠  Resume failed, starting fresh: nothing to resume: all steps completed\n"), std::string::npos)
      << r.err;
}

// A run ended by SIGTERM while step 2 of 3 waits on the model resumes at
// step 2 and carries out the rest.
TEST_F(Implement, AutoResumeAfterAnInterruptedRun) {
  // Step 2's request is held in slow mode, so the run sits waiting on the model while the test
  // signals it.
  Sandbox::WriteFile(box.project() + "/plan.md", std::string(kThreeStepPlan));
  StepModel model(server);
  model.hold("Second", true);
  Running running = box.Start({"implement", "plan.md", "--auto"}, {{"FAKE_API_KEY", "k"}});
  // Signals only once step 2's request has reached the server, so the run is stopped midway
  // through that step, not before it.
  ASSERT_TRUE(Eventually([&] { return model.asked("Second") > 0; }));
  running.Signal(SIGTERM);
  RunResult r = running.Wait();
  // A run ended by a signal reports status 128 plus the signal number; step 3 never started, so
  // Third.md is absent.
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_FALSE(fs::exists(box.project() + "/Third.md"));

  model.hold("");
  r = run({"implement", "plan.md", "--auto", "--resume"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Resume failed"), std::string::npos) << r.err;
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/Second.md"), "Second\n");
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/Third.md"), "Third\n");
  // The resume starts at step 2: step 1 is not run again, and step 3 runs once, in the resume.
  EXPECT_EQ(model.asked("First"), 1);
  EXPECT_EQ(model.asked("Third"), 1);
}

// Every process below pid, from the parent links in /proc.
std::vector<int> descendants(int pid) {
  // Maps each parent pid to its children. Only the parent field of each process's stat line is
  // needed.
  std::multimap<int, int> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only numeric entries in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    // The command name sits in parentheses and may itself contain spaces or ')'. So parsing starts
    // after the last ')', where the state and then the parent pid follow the ") ".
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    const size_t close = stat.rfind(')');
    // A process that exits between the listing and the read leaves an empty line and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int parent;
    if (rest >> state >> parent) children.emplace(parent, std::stoi(name));
  }
  std::vector<int> out;
  std::vector<int> todo{pid};
  // Depth-first walk with an explicit stack. Each process has one parent, so each appears once,
  // and the result never includes pid itself.
  while (!todo.empty()) {
    const int at = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(at); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// Gone, or a zombie that only waits for whoever inherited it.
bool gone(int pid) {
  // If the process is gone the file cannot be opened and the line stays empty. rfind then finds no
  // ')' and the result is true; otherwise the state letter after ") " is compared with Z.
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

// Ctrl-C, or a SIGTERM, while the test verifier's `go test` runs a test that
// sleeps: the go command and the test binary it started end with tarnvik,
// which itself ends by the signal.
TEST_F(Implement, SignalDuringVerificationEndsTheCommandAndItsGroup) {
  const std::string p = box.project();
  // The Go test writes its own pid to this file, which proves the test binary under `go test` is
  // running.
  const std::string pid_file = box.home() + "/test-pid";
  Sandbox::WriteFile(p + "/go.mod", "module example.com/x\n\ngo 1.19\n");
  // Writing to "f.new" and renaming it into place means the test never reads a half-written pid.
  Sandbox::WriteFile(p + "/slow_test.go",
                     "package x\n\nimport (\n\t\"os\"\n\t\"strconv\"\n\t\"testing\"\n\t\"time\"\n)\n\n"
                     "func TestSlow(t *testing.T) {\n"
                     "\tf := os.Getenv(\"PID_FILE\")\n"
                     "\tos.WriteFile(f+\".new\", []byte(strconv.Itoa(os.Getpid())), 0o644)\n"
                     "\tos.Rename(f+\".new\", f)\n"
                     "\ttime.Sleep(10 * time.Minute)\n}\n");
  Sandbox::WriteFile(p + "/plan.md", "## Note it\nx\n");
  const std::map<std::string, std::string> env = {{"FAKE_API_KEY", "k"},   {"PID_FILE", pid_file},
                                                  {"GOCACHE", GoCache()},  {"GOPATH", box.home() + "/gopath"},
                                                  {"GOFLAGS", "-mod=mod"}, {"GOPROXY", "off"}};
  // The same scenario for SIGINT, then SIGTERM. The pid file is removed each round so the wait
  // sees the new test binary's pid.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    fs::remove(pid_file);
    // Each round queues its own editor run, which writes notes.md before verification starts.
    writes("notes.md", "n\n");
    Running run = box.Start({"implement", "plan.md", "--auto"}, env);
    // Allows up to three minutes for go to build and start the test, checking every 20 ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(pid_file)) << "the slow test never started";
    const int test_pid = std::stoi(Sandbox::ReadFile(pid_file));
    // The tree is snapshotted before the signal, while every process is alive. The test binary
    // must be among tarnvik's descendants for the check after the signal to mean anything.
    const std::vector<int> below = descendants(run.pid());
    ASSERT_NE(std::find(below.begin(), below.end(), test_pid), below.end());

    run.Signal(sig);
    RunResult r = run.Wait();
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    for (int pid : below) {
      // Each descendant gets up to 200 × 10 ms = 2 s to exit or become a zombie.
      for (int i = 0; i < 200 && !gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(gone(pid)) << "process " << pid << " outlived tarnvik";
    }
  }
}

}  // namespace
}  // namespace tarnvik::e2e
