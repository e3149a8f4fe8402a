/*
 * Exercises Trainer against throwaway checkouts in a temporary directory. The fixture builds model
 * directories with a setup script of chosen exit status and an interpreter script that writes its
 * arguments to venv/bin/args. Each test can then run Train, Test or Eval for real, read back what
 * the child received, and compare what the Trainer printed to the captured stream.
 */
#include "internal/ml/trainer.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/files/files.hpp"

namespace tarnvik::ml {
namespace {

// A checkout with model directories made to order: a setup script exiting
// with a chosen status and a venv/bin/python stand-in that records its
// arguments one per line.
class TrainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's to make a fresh directory, so each test gets its own checkout.
    char tmpl[] = "/tmp/tarnvik-trainer-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  // Removes the whole checkout, including files the scripts wrote.
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string modelDir(const std::string& rel) { return root_ + "/" + rel; }
  void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    // Parent directories are created first, so nested paths such as venv/bin need no setup.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(files::WriteFileAtomic(path, text, mode));
  }
  void makeModel(const std::string& rel, int setupStatus, bool trained, bool scripts = true) {
    const std::string dir = modelDir(rel);
    // The setup script writes trained.txt in its working directory, which lets a test see that
    // Train ran it in the model directory.
    write(dir + "/setup_and_train.sh", "echo trained > trained.txt\nexit " + std::to_string(setupStatus) + "\n");
    if (scripts) {
      write(dir + "/scripts/predict.py", "");
      write(dir + "/scripts/eval.py", "");
    }
    // The interpreter writes its arguments beside itself, one per line; each run overwrites the
    // previous record.
    if (trained)
      write(dir + "/venv/bin/python", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/args\"\n",
            0755);
  }
  std::string recorded(const std::string& rel) {
    auto text = files::ReadFile(modelDir(rel) + "/venv/bin/args");
    return text ? *text : "<none>";
  }
  Trainer trainer() {
    Trainer t = NewTrainer(root_);
    // The framing lines go to out_ so tests can compare them exactly.
    t.out = &out_;
    return t;
  }

  std::string root_;
  std::ostringstream out_;
};

TEST_F(TrainerTest, ChecksInOrderAndNamesWhatIsMissing) {
  makeModel("ml/intent", 0, /*trained=*/false);
  // This model has an interpreter but no scripts, so the script check fails before the trained
  // check is reached.
  makeModel("ml/complexity_detection", 0, /*trained=*/true, /*scripts=*/false);
  const Trainer t = trainer();
  const std::string cx = modelDir("ml/complexity_detection");
  struct Case {
    std::string what;
    Result<void> got;
    std::string want;
  };
  // Each call runs when the array is built, in listed order; Train's unknown-model message differs
  // from the one Test and Eval share.
  const Case cases[] = {
      {"train unknown", t.Train("nosuch"), "model 'nosuch' not found. Run 'tarnvik ml list' to list available models"},
      {"test unknown", t.Test("nosuch", ""), "model 'nosuch' not found. Run 'tarnvik ml list' to see available models"},
      {"eval unknown", t.Eval("nosuch", ""), "model 'nosuch' not found. Run 'tarnvik ml list' to see available models"},
      {"no directory", t.Train("recommender"), "model directory not found: " + modelDir("ml/recommender")},
      {"no script test", t.Test("complexity", "x"), "prediction script not found: " + cx + "/scripts/predict.py"},
      {"no script eval", t.Eval("complexity_detection", ""), "evaluation script not found: " + cx + "/scripts/eval.py"},
      {"not trained", t.Test("intent", "fix typo"), "model not trained yet. Run 'tarnvik ml train intent' first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  // Every case failed before its banner, so nothing was printed.
  EXPECT_EQ(out_.str(), "");

  // The directory stays, so Train now stops at the setup script check.
  std::filesystem::remove(modelDir("ml/intent/setup_and_train.sh"));
  auto r = t.Train("intent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "setup script not found: setup_and_train.sh\nExpected: " + modelDir("ml/intent/setup_and_train.sh"));
}

TEST_F(TrainerTest, RunsTheScriptsWithTheirArguments) {
  makeModel("ml/complexity_detection", 0, /*trained=*/true);
  const Trainer t = trainer();
  ASSERT_TRUE(t.Test("complexity", "fix typo"));
  const std::string dir = modelDir("ml/complexity_detection");
  // The first recorded line is the script path and the second the query.
  EXPECT_EQ(recorded("ml/complexity_detection"), dir + "/scripts/predict.py\nfix typo\n");
  ASSERT_TRUE(t.Test("complexity_detection", ""));
  // An empty query adds no line.
  EXPECT_EQ(recorded("ml/complexity_detection"), dir + "/scripts/predict.py\n");
  // The data file is named for the script, which runs in the model directory.
  for (const auto& [given, passed] : {std::pair<std::string, std::string>{"d.csv", files::CurrentDir() + "/d.csv"},
                                      {"../data/d.csv", files::Join(files::CurrentDir(), "../data/d.csv")},
                                      {"/srv/d.csv", "/srv/d.csv"}}) {
    SCOPED_TRACE(given);
    ASSERT_TRUE(t.Eval("complexity", given));
    EXPECT_EQ(recorded("ml/complexity_detection"), dir + "/scripts/eval.py\n" + passed + "\n");
  }
  const std::string rule(60, '=');
  // Each run prints the banner and rule, a blank line from the silent child, then the closing
  // rule.
  const std::string evaluating = "\n Evaluating model: complexity\n" + rule + "\n\n\n" + rule + "\n\n";
  EXPECT_EQ(out_.str(), "\n Testing model: complexity\n" + rule + "\n\n\n" + rule + "\n\n" +
                            "\n Testing model: complexity_detection\n" + rule + "\n\n\n" + rule + "\n\n" + evaluating +
                            evaluating + evaluating);

  ASSERT_TRUE(t.Train("complexity"));
  // trained.txt appears in the model directory only if the setup script ran there.
  EXPECT_TRUE(files::Exists(dir + "/trained.txt"));
  EXPECT_NE(out_.str().find("[OK] Model 'complexity' trained successfully!\n" + rule + "\n\n"), std::string::npos);
}

TEST_F(TrainerTest, AFailingScriptIsReported) {
  // The setup script exits 1; the interpreter is then replaced by one that exits 3.
  makeModel("ml/intent", 1, /*trained=*/true);
  write(modelDir("ml/intent/scripts/eval.py"), "");
  write(modelDir("ml/intent/venv/bin/python"), "#!/bin/sh\nexit 3\n", 0755);
  const Trainer t = trainer();
  auto r = t.Train("intent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "training failed: exit status 1");
  r = t.Eval("intent", "");
  ASSERT_FALSE(r);
  // The child's exit status reaches the message through the failure format.
  EXPECT_EQ(r.error().message(), "eval failed: exit status 3");
  // A failed Train prints no success line.
  EXPECT_EQ(out_.str().find("trained successfully"), std::string::npos);
}

TEST_F(TrainerTest, ListsEveryModel) {
  trainer().ListModels();
  const std::string text = out_.str();
  // The listing starts with the header and the first model in listing order.
  EXPECT_TRUE(text.starts_with("\n📚 Available ML models:\n" + std::string(60, '=') +
                               "\n\n  complexity\n"
                               "    Task complexity classifier (simple/complex/multistep)\n"
                               "    Location: ml/complexity_detection\n"));
  EXPECT_NE(text.find("\n  recommender\n    Model recommender (predicts model success for tasks)\n"
                      "    Location: ml/recommender\n"),
            std::string::npos);
  // The usage block closes the listing.
  EXPECT_TRUE(text.ends_with("\n" + std::string(60, '=') +
                             "\n\nUsage:\n  tarnvik ml list\n  tarnvik ml train <model_name>\n"
                             "  tarnvik ml test <model_name> [query]\n\nExample:\n"
                             "  tarnvik ml train complexity_detection\n"
                             "  tarnvik ml test complexity_detection \"fix typo\"\n\n"));
}

}  // namespace
}  // namespace tarnvik::ml
