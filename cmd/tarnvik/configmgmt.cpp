// The `cfg` group: the project's configuration files.

#include "internal/configmgmt/configmgmt.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/context.hpp"
#include "internal/config/setup.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::cmd {

// The model flag of the cfg group, with the editor role; wireConfigMgmt declares it on the group's
// persistent flags so list and update both accept it, and newConfigManager resolves it against the
// loaded setup.
constexpr GroupModelFlag getConfigProvider{.role = "editor", .help = kModelHelp};

namespace {

// The manager for the working directory, after the setup and the provider
// have been checked.
Result<configmgmt::Manager> newConfigManager(const cli::Command& cmd) {
  // The setup is loaded before anything else, so a broken setup ends the command before any
  // provider is resolved or any directory is read.
  config::Loaded loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load config: %w", loaded.error);
  // The flag and the setup together pick the provider and the model; a resolution error is passed
  // on as it is, without extra wrapping.
  auto resolved = getConfigProvider(cmd, loaded.setup);
  if (!resolved) return Fail(resolved.error());
  std::error_code ec;
  // The error_code overload of current_path reports a failure through ec instead of throwing, and
  // its message is wrapped into an Error here.
  const std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return Failf("failed to get working directory: %w", Error(ec.message()));
  // The manager gets the resolved provider and model and works on the working directory, given as
  // a plain string.
  return configmgmt::NewManager(resolved->provider, resolved->model, dir.string());
}

Result<void> runConfigList(cli::Command& cmd, const cli::Args&) {
  auto manager = newConfigManager(cmd);
  if (!manager) return Fail(manager.error());
  // Detection has a 60-second deadline, and Cancel right after the call releases the context
  // whatever the result.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  // Listing passes an empty environment, key and value and false for apply; of the report only
  // Detected is read.
  const configmgmt::ConfigReport report = manager->DetectAndUpdate(ctx, "", "", "", false);
  ctx.Cancel();

  std::ostream& out = cmd.Out();
  // Finding nothing is a message and a success, not an error.
  if (report.Detected.empty()) {
    out << "No configuration files detected\n";
    return Ok();
  }
  out << Sprintf("📋 Found %d configuration file(s):\n\n", report.Detected.size());
  // Environments in the order they first appear among the files.
  std::vector<std::string> environments;
  // Collects each environment once, in first-seen order: files with environments production,
  // development, production give [production, development].
  for (const auto& file : report.Detected)
    if (std::ranges::find(environments, file.Environment) == environments.end())
      environments.push_back(file.Environment);
  // Each environment rescans every detected file, so within a group files keep their report order;
  // in the example above both production files print before the development one.
  for (const std::string& env : environments) {
    out << Sprintf("Environment: %s\n", env);
    for (const auto& file : report.Detected)
      if (file.Environment == env) out << Sprintf("  - %s [%s]\n", file.Path, file.Format);
    out << "\n";
  }
  return Ok();
}

// ExactArgs(2) on cfgUpdateCmd guarantees that args[0] and args[1] exist.
Result<void> runConfigUpdate(cli::Command& cmd, const cli::Args& args) {
  auto manager = newConfigManager(cmd);
  if (!manager) return Fail(manager.error());
  const std::string& key = args[0];
  const std::string& value = args[1];
  // The apply and env flags are declared on cfgUpdateCmd in wireConfigMgmt; without --apply the
  // changes are only shown.
  const bool apply = cmd.GetBool("apply");

  std::ostream& out = cmd.Out();
  // One deadline for every request of the run.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(300));
  out << Sprintf("🔧 Updating %s...\n", key);
  // Flushed so the progress line appears before the call, which may run until the 300-second
  // deadline.
  out.flush();
  // An unset --env arrives as an empty string.
  const configmgmt::ConfigReport report = manager->DetectAndUpdate(ctx, cmd.GetString("env"), key, value, apply);
  ctx.Cancel();

  if (!report.Changes.empty()) {
    out << "\n📝 Changes:\n";
    for (size_t i = 0; i < report.Changes.size(); ++i) {
      const configmgmt::ConfigChange& change = report.Changes[i];
      // Changes are numbered from 1, so the first entry is printed as "1.".
      out << Sprintf("\n%d. %s [%s]\n", i + 1, change.File, change.Environment);
      out << Sprintf("   Key: %s\n", change.Key);
      // An empty OldValue leaves out the Old line.
      if (!change.OldValue.empty()) out << Sprintf("   Old: %s\n", change.OldValue);
      out << Sprintf("   New: %s\n", change.NewValue);
    }
    if (apply) {
      out << Sprintf("\n✅ Applied %d change(s)\n", report.Changes.size());
      if (!report.UpdatedFiles.empty()) {
        out << "\nUpdated files:\n";
        for (const std::string& path : report.UpdatedFiles) out << Sprintf("  - %s\n", path);
      }
    } else {
      out << "\n💡 Run with --apply to apply changes\n";
    }
  }
  if (!report.Errors.empty()) {
    out << Sprintf("\n⚠️  %d error(s) occurred:\n", report.Errors.size());
    for (const Error& err : report.Errors) out << Sprintf("  - %v\n", err);
  }
  // Neither changes nor errors is only a warning; the command still succeeds.
  if (report.Changes.empty() && report.Errors.empty()) out << "⚠️  No matching configuration files found\n";
  // Every file that was tried failed: the run achieved nothing.
  if (report.Changes.empty() && !report.Errors.empty()) return Failf("configuration update failed: every file failed");
  return Ok();
}

// The group has no run handler of its own and only holds list and update.
cli::Command cfgCmd({.use = "cfg", .short_text = "Configuration file management"});
cli::Command cfgListCmd({
    .use = "list",
    .short_text = "List detected configuration files",
    .run = runConfigList,
});
cli::Command cfgUpdateCmd({
    .use = "update <key> <value>",
    .short_text = "Update configuration value",
    .long_text = "Update a configuration value in the project's configuration files.\n\n"
                 "Examples:\n"
                 "  # Update a key in every configuration file\n"
                 "  tarnvik cfg update DATABASE_URL postgres://localhost/app\n\n"
                 "  # Update the port in the production files only\n"
                 "  tarnvik cfg update --env=production PORT 8080\n\n"
                 "  # Apply the changes immediately\n"
                 "  tarnvik cfg update --apply API_URL https://api.example.com",
    .args = cli::ExactArgs(2),
    .run = runConfigUpdate,
});

}  // namespace

// Attaches the cfg group to root, hangs list and update under it and declares the flags they read.
void wireConfigMgmt(cli::Command& root) {
  root.AddCommand(cfgCmd);
  cfgCmd.AddCommands({&cfgListCmd, &cfgUpdateCmd});
  // Declared as persistent, so both subcommands inherit the model flag.
  getConfigProvider.Declare(cfgCmd.PersistentFlags());
  cfgUpdateCmd.Flags().String("env", "", "Target environment (production, development, test)");
  cfgUpdateCmd.Flags().Bool("apply", false, "Apply changes immediately");
}

}  // namespace tarnvik::cmd
