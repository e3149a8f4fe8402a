// The feedback and demo commands through the built binary: the day files,
// statistics, the anonymised export, JSON submissions, diff capture and
// the hook installation.

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The one day file of the feedback directory (beside it, its lock file).
std::string dayFile(const Sandbox& box) {
  std::vector<std::string> files = Sandbox::Tree(box.home() + "/.tarnvik/feedback");
  std::erase_if(files, [](const std::string& f) { return f.ends_with(".lock"); });
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? "" : Sandbox::ReadFile(box.home() + "/.tarnvik/feedback/" + files[0]);
}

// The stats command is run twice, once on an empty store and once after one event; the day file is
// also read raw, so both its content and its exact layout are checked.
TEST(Feedback, GoodRecordsTheFlagsAndStatsCountIt) {
  Sandbox box;
  // With no events stored, stats prints a plain sentence rather than a JSON object, and still
  // exits 0.
  RunResult empty = box.Run({"feedback", "stats"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "No feedback recorded yet\n");

  // The two --files flags are merged in order, and the first is split at its comma: "a.go,b.go"
  // and then "c.go" give the three-entry list checked below. The stray positional "extra-arg" does
  // not make the command fail.
  RunResult good = box.Run({"feedback", "good", "--backend", "groq", "--model", "m1", "--agent", "editor", "--files",
                            "a.go,b.go", "--files", "c.go", "extra-arg"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "[OK] Positive feedback recorded\n");
  const std::string text = dayFile(box);
  // The raw text is checked as well as the parsed value: the day file is a JSON array indented by
  // two spaces, with "timestamp" as the first key of each event.
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"timestamp\": \"")) << text;
  const json events = json::parse(text);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["files"], json::array({"a.go", "b.go", "c.go"}));
  EXPECT_EQ(events[0]["sentiment"], "good");
  EXPECT_EQ(events[0]["model"], "m1");
  EXPECT_FALSE(events[0]["timestamp"].get<std::string>().empty());
  // No context was given, so the event has no "context" key at all; an empty value is not stored
  // in its place.
  EXPECT_FALSE(events[0].contains("context"));

  RunResult stats = box.Run({"feedback", "stats"});
  EXPECT_EQ(stats.status, 0);
  EXPECT_EQ(json::parse(stats.out)["good_count"], 1);
  // The parsed check only proves the count. The raw prefix also pins the key order (total_events
  // first) and the two-space indentation of the stats output.
  EXPECT_TRUE(stats.out.starts_with("{\n  \"total_events\": 1,\n")) << stats.out;

  // A second command on the same day appends to the existing day file instead of starting another.
  // dayFile still finds exactly one file, and it now holds two events.
  RunResult bad = box.Run({"feedback", "bad", "--model", "m1"});
  EXPECT_EQ(bad.out, "[OK] Negative feedback recorded\n");
  EXPECT_EQ(json::parse(dayFile(box)).size(), 2u);
}

TEST(Feedback, ExportPreviewsFiveAndWritesOnlyWithoutDryRun) {
  Sandbox box;
  ordered_json events = ordered_json::array();
  // This builds twelve events. Those with i % 3 == 0 (i = 0, 3, 6, 9) are "bad" and the rest
  // "good"; all have agent "editor" and the same task text.
  for (int i = 0; i < 12; ++i) {
    events.push_back({{"timestamp", "2026-01-05T12:00:00Z"},
                      {"sentiment", i % 3 ? "good" : "bad"},
                      {"backend", "groq"},
                      {"model", "m" + std::to_string(i)},
                      {"agent", "editor"},
                      {"task", "fix main.go"}});
  }
  // A thirteenth event has an empty agent. The export below reports 12 events, so an event without
  // an agent is left out of the export.
  events.push_back({{"timestamp", "2026-01-05T12:00:00Z"},
                    {"sentiment", "good"},
                    {"backend", "groq"},
                    {"model", "no-agent"},
                    {"agent", ""}});
  // The events are written straight into a day file named after their day, so the export reads
  // data that no feedback command produced.
  Sandbox::WriteFile(box.home() + "/.tarnvik/feedback/2026-01-05.json", events.dump(2));

  // This is the expected anonymised form of the first five events. The timestamp is cut to its
  // date, "editor" becomes "edit", and the task text is replaced by a language and a complexity.
  // No model or free text beyond these fields survives.
  ordered_json preview = ordered_json::array();
  for (int i = 0; i < 5; ++i) {
    preview.push_back({{"date", "2026-01-05"},
                       {"sentiment", i % 3 ? "good" : "bad"},
                       {"backend", "groq"},
                       {"model", "m" + std::to_string(i)},
                       {"agent", "edit"},
                       {"language", "go"},
                       {"complexity", "simple"}});
  }
  RunResult dry = box.Run({"feedback", "export", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  // The preview shows five of the twelve events, so the trailer reads 12 − 5 = 7 more. It also
  // names the default target, feedback-export.json.
  EXPECT_EQ(dry.out, "\n Preview of anonymized data (12 events):\n\n" + preview.dump(2) +
                         "\n\n...and 7 more events\n\nRun without --dry-run to export to feedback-export.json\n");
  // A dry run leaves the project directory empty: no export file is written.
  EXPECT_EQ(Sandbox::Tree(box.project()), std::vector<std::string>{});

  // The relative name "out.json" resolves against the project directory, where the run stands, as
  // the read below shows.
  RunResult out = box.Run({"feedback", "export", "out.json"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "[OK] Exported 12 anonymized feedback events to out.json\n");
  const json written = json::parse(Sandbox::ReadFile(box.project() + "/out.json"));
  EXPECT_EQ(written.size(), 12u);
  // preview[0] is an ordered_json. Converting it to json makes it comparable with the parsed file,
  // where key order does not matter.
  EXPECT_EQ(written[0], json(preview[0]));

  // A fresh sandbox with no feedback at all makes export fail with status 1 rather than write an
  // empty file.
  Sandbox none;
  RunResult nothing = none.Run({"feedback", "export"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_TRUE(nothing.err.starts_with("Error: no feedback events found\n")) << nothing.err;
}

TEST(Feedback, SubmitJSONKeepsItsOwnFieldsAndIgnoresFlags) {
  Sandbox box;
  // The third argument is fed to standard input, which "--json -" reads. The --sentiment and
  // --model flags contradict the JSON's fields, and the checks below show the JSON's values are
  // the ones stored.
  RunResult r = box.Run({"feedback", "submit", "--json", "-", "--sentiment", "good", "--model", "flag-model"}, {},
                        R"({"sentiment": "bad", "model": "json-model", "metadata": {"editor": "nvim"}})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Feedback submitted\n");
  const json events = json::parse(dayFile(box));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["sentiment"], "bad");
  EXPECT_EQ(events[0]["model"], "json-model");
  // Fields the command does not interpret, such as the nested metadata object, are stored as
  // given.
  EXPECT_EQ(events[0]["metadata"], json({{"editor", "nvim"}}));
  // The submitted JSON carries no timestamp, so the command must supply one. A stored value
  // starting with year 0001 would show the time was left at its zero value.
  EXPECT_FALSE(events[0]["timestamp"].get<std::string>().starts_with("0001")) << events[0];

  // The input is named and the fault said in plain words.
  for (const auto& [input, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "Error: invalid JSON in standard input: unexpected end of JSON input"},
           {"{not json", "Error: invalid JSON in standard input: invalid character \"o\" at line 1, column 3"}}) {
    // Each bad input exits 1, and only the first error line is compared. The day file is checked
    // afterwards to prove nothing was appended.
    RunResult bad = box.Run({"feedback", "submit", "--json", "-"}, {}, input);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(FirstLine(bad.err), want);
  }
  // Neither failed submission added an event: only the one from the successful submit remains.
  EXPECT_EQ(json::parse(dayFile(box)).size(), 1u);
}

TEST(Feedback, CaptureDiffWritesThePatchOfAChangedTreeOnly) {
  Sandbox box;
  // The repository lives in the project directory, and repo.Env() supplies the environment passed
  // to each run so that git there behaves the same way for the binary.
  repotest::GitRepo repo({.dir = box.project()});
  const std::vector<std::string> args = {"feedback", "submit", "--sentiment", "bad", "--capture-diff"};

  // On a clean work tree there is nothing to capture: the event has no diff_path, and the diffs
  // directory is not even created.
  RunResult clean = box.Run(args, repo.Env());
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_FALSE(json::parse(dayFile(box))[0].contains("diff_path"));
  EXPECT_FALSE(fs::exists(box.home() + "/.tarnvik/diffs"));

  repo.Write("README.md", "# widgets\nunstaged change\n");
  RunResult changed = box.Run(args, repo.Env());
  EXPECT_EQ(changed.status, 0) << changed.err;
  // Index 1 is the second event, the one recorded after the work tree changed; it carries the
  // patch path.
  const std::string path = json::parse(dayFile(box))[1]["diff_path"].get<std::string>();
  EXPECT_TRUE(path.starts_with(box.home() + "/.tarnvik/diffs/")) << path;
  EXPECT_TRUE(path.ends_with(".patch")) << path;
  // Only the length of the file name is compared with a sample of the same shape, so the clock's
  // current value does not affect the test.
  EXPECT_EQ(fs::path(path).filename().string().size(), std::string("20260102-030405.patch").size());
  // The patch file holds exactly what a plain `git diff` prints for the same tree.
  EXPECT_EQ(Sandbox::ReadFile(path), repo.Git({"diff"}).output);
}

// Submits at once (four of them, within a second) keep a patch each: the
// name is taken by the write, so none replaces another's.
TEST(Feedback, CaptureDiffsAtOnceKeepAPatchEach) {
  // Four processes are started without waiting, so they overlap. A file name built only from the
  // current second would be shared among them.
  Sandbox box;
  repotest::GitRepo repo({.dir = box.project()});
  repo.Write("README.md", "# widgets\nunstaged change\n");
  const std::vector<std::string> args = {"feedback", "submit", "--sentiment", "bad", "--capture-diff"};
  std::vector<Running> runs;
  // Start returns a Running handle at once; each Wait below collects one exit status.
  for (int i = 0; i < 4; ++i) runs.push_back(box.Start(args, repo.Env()));
  for (Running& run : runs) EXPECT_EQ(run.Wait().status, 0);
  // Four patch files must exist, not fewer: no run's patch overwrote another's.
  const std::vector<std::string> patches = Sandbox::Tree(box.home() + "/.tarnvik/diffs");
  EXPECT_EQ(patches.size(), 4u);
  std::set<std::string> named;
  // The four events land in the one day file, so concurrent appends were not lost either. The set
  // removes duplicates: if two events named the same path, fewer than four would remain.
  for (const json& event : json::parse(dayFile(box))) named.insert(event["diff_path"].get<std::string>());
  EXPECT_EQ(named.size(), 4u);
  for (const std::string& path : named) EXPECT_EQ(Sandbox::ReadFile(path), repo.Git({"diff"}).output) << path;
}

TEST(Feedback, HookInstallAppendsOnceAndLeavesAnUnreadableRcAlone) {
  Sandbox box;
  // The install runs twice. Each run reports success, but the source line is appended only once
  // (checked below).
  for (int i = 0; i < 2; ++i) {
    RunResult r = box.Run({"feedback", "hook", "install"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[OK] Installed zsh hook. Restart your shell or run: source ~/.zshrc\n");
  }
  // Without --shell the hook goes to zsh. .zshrc did not exist, so it is created holding a newline
  // followed by the source line.
  EXPECT_EQ(Sandbox::ReadFile(box.home() + "/.zshrc"), "\nsource $HOME/.tarnvik/feedback_hook.zsh\n");

  Sandbox sh;
  // An unsupported shell fails with status 1, and the home directory keeps only .tarnvik: no rc
  // file is created for sh.
  RunResult unsupported = sh.Run({"feedback", "hook", "install", "--shell", "sh"});
  EXPECT_EQ(unsupported.status, 1);
  EXPECT_TRUE(unsupported.err.starts_with("Error: unsupported shell: sh\n")) << unsupported.err;
  EXPECT_EQ(Sandbox::Tree(sh.home()), std::vector<std::string>{".tarnvik"});

  Sandbox unreadable;
  // Making .bashrc a directory turns the read of the rc file into an error. The error names the
  // path, and the directory is left in place and still empty.
  fs::create_directory(unreadable.home() + "/.bashrc");
  RunResult bash = unreadable.Run({"feedback", "hook", "install", "--shell", "bash"});
  EXPECT_EQ(bash.status, 1);
  EXPECT_TRUE(bash.err.starts_with("Error: read " + unreadable.home() + "/.bashrc: is a directory\n")) << bash.err;
  EXPECT_TRUE(fs::is_directory(unreadable.home() + "/.bashrc"));
  EXPECT_TRUE(fs::is_empty(unreadable.home() + "/.bashrc"));

  // --and-source starts the shell once, interactively, on the start-up file.
  Sandbox sourced;
  // This .bashrc appends a line to $HOME/sourced each time bash reads it, so the count of lines
  // shows how often it ran. It has no final newline.
  Sandbox::WriteFile(sourced.home() + "/.bashrc", "echo x >> \"$HOME/sourced\"");
  RunResult and_source = sourced.Run({"feedback", "hook", "install", "--shell", "bash", "--and-source"});
  EXPECT_EQ(and_source.status, 0) << and_source.err;
  EXPECT_EQ(and_source.out, "[OK] Installed bash hook. Restart your shell or run: source ~/.bashrc\n");
  EXPECT_EQ(Sandbox::ReadFile(sourced.home() + "/sourced"), "x\nx\n") << "read by bash -i, then sourced";
  // A newline is added after the existing content before the hook line. For bash the hook line
  // uses "." with a quoted path, not zsh's `source`.
  EXPECT_EQ(Sandbox::ReadFile(sourced.home() + "/.bashrc"),
            "echo x >> \"$HOME/sourced\"\n. \"$HOME/.tarnvik/feedback_hook.bash\"\n");

  Sandbox fish;
  // For fish nothing is appended to an rc file. A separate file is created under
  // .config/fish/conf.d, with each parent directory made, and --with-diff is accepted.
  RunResult f = fish.Run({"feedback", "hook", "install", "--shell", "fish", "--with-diff"});
  EXPECT_EQ(f.out, "[OK] Installed fish hook. Restart fish or open a new session\n");
  EXPECT_EQ(Sandbox::Tree(fish.home()),
            (std::vector<std::string>{".config", ".config/fish", ".config/fish/conf.d",
                                      ".config/fish/conf.d/tarnvik_feedback.fish", ".tarnvik"}));
}

TEST(Feedback, DemoRunsTheRepositoryScriptWithTries) {
  Sandbox box;
  // The script prints TRIES and the base name of its working directory. This shows that --tries
  // reaches it as TRIES, and that it runs from the directory given by --repo.
  Sandbox::WriteFile(box.project() + "/docs/scripts/build_demos.sh", "echo \"TRIES=$TRIES in $(basename \"$PWD\")\"\n");
  RunResult r = box.Run({"demo", "feedback", "feedback:create", "--repo", box.project(), "--tries", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The script's own output comes first, followed by the command's success line.
  EXPECT_EQ(r.out, "TRIES=5 in project\n[OK] Demos built in docs/assets\n");

  Sandbox missing;
  // With no script in the repository, the shell's exit status 127 (command not found) is reported
  // as the failure.
  RunResult m = missing.Run({"demo", "feedback", "create"});
  EXPECT_EQ(m.status, 1);
  EXPECT_NE(m.err.find("Error: failed to build demos: exit status 127\n"), std::string::npos) << m.err;
}

}  // namespace
}  // namespace tarnvik::e2e
