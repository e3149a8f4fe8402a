// The command tree of tarnvik: one wiring step per command file, run in the
// files' name order at start-up.
#pragma once

#include <ostream>

#include "internal/base/format.hpp"
#include "internal/cli/command.hpp"

namespace tarnvik::cmd {

// The one answer of every command whose handler is not built yet.
inline std::unexpected<Error> notAvailable(const cli::Command& cmd) {
  return Failf("%s is not available yet", cmd.CommandPath());
}

// Records attached by the main wiring step but kept beside their handlers.
extern cli::Command implementCmd;
extern cli::Command issueCmd;
extern cli::Command trainingCmd;

void wireConfigMgmt(cli::Command& root);
void wireContext(cli::Command& root);
void wireCoverage(cli::Command& root);
void wireDo(cli::Command& root);
void wireDocs(cli::Command& root);
void wireEvolve(cli::Command& root);
void wireFeedback(cli::Command& root);
void wireGen(cli::Command& root);
void wireGit(cli::Command& root);
void wireGraph(cli::Command& root);
void wireImplement(cli::Command& root);
void wireIssue(cli::Command& root);
void wireMain(cli::Command& root);
void wireMerge(cli::Command& root);
void wireModel(cli::Command& root);
void wirePerf(cli::Command& root);
void wireRefactor(cli::Command& root);
void wireSecurity(cli::Command& root);
void wireSkills(cli::Command& root);
void wireStats(cli::Command& root);
void wireTest(cli::Command& root);
void wireTraining(cli::Command& root);

// The root with the whole tree attached.
cli::Command& BuildRoot();

}  // namespace tarnvik::cmd
