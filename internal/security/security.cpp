#include "internal/security/security.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/langdetect/langdetect.hpp"
#include "internal/proc/bounded.hpp"
#include "internal/proc/capture.hpp"
#include "internal/proc/proc.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::security {

namespace {

// The prefix at its first occurrence and the run of digits and "-" after it.
std::string prefixedNumber(std::string_view line, std::string_view prefix) {
  const size_t at = line.find(prefix);
  if (at == std::string_view::npos) return "";
  size_t end = at + prefix.size();
  while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '-')) ++end;
  return std::string(line.substr(at, end - at));
}

// Whether a line of a scanner's output is a finding, and its fields.
using LineRule = bool (*)(std::string_view line, Vulnerability& v);

// How a scanner's output reads.
struct Format {
  LineRule rule = nullptr;
  // npm audit's findings count only when its report speaks of
  // "vulnerabilities" somewhere.
  bool needsSummary = false;
  // govulncheck's report is JSON whose lines name a finding's identifier
  // and what it is apart: read as a whole when it parses as one.
  bool goJSON = false;
};

// The most of a report kept whole to be read as JSON; a longer one is read
// by its lines alone.
constexpr size_t kMaxWholeReport = size_t{32} << 20;

std::string jsonText(const base::json& doc, std::string_view key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const base::json* jsonMember(const base::json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  const auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// The first element of an array member, when it is an object.
const base::json* firstObject(const base::json& doc, std::string_view key) {
  const base::json* list = jsonMember(doc, key);
  if (!list || !list->is_array() || list->empty() || !list->front().is_object()) return nullptr;
  return &list->front();
}

// A finding from one OSV record: its identifier, what it says (the summary,
// else the details) and the severity its words give.
Vulnerability fromOSV(const base::json& osv, std::string package) {
  Vulnerability v;
  v.ID = jsonText(osv, "id");
  std::string said = jsonText(osv, "summary");
  if (said.empty()) said = jsonText(osv, "details");
  v.Description = base::OneLine(said);
  v.Severity = extractSeverity(v.Description);
  if (package.empty()) {
    if (const base::json* affected = firstObject(osv, "affected"))
      if (const base::json* pkg = jsonMember(*affected, "package"); pkg && pkg->is_object())
        package = jsonText(*pkg, "name");
  }
  v.Package = std::move(package);
  return v;
}

// The findings of govulncheck's JSON report, each vulnerability once in
// the order the report names it: the older single document ({"Vulns":
// [{"OSV": {...}, "Modules": [{"Path": ...}]}]}) or the stream of objects
// of later versions ({"osv": {...}} records, {"finding": {"osv": id,
// "trace": [{"module": ...}]}} findings). Nothing when the text is not such
// a report.
std::optional<std::vector<Vulnerability>> readGoVulnJSON(std::string_view text) {
  auto values = base::ParseJSONSequence(text);
  if (!values || values->empty()) return std::nullopt;
  for (const base::json& v : *values)
    if (!v.is_object()) return std::nullopt;
  std::vector<Vulnerability> found;
  if (values->size() == 1 && jsonMember(values->front(), "Vulns")) {
    const base::json& vulns = *jsonMember(values->front(), "Vulns");
    if (!vulns.is_array()) return found;
    for (const base::json& entry : vulns) {
      const base::json* osv = jsonMember(entry, "OSV");
      if (!osv || !osv->is_object()) continue;
      const base::json* module = firstObject(entry, "Modules");
      Vulnerability v = fromOSV(*osv, module ? jsonText(*module, "Path") : "");
      if (!v.ID.empty()) found.push_back(std::move(v));
    }
    return found;
  }
  std::map<std::string, const base::json*> records;
  for (const base::json& v : *values)
    if (const base::json* osv = jsonMember(v, "osv"); osv && osv->is_object())
      records.emplace(jsonText(*osv, "id"), osv);
  std::set<std::string> seen;
  for (const base::json& v : *values) {
    const base::json* finding = jsonMember(v, "finding");
    if (!finding || !finding->is_object()) continue;
    const std::string id = jsonText(*finding, "osv");
    if (id.empty() || !seen.insert(id).second) continue;
    const base::json* frame = firstObject(*finding, "trace");
    std::string module = frame ? jsonText(*frame, "module") : "";
    const auto record = records.find(id);
    Vulnerability one = record != records.end() ? fromOSV(*record->second, std::move(module))
                                                : Vulnerability{.ID = id, .Severity = "Unknown", .Package = module};
    one.ID = id;
    found.push_back(std::move(one));
  }
  return found;
}

// The findings of one stream of a scanner's output, read a line at a time
// as it comes (split at line feeds only), and the first thing it said.
class Findings {
 public:
  explicit Findings(Format format) : format_(format) {}

  void Line(std::string_view line) {
    if (format_.goJSON && whole_.size() <= kMaxWholeReport) {
      whole_.append(line);
      whole_ += '\n';
    }
    Vulnerability v;
    if (format_.rule(line, v)) {
      v.Description = std::string(line);
      found_.push_back(std::move(v));
    }
    if (!summary_) summary_ = line.contains("vulnerabilities");
    if (said_.empty()) said_ = base::TrimSpace(line).substr(0, proc::kKeptToolOutput);
    if (base::ToLower(line).contains("error")) lastError_ = base::TrimSpace(line);
  }
  // The findings in output order; the reader is spent afterwards.
  std::vector<Vulnerability> Take() {
    if (format_.needsSummary && !summary_) return {};
    if (format_.goJSON && whole_.size() <= kMaxWholeReport)
      if (auto report = readGoVulnJSON(whole_)) return std::move(*report);
    return std::move(found_);
  }
  // The first line that is not blank, trimmed; empty when there is none.
  const std::string& said() const { return said_; }
  // The last line that speaks of an error, trimmed; empty when none did.
  const std::string& lastError() const { return lastError_; }

 private:
  Format format_;
  std::vector<Vulnerability> found_;
  bool summary_ = false;
  std::string whole_;  // the report as it came, while it is short enough
  std::string said_;
  std::string lastError_;
};

// A child that never ran: not found, not executable, no such directory.
// (A child killed by a signal also has no exit status, but it did run.)
bool didNotStart(const proc::Outcome& o) {
  return o.exit_code == -1 && o.error && o.error.message().rfind("signal:", 0) != 0;
}

struct Scan {
  std::vector<std::string> args;
  Format format;
  std::string name;     // as the messages call it
  std::string service;  // what it waits on
  // The programs the scan needs on the search path (bundle audit is
  // bundler's way to start bundler-audit), and what to install for them.
  std::vector<std::string> needs;
  ScannerTool tool;
};

bool noPackage(std::string_view pkg) { return pkg.empty() || pkg.front() == '-'; }

std::string fixPrompt(const Vulnerability& v, std::string_view updateOutput, std::string_view path,
                      std::string_view content) {
  std::string p = "Fix security vulnerability in code:\n\n";
  p += "Vulnerability: " + v.ID + "\n";
  p += "ID: " + v.ID + "\n";
  p += "Severity: " + v.Severity + "\n";
  p += "Package: " + v.Package + "\n";
  p += "Description: " + v.Description + "\n\n";
  p += "Error when trying to update: " + std::string(updateOutput) + "\n\n";
  p += "File: " + std::string(path) + "\n";
  p += "Content:\n" + std::string(content) + "\n\n";
  p += "Provide a secure fix. Return ONLY the complete updated file content.";
  return p;
}

std::string cutDescription(const std::string& d) { return d.size() > 100 ? d.substr(0, 97) + "..." : d; }

}  // namespace

std::string extractID(std::string_view line, std::string_view prefix) { return prefixedNumber(line, prefix); }

std::string extractSeverity(std::string_view line) {
  const std::string lower = base::ToLower(line);
  for (std::string_view word : {"critical", "high", "medium", "moderate", "low"}) {
    if (!lower.contains(word)) continue;
    std::string s(word);
    s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
  }
  return "Unknown";
}

std::string extractPackage(std::string_view line) {
  const std::vector<std::string> fields = base::Fields(line);
  for (size_t i = 0; i + 1 < fields.size(); ++i)
    if (fields[i].contains("/")) return fields[i + 1];
  return "";
}

std::string extractCVE(std::string_view line) { return prefixedNumber(line, "CVE-"); }

std::string jsonErrorSummary(std::string_view output) {
  const std::string_view text = base::TrimSpace(output);
  // A cut text (the collected output keeps its start and end) is no JSON.
  if (!text.starts_with('{') || output.size() >= proc::kKeptToolOutput) return "";
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_object()) return "";
  const auto error = doc->find("error");
  if (error == doc->end() || !error->is_object()) return "";
  const auto summary = error->find("summary");
  if (summary == error->end() || !summary->is_string()) return "";
  return std::string(base::TrimSpace(summary->get_ref<const std::string&>()));
}

namespace {

bool goVulnCheckLine(std::string_view line, Vulnerability& v) {
  if (!line.contains("vulnerability") || !line.contains("GO-") || base::Fields(line).size() <= 1) return false;
  v.ID = extractID(line, "GO-");
  v.Severity = extractSeverity(line);
  v.Package = extractPackage(line);
  return true;
}

bool npmAuditLine(std::string_view line, Vulnerability& v) {
  if (!line.contains("severity")) return false;
  v.Severity = extractSeverity(line);
  return true;
}

bool safetyLine(std::string_view line, Vulnerability& v) {
  if (!line.contains("vulnerability") && !line.contains("CVE")) return false;
  v.CVE = extractCVE(line);
  return true;
}

bool bundleAuditLine(std::string_view line, Vulnerability& v) {
  if (!line.contains("CVE") && !line.contains("vulnerability")) return false;
  v.CVE = extractCVE(line);
  return true;
}

}  // namespace

Scanner::Scanner(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir)
    : provider_(std::move(provider)), model_(std::move(model)), workDir_(std::move(workDir)) {}

Scanner NewScanner(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir) {
  return Scanner(std::move(provider), std::move(model), std::move(workDir));
}

namespace {

// Runs one tool under the tool limit, first saying what it waits for when
// service is not empty.
Result<proc::Outcome> runBounded(const proc::Command& cmd, std::string_view name, std::string_view service,
                                 const std::function<void(std::string_view)>& progress) {
  auto limit = proc::ToolTimeout();
  if (!limit) return Fail(limit.error());
  if (!service.empty() && progress) progress(Sprintf("   running %s (needs %s)...", base::OneLine(name), service));
  return proc::RunWithin(cmd, *limit, name);
}

// The scanner of a language, if it has one.
std::optional<Scan> scannerFor(std::string_view language) {
  if (language == "go")
    return Scan{{"govulncheck", "-json", "./..."},
                {goVulnCheckLine, false, true},
                "govulncheck",
                "the Go vulnerability database",
                {"govulncheck"},
                {"govulncheck", "go install golang.org/x/vuln/cmd/govulncheck@latest"}};
  if (language == "typescript")
    return Scan{{"npm", "audit", "--json"},
                {npmAuditLine, true},
                "npm audit",
                "the npm registry",
                {"npm"},
                {"npm", "install Node.js, which comes with npm"}};
  if (language == "python")
    return Scan{{"safety", "check", "--json"},       {safetyLine}, "safety check",
                "the Safety vulnerability database", {"safety"},   {"safety", "pip install safety"}};
  if (language == "ruby")
    return Scan{
        {"bundle", "audit", "check"}, {bundleAuditLine},           "bundle audit",
        "the Ruby advisory database", {"bundle", "bundler-audit"}, {"bundle-audit", "gem install bundler-audit"}};
  return std::nullopt;
}

// A fix's tool: its exit status alone decides.
Result<void> fixOutcome(const Result<proc::Outcome>& o) {
  if (!o) return Fail(o.error());
  if (!o->ok()) return Fail(o->error);
  return Ok();
}

}  // namespace

std::vector<Vulnerability> readFindings(std::string_view language, std::string_view output) {
  const std::optional<Scan> scan = scannerFor(language);
  if (!scan) return {};
  Findings findings(scan->format);
  for (std::string_view line : base::SplitLines(output)) findings.Line(line);
  return findings.Take();
}

Result<proc::Outcome> Scanner::runTool(proc::Command cmd, std::string_view name, std::string_view service) const {
  return runBounded(cmd, name, service, progress_);
}

bool HasScanner(std::string_view language) { return scannerFor(language).has_value(); }

std::optional<ScannerTool> ScannerToolFor(std::string_view language) {
  if (auto s = scannerFor(language)) return s->tool;
  return std::nullopt;
}

const Error& NotInstalled() {
  static const Error e("vulnerability scanner not installed", ErrorCode::kNotFound);
  return e;
}

Result<std::vector<Vulnerability>> ScanProject(const std::string& workDir, const std::string& language,
                                               const std::function<void(std::string_view)>& progress,
                                               std::string* report) {
  const std::optional<Scan> found = scannerFor(language);
  if (!found) return Failf("unsupported language: %s", language);
  const Scan& s = *found;

  // A scanner that cannot run has found nothing, which must not read as a
  // clean project; the caller tells it from a failed scan by NotInstalled.
  const auto unavailable = [&] {
    return Fail(Error(Sprintf("no vulnerability scanner available for %s", language), NotInstalled()));
  };
  for (const std::string& program : s.needs)
    if (!proc::LookPath(program)) return unavailable();
  // Each stream is read apart as it comes, so a scanner may print without
  // end; which one holds the report is known only once it has exited.
  Findings out(s.format), err(s.format);
  const auto read = [&](std::string_view line, proc::Stream from) {
    (from == proc::Stream::kStdout ? out : err).Line(line);
  };
  auto ran = runBounded(
      proc::Command{
          .args = s.args,
          .dir = workDir,
          .output = proc::OutputMode::kLines,
          .on_line = read,
          .keep_bytes = proc::kKeptToolOutput,
      },
      s.name, s.service, progress);
  if (!ran) return Fail(ran.error());
  const proc::Outcome& o = *ran;
  Findings* reader = &out;
  if (!o.ok()) {
    // govulncheck reports its own trouble on standard error. The others may
    // end with a non-zero status just for having found something (npm audit
    // does), with the report on standard output: standard error counts only
    // when that is empty.
    if (language == "go") {
      if (!o.stderr_text.empty()) reader = &err;
    } else if (o.stdout_text.empty()) {
      reader = &err;
    }
  }
  if (report) *report = reader == &out ? o.stdout_text : o.stderr_text;
  // A scanner that never answered found nothing: its time is up.
  if (o.error.Is(ErrorCode::kDeadlineExceeded)) return Fail(o.error);
  if (didNotStart(o)) return unavailable();
  std::vector<Vulnerability> vulns = reader->Take();
  // A non-zero exit with nothing readable in it is the scanner's own
  // failure (no module, a network error), not a clean project.
  if (!o.ok() && vulns.empty()) {
    // The scanner's own reason first: its JSON error's summary, or the last
    // error line of its standard error; else the first thing it said.
    std::string said = jsonErrorSummary(o.stdout_text);
    if (said.empty()) said = err.lastError();
    for (const Findings* stream : {reader, &err, &out}) {
      if (!said.empty()) break;
      said = stream->said();
    }
    if (said.empty()) return Failf("%s: %w", s.args[0], o.error);
    return Failf("%s: %v: %s", s.args[0], o.error, said);
  }
  return vulns;
}

Result<std::vector<Vulnerability>> Scanner::scan(const std::string& language) const {
  return ScanProject(workDir_, language, progress_);
}

Result<SecurityReport> Scanner::ScanAndFix(Context& ctx, bool fix) {
  SecurityReport report;
  report.Language = langdetect::DetectLanguage(workDir_);
  auto found = scan(report.Language);
  if (!found) return Failf("scan failed: %w", found.error());
  report.Vulnerabilities = std::move(*found);
  if (!fix) return report;
  for (Vulnerability& v : report.Vulnerabilities) {
    if (auto fixed = fixVulnerability(ctx, report.Language, v); !fixed) {
      report.Errors.push_back(Errorf("failed to fix %s: %w", v.ID, fixed.error()));
      continue;
    }
    ++report.FixedCount;
    if (!v.File.empty() &&
        std::find(report.UpdatedFiles.begin(), report.UpdatedFiles.end(), v.File) == report.UpdatedFiles.end())
      report.UpdatedFiles.push_back(v.File);
  }
  return report;
}

Result<void> Scanner::fixVulnerability(Context& ctx, const std::string& language, Vulnerability& v) const {
  const auto fixTool = [&](std::vector<std::string> args, const std::string& name, std::string_view service) {
    return runTool(
        proc::Command{
            .args = std::move(args), .dir = workDir_, .merge_stderr = true, .keep_bytes = proc::kKeptToolOutput},
        name, service);
  };
  if (language == "go") {
    if (noPackage(v.Package)) return Failf("no package specified");
    const auto get = fixTool({"go", "get", "-u", v.Package}, "go get -u " + v.Package, "the Go module proxy");
    if (!get) return Fail(get.error());
    if (get->ok()) return fixOutcome(fixTool({"go", "mod", "tidy"}, "go mod tidy", "the Go module proxy"));
    // Out of time is no failed upgrade for the model to work around.
    if (get->error.Is(ErrorCode::kDeadlineExceeded)) return Fail(get->error);
    return fixWithLLM(ctx, v, get->combined);
  }
  if (language == "typescript")
    return fixOutcome(fixTool({"npm", "audit", "fix"}, "npm audit fix", "the npm registry"));
  if (language == "python") {
    if (noPackage(v.Package)) return Failf("no package specified");
    return fixOutcome(fixTool({"pip", "install", "--upgrade", v.Package}, "pip install --upgrade " + v.Package,
                              "the Python package index"));
  }
  if (language == "ruby") return fixOutcome(fixTool({"bundle", "update"}, "bundle update", "the RubyGems server"));
  return Failf("unsupported language: %s", language);
}

std::vector<std::string> Scanner::findVulnerableFiles(std::string_view package) const {
  const size_t slash = package.rfind('/');
  const std::string pattern(slash == std::string_view::npos ? package : package.substr(slash + 1));
  // The pattern comes from the scanner's output: -e and "--" keep it from
  // being read as an option or the directory as one.
  const auto o = runTool(
      proc::Command{
          .args = {"grep", "-rl", "--include=*.go", "-e", pattern, "--", workDir_},
          .dir = workDir_,
      },
      "grep", "");
  std::vector<std::string> out;
  if (!o || !o->ok()) return out;
  for (std::string_view line : base::SplitLines(base::TrimSpace(o->stdout_text))) {
    if (line.empty() || line.contains("vendor/")) continue;
    out.emplace_back(line);
  }
  return out;
}

Result<void> Scanner::fixWithLLM(Context& ctx, Vulnerability& v, std::string_view updateOutput) const {
  const std::vector<std::string> candidates = findVulnerableFiles(v.Package);
  if (candidates.empty()) return Failf("no vulnerable files found");
  for (const std::string& path : candidates) {
    // A match that leads outside the project, or is no regular file, is
    // neither sent nor rewritten.
    auto content = tools::readProjectFile(workDir_, path);
    if (!content) continue;
    auto resp =
        llm::Ask(ctx, *provider_, model_, "You are a security expert that fixes vulnerabilities safely and correctly.",
                 fixPrompt(v, updateOutput, path, *content));
    if (!resp) return std::unexpected(resp.error());
    // A fix rewrites the file whole and keeps what it declared.
    answer::FileRequest req{
        .path = path,
        .extract = [](std::string_view answer) { return extract::ClosedBlockOrTaggedFence(answer, "go"); },
        .kind = tools::FileKind::kGo,
        // Only what uses the vulnerable package may change.
        .write = {.keepDeclarations = true, .mayChangeUsersOfImport = v.Package}};
    auto written = answer::FileFromReply(*resp, workDir_, req);
    if (!written && written.error().Is(answer::CutOff())) return Fail(written.error());
    if (!written) return Failf("%s: %w", path, written.error());
    v.File = path;
  }
  return Ok();
}

std::string FormatReport(const SecurityReport& report, bool fix) {
  const std::vector<Vulnerability>& vulns = report.Vulnerabilities;
  if (vulns.empty()) return "✅ No vulnerabilities detected\n";
  std::string out = Sprintf("\n⚠️  Found %d vulnerabilit(y/ies):\n", vulns.size());
  int64_t critical = 0, high = 0;
  for (size_t i = 0; i < vulns.size(); ++i) {
    const Vulnerability& v = vulns[i];
    out += Sprintf("\n%d. ", i + 1);
    if (!v.ID.empty()) out += v.ID + " ";
    else if (!v.CVE.empty()) out += v.CVE + " ";
    out += "[" + v.Severity + "]";
    if (!v.Package.empty()) out += " in " + v.Package;
    out += "\n";
    if (!v.Description.empty()) out += "   " + cutDescription(v.Description) + "\n";
    if (v.Severity == "Critical") ++critical;
    if (v.Severity == "High") ++high;
  }
  out += "\n📊 Summary:\n";
  out += Sprintf("   Language: %s\n", report.Language);
  out += Sprintf("   Total: %d\n", vulns.size());
  if (critical > 0) out += Sprintf("   Critical: %d\n", critical);
  if (high > 0) out += Sprintf("   High: %d\n", high);
  if (!fix) return out + "\n💡 Run with --fix to automatically fix vulnerabilities\n";
  out += "\n🔧 Fix Results:\n";
  out += Sprintf("   Fixed: %d\n", report.FixedCount);
  if (!report.UpdatedFiles.empty()) {
    out += Sprintf("   Updated files: %d\n", report.UpdatedFiles.size());
    for (const std::string& f : report.UpdatedFiles) out += Sprintf("     - %s\n", f);
  }
  if (!report.Errors.empty()) {
    out += Sprintf("\n⚠️  %d error(s) during fixing:\n", report.Errors.size());
    for (const Error& e : report.Errors) out += Sprintf("   - %v\n", e);
  }
  if (report.FixedCount > 0)
    out += "\n✅ Vulnerabilities fixed\n⚠️  Run tests to verify fixes before committing\n";
  return out;
}

}  // namespace tarnvik::security
