// The `feedback` group (verdicts on model answers, their statistics and an
// anonymised export, the shell hooks) and the `demo feedback` group.

#include "internal/feedback/feedback.hpp"

#include <chrono>
#include <iostream>
#include <iterator>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/json.hpp"
#include "internal/feedback/capture.hpp"
#include "internal/feedback/hooks.hpp"
#include "internal/files/files.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::cmd {
namespace {

// The ten flags every way of recording an event shares.
void addEventFlags(cli::Command& cmd) {
  // Each name declared here is read back by name in eventFromFlags, so the two lists must stay in
  // step. Every flag defaults to empty, so an unset flag reaches the event as an empty field, or
  // an empty list for --files.
  cli::FlagSet& f = cmd.Flags();
  f.String("backend", "", "Backend used");
  f.String("model", "", "Model used");
  f.String("agent", "", "Agent type (router, query, editor, research)");
  f.String("task", "", "Task/query from user");
  f.String("context", "", "Additional context");
  f.String("wrong", "", "Wrong response to task");
  f.String("correct", "", "Correct response for task");
  f.String("source", "", "Source of feedback (cli/tool)");
  f.String("kind", "", "Event kind (command,text,file_edit,review_note)");
  f.StringSlice("files", {}, "Related files");
}

// Copies the ten flags from addEventFlags into an Event, one field per flag. The command must
// carry those flags. The sentiment is whatever the caller passes: "good" or "bad" from the fixed
// handlers, or the unchecked --sentiment text from submit.
feedback::Event eventFromFlags(const cli::Command& cmd, std::string sentiment) {
  feedback::Event e;
  e.sentiment = std::move(sentiment);
  e.backend = cmd.GetString("backend");
  e.model = cmd.GetString("model");
  e.agent = cmd.GetString("agent");
  e.task = cmd.GetString("task");
  e.context = cmd.GetString("context");
  e.wrong_response = cmd.GetString("wrong");
  e.correct_response = cmd.GetString("correct");
  e.source = cmd.GetString("source");
  e.kind = cmd.GetString("kind");
  e.files = cmd.GetStringSlice("files");
  return e;
}

// The confirmation line is printed only after feedback::Record succeeds. On failure nothing is
// printed, and the storage error is returned wrapped under "failed to record feedback".
Result<void> record(cli::Command& cmd, feedback::Event event, std::string_view done) {
  if (auto r = feedback::Record(std::move(event)); !r) return Failf("failed to record feedback: %w", r.error());
  cmd.Out() << done << "\n";
  return Ok();
}

// The good and bad handlers differ only in the sentiment string and the confirmation text. Both
// ignore positional arguments.
Result<void> runFeedbackGood(cli::Command& cmd, const cli::Args&) {
  return record(cmd, eventFromFlags(cmd, "good"), "[OK] Positive feedback recorded");
}

Result<void> runFeedbackBad(cli::Command& cmd, const cli::Args&) {
  return record(cmd, eventFromFlags(cmd, "bad"), "[OK] Negative feedback recorded");
}

// Loads every stored event and prints Analyze's result as JSON indented by two spaces. With no
// events it prints a notice and succeeds, so Analyze is never handed an empty list.
Result<void> runFeedbackStats(cli::Command& cmd, const cli::Args&) {
  auto events = feedback::LoadAll();
  if (!events) return Failf("failed to load feedback: %w", events.error());
  if (events->empty()) {
    cmd.Out() << "No feedback recorded yet\n";
    return Ok();
  }
  const base::ordered_json stats = feedback::StatsToJSON(feedback::Analyze(*events));
  // Encodability is checked before anything is written, so stats that cannot be marshalled produce
  // an error and no output.
  if (auto r = base::CheckEncodable(stats); !r) return Failf("failed to encode stats: %w", r.error());
  cmd.Out() << base::MarshalIndentJSON(stats, 2) << "\n";
  return Ok();
}

Result<void> runFeedbackExport(cli::Command& cmd, const cli::Args& args) {
  // No argument means the fixed name in the current directory. MaximumNArgs(1) on the command
  // guarantees that args[0] is the only possible argument.
  const std::string path = args.empty() ? "feedback-export.json" : args[0];
  auto events = feedback::LoadAll();
  if (!events) return Failf("failed to load feedback: %w", events.error());
  // Unlike stats, an empty store is an error here (kNotFound), so a script sees a failing exit
  // rather than an empty export.
  if (events->empty()) return Fail("no feedback events found", ErrorCode::kNotFound);
  const std::vector<feedback::AnonymizedEvent> anonymized = feedback::Anonymize(*events);
  // The dry run shows at most the first five anonymized events and writes nothing. With 12 events
  // it prints 5 and "...and 7 more"; with 3 it prints all 3 and "...and 0 more".
  if (cmd.GetBool("dry-run")) {
    base::ordered_json preview = base::ordered_json::array();
    for (size_t i = 0; i < anonymized.size() && i < 5; ++i)
      preview.push_back(feedback::AnonymizedEventToJSON(anonymized[i]));
    if (auto r = base::CheckEncodable(preview); !r) return Failf("failed to encode preview: %w", r.error());
    cmd.Out() << Sprintf("\n Preview of anonymized data (%d events):\n\n", anonymized.size());
    cmd.Out() << base::MarshalIndentJSON(preview, 2) << "\n";
    // The comparison guards the size_t subtraction, which would wrap around for fewer than five
    // events.
    cmd.Out() << Sprintf("\n...and %d more events\n", anonymized.size() > 5 ? anonymized.size() - 5 : 0);
    cmd.Out() << Sprintf("\nRun without --dry-run to export to %s\n", path);
    return Ok();
  }
  // ExportAnonymized is given only the path. The count printed afterwards comes from the list
  // built above, not from what was written.
  if (auto r = feedback::ExportAnonymized(path); !r) return Failf("failed to export feedback: %w", r.error());
  cmd.Out() << Sprintf("[OK] Exported %d anonymized feedback events to %s\n", anonymized.size(), path);
  return Ok();
}

// A non-empty --json takes precedence. The event then comes wholly from the decoded payload, and
// the event flags, --sentiment and --capture-diff are all ignored.
Result<void> runFeedbackSubmit(cli::Command& cmd, const cli::Args&) {
  const std::string json = cmd.GetString("json");
  feedback::Event event;
  if (!json.empty()) {
    std::string payload = json;
    if (json == "-") {
      // "-" reads all of standard input up to end of file. Reaching the end sets eof and fail,
      // which is expected, so only bad() counts as a read error below.
      payload.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
      if (std::cin.bad()) return Failf("failed to read stdin: %w", ErrnoError("read /dev/stdin", errno));
    }
    auto decoded = feedback::DecodeEvent(payload);
    // The message names where the payload came from, standard input or the --json text itself.
    if (!decoded) return Failf("invalid JSON in %s: %w", json == "-" ? "standard input" : "--json", decoded.error());
    event = std::move(*decoded);
  } else {
    event = eventFromFlags(cmd, cmd.GetString("sentiment"));
    // The diff is captured only in flag mode. Its returned path is linked to the event before it
    // is recorded.
    if (cmd.GetBool("capture-diff")) event.diff_path = feedback::CaptureDiff("", std::chrono::system_clock::now());
  }
  return record(cmd, std::move(event), "[OK] Feedback submitted");
}

Result<void> runFeedbackHookInstall(cli::Command& cmd, const cli::Args&) {
  const std::string shell = cmd.GetString("shell");
  auto installed = feedback::InstallHook(shell, cmd.GetBool("with-diff"));
  // The install error is passed on as it is, without a prefix.
  if (!installed) return Fail(installed.error());
  // The install message is printed before the optional shell run, so it shows even if that run
  // fails.
  cmd.Out() << installed->message << "\n";
  if (cmd.GetBool("and-source")) {
    // Only a check that the start-up file loads: a child cannot change the
    // shell that called us, and its outcome is not ours to report.
    (void)proc::Run(proc::Command{.args = {shell, "-ic", installed->source_command}});
  }
  return Ok();
}

Result<void> runDemoFeedbackCreate(cli::Command& cmd, const cli::Args&) {
  // Flushing first keeps our buffered text ahead of the script's output, which goes straight to
  // the terminal.
  cmd.Out().flush();
  // The script path is relative to --repo, which becomes the child's working directory. --tries
  // reaches the script only through the TRIES environment variable.
  proc::Outcome out = proc::Run(proc::Command{
      .args = {"bash", "docs/scripts/build_demos.sh"},
      .dir = cmd.GetString("repo"),
      .env = {Sprintf("TRIES=%d", cmd.GetInt("tries"))},
      .output = proc::OutputMode::kTerminal,
  });
  // A non-zero exit or a failure to start the script both surface as out.error.
  if (!out.ok()) return Failf("failed to build demos: %w", out.error);
  cmd.Out() << "[OK] Demos built in docs/assets\n";
  return Ok();
}

// The command objects live at namespace scope. wireFeedback links them into the tree and gives
// them their flags; until then they have neither.
cli::Command feedbackCmd({
    .use = "feedback",
    .short_text = "Record and analyze feedback for model performance",
});
cli::Command feedbackGoodCmd({
    .use = "good",
    .short_text = "Record positive feedback",
    .run = runFeedbackGood,
});
cli::Command feedbackBadCmd({
    .use = "bad",
    .short_text = "Record negative feedback",
    .run = runFeedbackBad,
});
cli::Command feedbackStatsCmd({
    .use = "stats",
    .short_text = "View feedback statistics",
    .run = runFeedbackStats,
});
cli::Command feedbackExportCmd({
    .use = "export [output-file]",
    .short_text = "Export anonymized feedback for sharing",
    .long_text = "Export anonymized feedback for sharing.\n"
                 "\n"
                 "The export removes:\n"
                 "  - task descriptions\n"
                 "  - context and code snippets\n"
                 "  - file paths\n"
                 "  - the wrong and correct responses\n"
                 "\n"
                 "It keeps:\n"
                 "  - model, action, language and complexity\n"
                 "  - success or failure\n"
                 "  - backend\n"
                 "  - the date, without the time\n"
                 "\n"
                 "Example:\n"
                 "  tarnvik feedback export feedback-export.json",
    .args = cli::MaximumNArgs(1),
    .run = runFeedbackExport,
});
cli::Command feedbackSubmitCmd({
    .use = "submit",
    .short_text = "Submit feedback event via flags or JSON",
    .run = runFeedbackSubmit,
});
cli::Command feedbackHookCmd({
    .use = "hook",
    .short_text = "Install shell hooks for automatic feedback capture",
});
cli::Command feedbackHookInstallCmd({
    .use = "install",
    .short_text = "Install shell hook",
    .run = runFeedbackHookInstall,
});
cli::Command demoCmd({.use = "demo", .short_text = "Demos and recordings"});
cli::Command demoFeedbackCmd({.use = "feedback", .short_text = "Feedback capture demos"});
cli::Command demoFeedbackCreateCmd({
    .use = "create",
    .aliases = {"feedback:create", "feedback.create"},
    .short_text = "Generate feedback demos (casts + GIFs)",
    .run = runDemoFeedbackCreate,
});

}  // namespace

// Builds feedback and demo under the root, then declares flags on each leaf. Flags are per
// command, not persistent, so stats, export and the group commands never see the event flags.
void wireFeedback(cli::Command& root) {
  root.AddCommand(feedbackCmd);
  root.AddCommand(demoCmd);
  feedbackCmd.AddCommands(
      {&feedbackGoodCmd, &feedbackBadCmd, &feedbackStatsCmd, &feedbackExportCmd, &feedbackSubmitCmd, &feedbackHookCmd});
  feedbackHookCmd.AddCommand(feedbackHookInstallCmd);
  demoCmd.AddCommand(demoFeedbackCmd);
  demoFeedbackCmd.AddCommand(demoFeedbackCreateCmd);

  addEventFlags(feedbackGoodCmd);
  addEventFlags(feedbackBadCmd);
  feedbackExportCmd.Flags().Bool("dry-run", false, "Preview anonymized data without exporting");
  cli::FlagSet& submit = feedbackSubmitCmd.Flags();
  submit.String("json", "", "JSON payload or '-' to read from stdin");
  // submit shares the ten event flags so that its flag mode can build the same Event as good and
  // bad. Only submit also gets --sentiment, because the other two fix it themselves.
  addEventFlags(feedbackSubmitCmd);
  submit.Bool("capture-diff", false, "Also capture git diff to file and link it");
  submit.String("sentiment", "", "good|bad");
  cli::FlagSet& install = feedbackHookInstallCmd.Flags();
  // The shell name both selects the hook flavour and is the program that --and-source starts with
  // -ic.
  install.String("shell", "zsh", "Shell to install hook for");
  install.Bool("with-diff", false, "Also capture git diff patch to file");
  install.Bool("and-source", false, "Attempt to source shell rc after install");
  cli::FlagSet& demo = demoFeedbackCreateCmd.Flags();
  demo.String("repo", ".", "Repository root containing docs/scripts/build_demos.sh");
  demo.Int("tries", 3, "Max attempts to capture good demos");
}

}  // namespace tarnvik::cmd
