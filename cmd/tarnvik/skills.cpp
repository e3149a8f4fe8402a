// The `skills` group: the library of coding guides under ~/.tarnvik/skills.
#include "cmd/tarnvik/commands.hpp"

namespace tarnvik::cmd {
namespace {

Result<void> runSkillsList(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runSkillsInstall(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runSkillsInstallAll(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runSkillsShow(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runSkillsRemove(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command skillsCmd({.use = "skills", .short_text = "Manage coding skills/guidelines"});
cli::Command skillsListCmd({
    .use = "list",
    .short_text = "List available and installed skills",
    .run = runSkillsList,
});
cli::Command skillsInstallCmd({
    .use = "install <name|url>",
    .short_text = "Install a skill from built-in library or URL",
    .args = cli::ExactArgs(1),
    .run = runSkillsInstall,
});
cli::Command skillsInstallAllCmd({
    .use = "install-all",
    .short_text = "Install all built-in skills",
    .run = runSkillsInstallAll,
});
cli::Command skillsShowCmd({
    .use = "show <name>",
    .short_text = "Display the contents of a skill",
    .args = cli::ExactArgs(1),
    .run = runSkillsShow,
});
cli::Command skillsRemoveCmd({
    .use = "remove <name>",
    .aliases = {"uninstall", "rm"},
    .short_text = "Remove an installed skill",
    .args = cli::ExactArgs(1),
    .run = runSkillsRemove,
});

}  // namespace

void wireSkills(cli::Command& root) {
  root.AddCommand(skillsCmd);
  skillsCmd.AddCommands({&skillsListCmd, &skillsInstallCmd, &skillsInstallAllCmd, &skillsShowCmd,
                         &skillsRemoveCmd});
}

}  // namespace tarnvik::cmd
