// The `test` group: the end-to-end suite of the project.

#include <charconv>
#include <iostream>
#include <sstream>

#include "cmd/tarnvik/commands.hpp"
#include "internal/config/setup.hpp"
#include "internal/testrunner/progress.hpp"

namespace tarnvik::cmd {
namespace {

// Implements `test e2e`. It picks a backend and profile from flags or the setup, can ask for the
// profile on the terminal and save it as the default, prints a header with the chosen profile's
// agent models, and hands off to testrunner::RunTestsWithProgress. Flags win over the setup: an
// empty --backend or --profile falls back to defaults.backend or e2e.default_profile. The
// interactive prompt runs only when --interactive is set and neither source gave a profile. The
// profile must exist under the chosen backend before any tests start.
std::string bar() {
  std::string line;
  for (int i = 0; i < 40; ++i) line += "━";
  return line;
}

// An unknown backend gives an empty list. Names come in the iteration order of profiles, which is
// the order the prompt numbers them in.
std::vector<std::string> profileNames(const config::Setup& setup, const std::string& backend) {
  std::vector<std::string> names;
  if (auto it = setup.backend.find(backend); it != setup.backend.end())
    for (const auto& [name, profile] : it->second.profiles) names.push_back(name);
  return names;
}

Result<std::string> promptForProfile(std::ostream& out, const std::string& backend, const config::Setup& setup) {
  const std::vector<std::string> names = profileNames(setup, backend);
  if (names.empty()) return Failf("no profiles configured for backend '%s'", backend);
  out << "\n Tarnvik E2E Tests\n\n" << Sprintf("Available profiles for '%s':\n", backend);
  for (size_t i = 0; i < names.size(); ++i) out << Sprintf("  %d. %s\n", i + 1, names[i]);
  out << "\n? Select profile [1]: " << std::flush;
  std::string answer = readWord();
  // An empty answer picks the first entry. The whole answer must be a number from 1 to the count,
  // so "2x", "0", or "5" with four profiles fail as an invalid selection.
  if (answer.empty()) answer = "1";
  size_t choice = 0;
  const auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), choice);
  if (ec != std::errc() || end != answer.data() + answer.size() || choice < 1 || choice > names.size())
    return Failf("invalid selection");
  return names[choice - 1];
}

bool promptYesNo(std::ostream& out, const std::string& question) {
  out << Sprintf("\n? %s (y/N): ", question) << std::flush;
  const std::string answer = readWord();
  // Only a bare y or Y counts as yes; an empty answer is no.
  return answer == "y" || answer == "Y";
}

// Loads the setup afresh, so only the default profile changes; a setup that
// cannot be read is left as it is.
Result<void> saveDefaultE2EProfile(const std::string& profile) {
  return config::UpdateSetup([&](config::Setup& setup) -> Result<void> {
    setup.e2e.default_profile = profile;
    return Ok();
  });
}

void describeProfile(std::ostream& out, const config::AgentModels& models) {
  out << "Agent Models:\n";
  if (!models.router.empty()) out << Sprintf("  Router:   %s\n", models.router);
  if (!models.query.empty()) out << Sprintf("  Query:    %s\n", models.query);
  if (!models.editor.empty()) out << Sprintf("  Editor:   %s\n", models.editor);
  if (!models.research.empty()) out << Sprintf("  Research: %s\n", models.research);
  out << "\n";
}

Result<void> runE2ETests(cli::Command& cmd, const cli::Args& args) {
  const std::string category = args.empty() ? "all" : args[0];
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load config: %w", loaded.error);
  const config::Setup& setup = loaded.setup;
  std::ostream& out = cmd.Out();

  const std::string backend = cmd.GetString("backend").empty() ? setup.defaults.backend : cmd.GetString("backend");
  std::string profile = cmd.GetString("profile").empty() ? setup.e2e.default_profile : cmd.GetString("profile");
  if (profile.empty() && cmd.GetBool("interactive")) {
    auto chosen = promptForProfile(out, backend, setup);
    if (!chosen) return Fail(chosen.error());
    profile = *chosen;
    if (promptYesNo(out, "Set as default E2E profile?")) {
      // A failed save only prints a warning to the error stream; the run goes on with the chosen
      // profile.
      if (auto saved = saveDefaultE2EProfile(profile); !saved)
        cmd.Err() << Sprintf("Warning: Could not save default profile: %v\n", saved.error());
      else out << Sprintf("[OK] Saved '%s' as default E2E profile\n", profile);
    }
  }
  if (profile.empty())
    return Failf(
        "no E2E profile configured\n\nRun with --interactive to select a profile:\n  tarnvik test e2e --interactive\n\n"
        "Or specify profile directly:\n  tarnvik test e2e --profile local");

  // The profile is looked up under the backend actually chosen, so one that exists only under
  // another backend is not found; the error then lists the names this backend has.
  const auto backendIt = setup.backend.find(backend);
  const config::ProfileConfig* chosen = nullptr;
  if (backendIt != setup.backend.end())
    if (auto it = backendIt->second.profiles.find(profile); it != backendIt->second.profiles.end())
      chosen = &it->second;
  if (!chosen)
    return Failf("profile '%s' not found for backend '%s'\n\nAvailable profiles: %v", profile, backend,
                 profileNames(setup, backend));

  int64_t timeout = cmd.GetInt("timeout");
  // The flag defaults to 180, so this fallback applies only when 0 is given. It uses e2e.timeout,
  // or 600 when that is not positive.
  if (timeout == 0) timeout = setup.e2e.timeout > 0 ? setup.e2e.timeout : 600;
  // Either the flag or the setup turns notification on; the flag cannot turn it off when the setup
  // enables it.
  const bool notify = cmd.GetBool("notify") || setup.e2e.notify;

  out << " Tarnvik E2E Tests\n"
      << bar() << "\n"
      << Sprintf("Backend:  %s\n", backend) << Sprintf("Profile:  %s\n", profile) << Sprintf("Category: %s\n", category)
      << Sprintf("Timeout:  %ds per test\n", timeout);
  if (notify) out << "Notify:   enabled\n";
  out << "\n";
  describeProfile(out, chosen->agent_models);
  // Flushes the header so it is written out before the runner starts.
  out.flush();
  // The category goes through as given, or "all" when omitted; it is not checked against the
  // listed categories here.
  return testrunner::RunTestsWithProgress(category, backend, profile, timeout, notify);
}

cli::Command testCmd({
    .use = "test",
    .short_text = "Run tests",
    .long_text = "Run unit or E2E tests for Tarnvik",
});
cli::Command testE2ECmd({
    .use = "e2e [category]",
    .short_text = "Run E2E tests with Ollama models",
    .long_text = "Run the end-to-end suite under tests/e2e with a backend and profile of the setup.\n\n"
                 "Categories: run, chat, tdd, integration, all (default)\n\n"
                 "Examples:\n"
                 "  tarnvik test e2e                      # all tests with the default profile\n"
                 "  tarnvik test e2e run                  # only the run tests\n"
                 "  tarnvik test e2e --profile local      # with the profile \"local\"\n"
                 "  tarnvik test e2e --interactive        # choose the profile, optionally save it\n"
                 "  tarnvik test e2e -b ollama -p fast    # another backend and profile\n"
                 "  tarnvik test e2e chat -t 300          # 300 seconds per test\n"
                 "  tarnvik test e2e --notify             # desktop notification when done",
    .run = runE2ETests,
});

}  // namespace

void wireTest(cli::Command& root) {
  testCmd.AddCommand(testE2ECmd);
  root.AddCommand(testCmd);
  testE2ECmd.Flags().StringP("profile", 'p', "", "Profile to use for tests");
  testE2ECmd.Flags().BoolP("interactive", 'i', false, "Select profile interactively");
  testE2ECmd.Flags().StringP("backend", 'b', "", "Override backend (default: from config)");
  testE2ECmd.Flags().IntP("timeout", 't', 180, "Timeout per test in seconds");
  testE2ECmd.Flags().Bool("notify", false, "Desktop notification when complete");
}

}  // namespace tarnvik::cmd
