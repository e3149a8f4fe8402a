// The ml trainer commands and logout through the built binary.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"

namespace tarnvik::e2e {
namespace {

// Each test builds an ml/ tree of its own under the sandbox's project directory.
class MLCommands : public testing::Test {
 protected:
  // Parent directories are created first. The mode is set after writing, so the file ends with
  // exactly the given mode whatever the umask.
  void write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    const std::filesystem::path path = box_.project() + "/" + rel;
    std::filesystem::create_directories(path.parent_path());
    Sandbox::WriteFile(path.string(), text);
    ::chmod(path.c_str(), mode);
  }
  // ml/intent with a setup script exiting with the status and a recording
  // stand-in for the venv's interpreter.
  void makeIntent(int setupStatus) {
    write("ml/intent/setup_and_train.sh", "exit " + std::to_string(setupStatus) + "\n");
    write("ml/intent/scripts/predict.py", "");
    write("ml/intent/scripts/eval.py", "");
    // The script writes each argument followed by '|' into an args file beside itself. Running
    // predict.py with "fix typo" records "…/predict.py|fix typo|".
    write("ml/intent/venv/bin/python", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\n", 0755);
  }
  // Only the latest run's arguments are kept, because each run overwrites the args file.
  std::string recorded() { return Sandbox::ReadFile(box_.project() + "/ml/intent/venv/bin/args"); }

  Sandbox box_;
};

TEST_F(MLCommands, PassOnTheirArguments) {
  makeIntent(0);
  const std::string scripts = box_.project() + "/ml/intent/scripts/";
  // "extra" does not appear in the recording: only the first text argument after the model name
  // reaches predict.py.
  RunResult r = box_.Run({"ml", "test", "intent", "fix typo", "extra"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(recorded(), scripts + "predict.py|fix typo|");
  // d.csv is given relative to the project directory.
  r = box_.Run({"ml", "eval", "intent", "-f", "d.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The script runs in ml/intent: a path the user gave from where they
  // stand reaches it whole.
  EXPECT_EQ(recorded(), scripts + "eval.py|" + box_.project() + "/d.csv|");
  EXPECT_TRUE(r.out.starts_with("\n Evaluating model: intent\n")) << r.out;
  // Training runs setup_and_train.sh, which exits 0 here.
  r = box_.Run({"ml", "train", "intent"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[OK] Model 'intent' trained successfully!\n"), std::string::npos) << r.out;
}

TEST_F(MLCommands, WrapTheTrainersErrors) {
  // The setup script exits 1, so training intent fails with that status.
  makeIntent(1);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The model name "complexity" is looked up as the directory complexity_detection. Neither
  // recommender nor that directory exists in this tree, while an unknown name like "nosuch" is
  // refused before any directory is checked.
  const Case cases[] = {
      {{"ml", "train", "intent"}, "Error: training failed: training failed: exit status 1"},
      {{"ml", "train", "recommender"},
       "Error: training failed: model directory not found: " + box_.project() + "/ml/recommender"},
      {{"ml", "test", "nosuch"},
       "Error: test failed: model 'nosuch' not found. Run 'tarnvik ml list' to see available models"},
      {{"ml", "eval", "complexity"},
       "Error: eval failed: model directory not found: " + box_.project() + "/ml/complexity_detection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    RunResult r = box_.Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(FirstLine(r.err), c.want);
  }
}

TEST_F(MLCommands, TheCheckoutsScriptsTrainAndPredict) {
  // The test needs TARNVIK_SOURCE_DIR to point at the source checkout, whose ml/ tree is copied
  // in.
  const char* source = std::getenv("TARNVIK_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::filesystem::copy(std::string(source) + "/ml", box_.project() + "/ml", std::filesystem::copy_options::recursive);
  // The copied venv is removed, so training must build its own before predict can run.
  std::filesystem::remove_all(box_.project() + "/ml/intent/venv");
  RunResult r = box_.Run({"ml", "train", "intent"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[OK] Model 'intent' trained successfully!\n"), std::string::npos) << r.out;
  r = box_.Run({"ml", "test", "intent", "fix typo in readme"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the start of the prediction line is checked, since what follows "editor (" may vary
  // between runs.
  EXPECT_NE(r.out.find("'fix typo in readme': editor ("), std::string::npos) << r.out;
}

TEST_F(MLCommands, ListPrintsTheTable) {
  RunResult r = box_.Run({"ml", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("\n📚 Available ML models:\n")) << r.out;
  EXPECT_NE(r.out.find("  tarnvik ml test complexity_detection \"fix typo\"\n\n"), std::string::npos);
}

// Logout writes a credentials file with every field empty and expires_at 0, prints nothing, and
// leaves the file readable and writable by its owner only.
TEST(Logout, WritesEmptyCredentials) {
  Sandbox box;
  RunResult r = box.Run({"logout"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string path = box.home() + "/.tarnvik/credentials.yaml";
  EXPECT_EQ(Sandbox::ReadFile(path),
            "access_token: \"\"\nrefresh_token: \"\"\nemail: \"\"\nuser_id: \"\"\nexpires_at: 0\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Logout, FailsWhenTheFileCannotBeWritten) {
  Sandbox box;
  // A plain file where the .tarnvik directory belongs makes the credentials path unwritable, so
  // logout must exit 1 with an error.
  Sandbox::WriteFile(box.home() + "/.tarnvik", "not a directory");
  RunResult r = box.Run({"logout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

}  // namespace
}  // namespace tarnvik::e2e
