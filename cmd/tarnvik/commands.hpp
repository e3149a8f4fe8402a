// The command tree of tarnvik: one wiring step per command file, run in the
// files' name order at start-up.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/cli/command.hpp"

namespace tarnvik::config {
struct BackendConfig;
struct Setup;
}  // namespace tarnvik::config
namespace tarnvik::llm {
class Provider;
struct ToolProvider;
}  // namespace tarnvik::llm

namespace tarnvik::cmd {

// The setup's record of the backend named name; an empty one when the setup
// has none, so an unconfigured name still gets a provider.
config::BackendConfig backendConfig(const config::Setup& setup, const std::string& name);
// The provider of that record (llm::NewPrimaryProvider), for every command
// that talks to the setup's backends.
std::shared_ptr<llm::Provider> backendProvider(const config::Setup& setup, const std::string& name);

// The first word of one line of standard input: an empty line is an empty
// answer, and words after the first never carry into the next question. The
// end of input answers like an empty line.
std::string readWord();

// The --model flag of a tool command group and the model it gives: one
// declaration and one resolver for every group, with what differs (the agent
// role asked of the backend when the flag is empty, the help text) given by
// the group. Each group's own is get<Group>Provider in its file.
inline constexpr std::string_view kModelHelp = "LLM model to use";
inline constexpr std::string_view kModelHelpFromConfig = "LLM model to use (default: from config)";
struct GroupModelFlag {
  std::string_view role;
  std::string_view help;

  // Declares --model, a text with an empty default: on the group's
  // persistent flags, or on a command's own when it has no children.
  void Declare(cli::FlagSet& flags) const;
  // llm::ResolveToolProvider from the setup just loaded and the flag, read
  // from cmd, the running command, or any of its parents.
  Result<llm::ToolProvider> operator()(const cli::Command& cmd, const config::Setup& setup) const;
};

// Records attached by the main wiring step but kept beside their handlers.
extern cli::Command implementCmd;
extern cli::Command issueCmd;
extern cli::Command trainingCmd;

void wireBackend(cli::Command& root);
void wireConfig(cli::Command& root);
void wireConfigMgmt(cli::Command& root);
void wireContext(cli::Command& root);
void wireCoverage(cli::Command& root);
void wireDetectLanguage(cli::Command& root);
void wireDo(cli::Command& root);
void wireDocs(cli::Command& root);
void wireEvolve(cli::Command& root);
void wireFeedback(cli::Command& root);
void wireGen(cli::Command& root);
void wireGit(cli::Command& root);
void wireGraph(cli::Command& root);
void wireImplement(cli::Command& root);
void wireIssue(cli::Command& root);
void wireKey(cli::Command& root);
void wireLogin(cli::Command& root);
void wireMain(cli::Command& root);
void wireMerge(cli::Command& root);
void wireML(cli::Command& root);
void wireModel(cli::Command& root);
void wireModes(cli::Command& root);
void wirePerf(cli::Command& root);
void wireProfile(cli::Command& root);
void wireRefactor(cli::Command& root);
void wireSecurity(cli::Command& root);
void wireSetup(cli::Command& root);
void wireSkills(cli::Command& root);
void wireStats(cli::Command& root);
void wireTest(cli::Command& root);
void wireTraining(cli::Command& root);

// The root with the whole tree attached.
cli::Command& BuildRoot();

}  // namespace tarnvik::cmd
