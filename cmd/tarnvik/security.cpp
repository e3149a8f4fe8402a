// The `security` group: vulnerability scans and fixes.

#include "internal/security/security.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "cmd/tarnvik/commands.hpp"
#include "internal/config/setup.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::cmd {

// Wires a `security scan` command that loads the setup, picks the editor-role model through this
// group flag, and runs a vulnerability scanner over the current directory, fixing what it finds
// when --fix is set. wireSecurity declares the flag on the group's persistent flags, so every
// subcommand of `security` inherits it. runSecurityScan streams each progress line from the
// scanner to the command's output as it arrives, then prints the formatted report. The whole scan
// runs under a context that times out after kSecurityDeadline.
constexpr GroupModelFlag getSecurityProvider{.role = "editor", .help = kModelHelpFromConfig};

namespace {

// Bounds the model rewrites; each scanner and upgrade has the tool limit.
constexpr std::chrono::seconds kSecurityDeadline{600};

Result<void> runSecurityScan(cli::Command& cmd, const cli::Args&) {
  const bool fix = cmd.GetBool("fix");
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load config: %w", loaded.error);
  // A model error is passed on as it is, while a config error is wrapped with its own message.
  auto tool = getSecurityProvider(cmd, loaded.setup);
  if (!tool) return std::unexpected(tool.error());
  const std::string workDir = files::CurrentDir();
  // An empty path is taken to mean CurrentDir failed, and the errno at this point is given as the
  // reason.
  if (workDir.empty()) return Failf("failed to get working directory: %w", Error(std::strerror(errno)));
  security::Scanner scanner = security::NewScanner(tool->provider, tool->model, workDir);
  Context ctx = Context::Background().WithTimeout(kSecurityDeadline);

  std::ostream& out = cmd.Out();
  // The callback keeps a reference to out, which lives for the whole call; each line is flushed so
  // progress shows while the scan is still running.
  scanner.OnProgress([&out](std::string_view line) {
    out << line << "\n";
    out.flush();
  });
  out << "🔒 Scanning for vulnerabilities...\n";
  out.flush();
  // The same fix value goes to the scan and to FormatReport, so the report matches what was
  // attempted.
  auto report = scanner.ScanAndFix(ctx, fix);
  // The scanner's error already says "scan failed".
  if (!report) return std::unexpected(report.error());
  out << security::FormatReport(*report, fix);
  return Ok();
}

cli::Command securityCmd({
    .use = "security",
    .short_text = "Security scanning and vulnerability management",
});
cli::Command securityScanCmd({
    .use = "scan",
    .short_text = "Scan for security vulnerabilities",
    .long_text = "Scan the project's dependencies for known vulnerabilities with the scanner of its language:\n"
                 "  Go:      govulncheck\n"
                 "  Node.js: npm audit\n"
                 "  Python:  safety\n"
                 "  Ruby:    bundle audit\n"
                 "\n"
                 "Examples:\n"
                 "  tarnvik security scan\n"
                 "  tarnvik security scan --fix",
    .run = runSecurityScan,
});

}  // namespace

void wireSecurity(cli::Command& root) {
  root.AddCommand(securityCmd);
  securityCmd.AddCommand(securityScanCmd);
  getSecurityProvider.Declare(securityCmd.PersistentFlags());
  securityScanCmd.Flags().Bool("fix", false, "Automatically fix vulnerabilities");
}

}  // namespace tarnvik::cmd
