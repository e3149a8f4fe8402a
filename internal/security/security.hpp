// The vulnerability scanner of `tarnvik security scan`: runs the project
// language's scanner, reads its output into findings line by line, and with
// a fix asked for upgrades the dependency, or for Go lets the model rewrite
// the project's files that mention the package. The scan alone is also the
// one behind the vulnerability check of `issue commit` (validation).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::security {

// One finding. Each parser fills only some fields: ID, Severity and Package
// come from the Go parser, Severity also from the Node one, CVE from the
// Python and Ruby ones; every parser sets Description to the whole line.
struct Vulnerability {
  std::string ID{};
  std::string Severity{};
  std::string Package{};
  std::string Version{};
  std::string File{};  // the last file the model rewrite wrote for it
  int64_t Line = 0;
  std::string Description{};
  std::string Fix{};
  std::string CVE{};
};

struct SecurityReport {
  std::string Language{};
  std::vector<Vulnerability> Vulnerabilities{};  // in output order
  int64_t FixedCount = 0;
  std::vector<std::string> UpdatedFiles{};  // each once, in the order first met
  std::vector<Error> Errors{};              // the failed fixes
};

class Scanner {
 public:
  Scanner(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir);

  // Scans workDir with the tool of its language and, when fix is set, tries
  // to fix each finding. The context bounds the model requests; every tool
  // (scanner, upgrade, search) runs under proc::ToolTimeout, and a scanner
  // past it fails the scan with the tool and the limit named.
  // "scan failed: unsupported language: %s" for a language without a
  // scanner; "scan failed: no vulnerability scanner available for %s" when
  // the scanner could not be started.
  Result<SecurityReport> ScanAndFix(Context& ctx, bool fix);

  // Receives one status line before each tool that waits on a service
  // ("   running npm audit (needs the npm registry)..."), so a wait on a
  // network that does not answer is never a silent one.
  void OnProgress(std::function<void(std::string_view line)> progress) { progress_ = std::move(progress); }

  // The steps of ScanAndFix, reachable for tests.
  Result<std::vector<Vulnerability>> scan(const std::string& language) const;
  Result<void> fixVulnerability(Context& ctx, const std::string& language, Vulnerability& v) const;
  // Go files under workDir that mention the package's last path element.
  std::vector<std::string> findVulnerableFiles(std::string_view package) const;
  Result<void> fixWithLLM(Context& ctx, Vulnerability& v, std::string_view updateOutput) const;

 private:
  std::shared_ptr<llm::Provider> provider_;
  std::string model_;
  std::string workDir_;
  std::function<void(std::string_view)> progress_;

  // Runs one tool under the tool limit, first saying what it waits for
  // when service is not empty.
  Result<proc::Outcome> runTool(proc::Command cmd, std::string_view name, std::string_view service) const;
};

Scanner NewScanner(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir);

// The one scan of a project's dependencies, for `security scan` and for the
// vulnerability check of `issue commit` alike: the language's scanner
// (go, typescript, python, ruby) runs in workDir under proc::ToolTimeout,
// and its findings are read as ScanAndFix describes, with the same
// failures. progress, when set, receives the line said before the wait on
// the scanner's service; report, when given, receives the stream the
// findings were read from (its start and its end), also when the scan fails.
Result<std::vector<Vulnerability>> ScanProject(const std::string& workDir, const std::string& language,
                                               const std::function<void(std::string_view)>& progress = {},
                                               std::string* report = nullptr);
// Whether ScanProject has a scanner for the language.
bool HasScanner(std::string_view language);

// The scanner a language's scan runs, as a user installs it: its name and
// how ("govulncheck", "go install golang.org/x/vuln/cmd/govulncheck@latest").
struct ScannerTool {
  std::string Name;
  std::string Install;
};
std::optional<ScannerTool> ScannerToolFor(std::string_view language);

// The cause of a scan's failure when its scanner is not installed (not on
// the search path, or it could not be started): the scan did not run, which
// a caller may take as a skipped check rather than a failed one.
const Error& NotInstalled();

// The findings in one stream of the language's scanner's output, read as
// ScanProject reads the stream it takes them from; none for a language
// without a scanner. It never fails.
std::vector<Vulnerability> readFindings(std::string_view language, std::string_view output);

// The summary of the error a scanner reported as JSON, as npm does:
// {"error": {"code": "ENOLOCK", "summary": "This command requires an
// existing lockfile.", ...}}; empty for any other output.
std::string jsonErrorSummary(std::string_view output);

// The field rules of one line.
std::string extractID(std::string_view line, std::string_view prefix);
std::string extractSeverity(std::string_view line);
std::string extractPackage(std::string_view line);
std::string extractCVE(std::string_view line);

// The report of `security scan`, every line of it.
std::string FormatReport(const SecurityReport& report, bool fix);

}  // namespace tarnvik::security
