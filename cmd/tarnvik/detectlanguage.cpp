// `detect-language`: the project's language breakdown.

#include "cmd/tarnvik/commands.hpp"
#include "internal/langdetect/detector.hpp"

namespace tarnvik::cmd {
namespace {

Result<void> runDetectLanguage(cli::Command& cmd, const cli::Args& args) {
  // NewDetector already carries the context predictor; without it the fixed
  // rules decide, so a predictor that fails to load is no failure here.
  const langdetect::Detector detector = langdetect::NewDetector(args.empty() ? std::string(".") : args[0]);
  auto breakdown = detector.Detect();
  if (!breakdown) return Failf("failed to detect languages: %w", breakdown.error());
  cmd.Out() << langdetect::FormatBreakdown(*breakdown);
  return Ok();
}

cli::Command detectLanguageCmd({
    .use = "detect-language [path]",
    .aliases = {"detect"},
    .short_text = "Detect project language distribution",
    .long_text = "Analyse the project and show its language breakdown.\n\n"
                 "Files are classified by tarnvik's own built-in language classifier (file names,\n"
                 "extensions and content). Copies of dependencies (vendor, node_modules),\n"
                 "generated files and hidden directories are left out; documentation such as\n"
                 "Markdown is counted.\n\n"
                 "Examples:\n"
                 "  tarnvik detect-language\n"
                 "  tarnvik detect-language ./myproject\n"
                 "  tarnvik detect-language .",
    .args = cli::MaximumNArgs(1),
    .run = runDetectLanguage,
});

}  // namespace

void wireDetectLanguage(cli::Command& root) { root.AddCommand(detectLanguageCmd); }

}  // namespace tarnvik::cmd
