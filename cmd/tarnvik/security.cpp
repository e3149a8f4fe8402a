// The `security` group: vulnerability scans and fixes.
#include "cmd/tarnvik/commands.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::cmd {

Result<llm::ToolProvider> getSecurityProvider(const cli::Command& cmd, const config::Setup& setup) {
  return llm::ResolveToolProvider(setup, cmd.GetString("model"), "editor");
}

namespace {

Result<void> runSecurityScan(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command securityCmd({
    .use = "security",
    .short_text = "Security scanning and vulnerability management",
});
cli::Command securityScanCmd({
    .use = "scan",
    .short_text = "Scan for security vulnerabilities",
    .run = runSecurityScan,
});

}  // namespace

void wireSecurity(cli::Command& root) {
  root.AddCommand(securityCmd);
  securityCmd.AddCommand(securityScanCmd);
  securityCmd.PersistentFlags().String("model", "", "LLM model to use (default: from config)");
}

}  // namespace tarnvik::cmd
