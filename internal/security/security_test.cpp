/*
 * Tests the line field rules, the per-language finding readers, the report text and the Scanner's
 * scan, file search and package checks. The Project fixture puts a temporary bin directory first
 * on PATH, so shell scripts written by tool() run in place of the real scanners. Each scan test
 * writes a script, calls scan, and compares the findings or error it returns.
 */
#include "internal/security/security.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/files/files.hpp"

namespace tarnvik::security {
namespace {

namespace fs = std::filesystem;

// Each line runs through all four extractors. The table expects these rules: the first field
// starting with the prefix, without a trailing colon, is the ID; the package is the field after
// the first one holding a slash; the severity is capitalised, and "Unknown" when no word matches;
// the CVE is the first CVE- field, without its comma.
TEST(FieldRules, OneLineEach) {
  struct Case {
    std::string line, id, severity, package, cve;
  };
  for (const Case& c : {
           Case{"GO-2023-1234: vulnerability in golang.org/x/net net/http critical", "GO-2023-1234", "Critical",
                "net/http", ""},
           Case{"x GO-2024-1 GO-2024-2 high", "GO-2024-1", "High", "", ""},
           Case{"GO-: nothing", "GO-", "Unknown", "", ""},
           Case{"please follow a/b", "", "Low", "", ""},  // "follow" holds "low"; a/b is the last field
           Case{"Moderate and MEDIUM", "", "Medium", "", ""},
           Case{"see CVE-2018-18074, CVE-2019-1", "", "Unknown", "", "CVE-2018-18074"},
           Case{"CVE: none here", "", "Unknown", "", ""},
           Case{"a/b -rf c", "", "Unknown", "-rf", ""},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(extractID(c.line, "GO-"), c.id);
    EXPECT_EQ(extractSeverity(c.line), c.severity);
    EXPECT_EQ(extractPackage(c.line), c.package);
    EXPECT_EQ(extractCVE(c.line), c.cve);
  }
}

// Only the first of the Go lines becomes a finding. Lines are split at the newline only, so its
// Description keeps the carriage return.
TEST(Parsers, LinesAsTheyStand) {
  auto g = readFindings("go", "GO-2023-1 vulnerability in a/b c low\r\nvulnerability-GO-\nGO-2023-2 only\n\n");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].ID, "GO-2023-1");
  EXPECT_EQ(g[0].Package, "c");
  EXPECT_EQ(g[0].Description, "GO-2023-1 vulnerability in a/b c low\r");  // not trimmed

  // npm: nothing at all without the word "vulnerabilities" anywhere.
  EXPECT_TRUE(readFindings("typescript", "{\"severity\": \"high\"}\n").empty());
  // The word "vulnerabilities" opens the npm reading. Only the line holding "severity" is taken,
  // and its severity comes back capitalised.
  auto n = readFindings("typescript", "{\"vulnerabilities\": {\n  \"severity\": \"moderate\",\n  \"via\": []\n}}");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Severity, "Moderate");
  EXPECT_EQ(n[0].Description, "  \"severity\": \"moderate\",");

  // "vulnerabilities: 0" does not contain "vulnerability", so only the CVE line counts here.
  // Python's reader leaves Package empty.
  auto p = readFindings("python", "-> Vulnerability found in x\nCVE-2020-1 here\nvulnerabilities: 0\n");
  ASSERT_EQ(p.size(), 1u);  // "Vulnerability" with a capital V is no match
  EXPECT_EQ(p[0].CVE, "CVE-2020-1");
  EXPECT_EQ(p[0].Package, "");
  // The CVE line and the Title line each become a finding, but the Name line does not. The Ruby
  // reader fills no Severity.
  auto r = readFindings("ruby", "CVE: CVE-2013-0156\nTitle: a vulnerability\nName: rack\n");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].CVE, "CVE-2013-0156");
  EXPECT_EQ(r[1].CVE, "");
  EXPECT_EQ(r[0].Severity, "");
}

// govulncheck -json names a finding's identifier on one line and what it is
// on others: the report is read as the JSON it is, in both the single
// document older versions write and the stream of later ones.
TEST(Parsers, GovulncheckReportsAreReadAsJSON) {
  // The fixture is looked up under TARNVIK_SOURCE_DIR, or the current directory when that is
  // unset.
  auto old = files::ReadFile(std::string(std::getenv("TARNVIK_SOURCE_DIR") ? std::getenv("TARNVIK_SOURCE_DIR") : ".") +
                             "/internal/security/testdata/govulncheck_old.json");
  ASSERT_TRUE(old.has_value());
  auto g = readFindings("go", *old);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].ID, "GO-2099-0001");
  EXPECT_EQ(g[0].Package, "example.com/bad");
  EXPECT_EQ(g[0].Description, "A hole in bad lets an attacker in: a vulnerability of the Hole function.");

  // osv records say what a vulnerability is, and finding records say which were found. GO-2024-8
  // is never found and is dropped. GO-2024-7 has two findings and is listed once, with severity
  // High taken from its summary. GO-2024-9 has no osv record, so its package comes from the trace
  // module and its severity is Unknown.
  const std::string stream =
      "{\"config\": {\"scanner_name\": \"govulncheck\"}}\n"
      "{\"osv\": {\"id\": \"GO-2024-7\", \"summary\": \"High risk of a crash in x\", \"affected\": "
      "[{\"package\": {\"name\": \"example.com/x\"}}]}}\n"
      "{\"osv\": {\"id\": \"GO-2024-8\", \"details\": \"never found\"}}\n"
      "{\"finding\": {\"osv\": \"GO-2024-7\", \"trace\": [{\"module\": \"example.com/x\", \"version\": \"v1.0.0\"}]}}\n"
      "{\"finding\": {\"osv\": \"GO-2024-7\", \"trace\": [{\"module\": \"example.com/x\", \"function\": \"F\"}]}}\n"
      "{\"finding\": {\"osv\": \"GO-2024-9\", \"trace\": [{\"module\": \"example.com/y\"}]}}\n";
  auto s = readFindings("go", stream);
  ASSERT_EQ(s.size(), 2u);  // each vulnerability once, only those found
  EXPECT_EQ(s[0].ID, "GO-2024-7");
  EXPECT_EQ(s[0].Package, "example.com/x");
  EXPECT_EQ(s[0].Severity, "High");
  EXPECT_EQ(s[1].ID, "GO-2024-9");
  EXPECT_EQ(s[1].Package, "example.com/y");
  EXPECT_EQ(s[1].Severity, "Unknown");

  // A clean stream finds nothing; text that is not JSON is read by lines.
  EXPECT_TRUE(readFindings("go", "{\"config\": {}}\n{\"progress\": {\"message\": \"Scanning\"}}\n").empty());
  // The line starts like JSON but does not parse, so the line reader still yields one finding.
  EXPECT_EQ(readFindings("go", "{\"osv\": \"GO-1\" vulnerability here\n").size(), 1u);
}

// Descriptions of up to 100 bytes print whole. A 101-byte one becomes 97 bytes plus "...", which
// is 100 bytes again. A heading shows the ID, or the CVE when there is no ID. An empty Description
// prints no line, and the summary counts only Critical and High.
TEST(FormatReport, DescriptionsAreCutAfterOneHundredBytes) {
  SecurityReport report;
  report.Language = "go";
  report.Vulnerabilities = {
      {.ID = "GO-1", .Severity = "High", .Package = "p", .Description = std::string(100, 'a')},
      {.Severity = "Moderate", .Description = std::string(101, 'b')},
      {.Severity = "Medium", .CVE = "CVE-1"},
      {.ID = "GO-2", .Severity = "Critical", .CVE = "CVE-2"},
  };
  EXPECT_EQ(FormatReport(report, false),
            "\n⚠️  Found 4 vulnerabilit(y/ies):\n"
            "\n1. GO-1 [High] in p\n   " +
                std::string(100, 'a') +
                "\n"
                "\n2. [Moderate]\n   " +
                std::string(97, 'b') +
                "...\n"
                "\n3. CVE-1 [Medium]\n"
                "\n4. GO-2 [Critical]\n"
                "\n📊 Summary:\n   Language: go\n   Total: 4\n   Critical: 1\n   High: 1\n"
                "\n💡 Run with --fix to automatically fix vulnerabilities\n");

  // With fix set, the fix results list the count, the files and the errors, and the closing lines
  // replace the --fix hint.
  report.Vulnerabilities.resize(1);
  report.FixedCount = 1;
  report.UpdatedFiles = {"/p/a.go"};
  report.Errors = {Error("failed to fix GO-3: no package specified")};
  EXPECT_TRUE(FormatReport(report, true)
                  .ends_with("\n🔧 Fix Results:\n   Fixed: 1\n   Updated files: 1\n     - /p/a.go\n"
                             "\n⚠️  1 error(s) during fixing:\n   - failed to fix GO-3: no package specified\n"
                             "\n✅ Vulnerabilities fixed\n⚠️  Run tests to verify fixes before committing\n"));
  // An empty report prints only the one line, whatever its Language.
  EXPECT_EQ(FormatReport(SecurityReport{.Language = "go"}, true), "✅ No vulnerabilities detected\n");
}

// A project directory and a search path of fake tools that the test controls.
class Project : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of the template in place, so t must stay a writable buffer. The
  // bin directory goes ahead of the old PATH, which TearDown puts back.
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "tarnvik-security-XXXXXX").string();
    tmp = ::mkdtemp(t.data());
    dir = tmp + "/proj";
    fs::create_directories(dir);
    fs::create_directories(tmp + "/bin");
    path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (tmp + "/bin:" + path).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", path.c_str(), 1);
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  // Parent directories are made first, so nested paths such as sub/x.go can be written.
  void write(const std::string& rel, std::string_view text) const {
    fs::create_directories(fs::path(files::Join(dir, rel)).parent_path());
    ASSERT_TRUE(files::WriteFileAtomic(files::Join(dir, rel), text));
  }
  // A scanner that prints out on standard output, err on standard error and
  // exits with the status.
  void tool(const std::string& name, const std::string& out, const std::string& err, int status) const {
    // out and err are placed inside single quotes in the script, so they must not contain a single
    // quote. Mode 0755 lets the script run.
    ASSERT_TRUE(files::WriteFileAtomic(
        tmp + "/bin/" + name,
        "#!/bin/sh\nprintf '%s' '" + out + "'\nprintf '%s' '" + err + "' >&2\nexit " + std::to_string(status) + "\n",
        0755));
  }
  // These tests never reach the model, so a null provider is enough.
  Scanner scanner() const { return NewScanner(nullptr, "m", dir); }

  std::string tmp, dir, path;
};

// The table expects these choices of stream. Go reads stdout on success, stderr after a failure
// that wrote there, and stdout after a failure with a quiet stderr. npm reads stdout even on
// failure, and stderr only when it failed with an empty stdout. safety and bundle read stdout
// despite failing.
TEST_F(Project, WhichStreamTheParsersRead) {
  struct Case {
    const char* name;
    std::string language, program, out, err;
    int status;
    size_t want;
  };
  const std::string goLine = "GO-2023-1 vulnerability in a/b c\n";
  const std::string npm = "{\"vulnerabilities\": 1,\n\"severity\": \"high\"}\n";
  for (const Case& c : {
           Case{"go: stdout on success", "go", "govulncheck", goLine, goLine + goLine, 0, 1},
           Case{"go: stderr after a failure that wrote there", "go", "govulncheck", goLine, goLine + goLine, 3, 2},
           Case{"go: stdout after a failure with a quiet stderr", "go", "govulncheck", goLine, "", 3, 1},
           Case{"npm: stdout although it failed", "typescript", "npm", npm, "npm warn x\n", 1, 1},
           Case{"npm: stderr when stdout is empty", "typescript", "npm", "", npm, 1, 1},
           Case{"npm: stderr is not read on success", "typescript", "npm", "", npm, 0, 0},
           Case{"safety: stdout although it failed", "python", "safety", "CVE-2020-1\n", "", 64, 1},
           Case{"bundle: stdout although it failed", "ruby", "bundle", "CVE-2020-1\nCVE-2020-2\n", "", 1, 2},
       }) {
    // bundle audit is bundler starting bundler-audit, which must be there.
    tool("bundler-audit", "", "", 0);
    SCOPED_TRACE(c.name);
    tool(c.program, c.out, c.err, c.status);
    auto got = scanner().scan(c.language);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), c.want);
  }
  EXPECT_EQ(scanner().scan("elixir").error().message(), "unsupported language: elixir");
  fs::remove(tmp + "/bin/safety");
  // PATH holds only the bin directory now that safety is removed from it, so no other safety can
  // be found and the scan reports NotInstalled.
  setenv("PATH", (tmp + "/bin").c_str(), 1);
  EXPECT_EQ(scanner().scan("python").error().message(), "no vulnerability scanner available for python");
  EXPECT_TRUE(scanner().scan("python").error().Is(NotInstalled()));
  // bundler without bundler-audit cannot run the Ruby scan.
  fs::remove(tmp + "/bin/bundler-audit");
  auto ruby = scanner().scan("ruby");
  ASSERT_FALSE(ruby);
  EXPECT_EQ(ruby.error().message(), "no vulnerability scanner available for ruby");
  EXPECT_TRUE(ruby.error().Is(NotInstalled()));
  // A scanner that ran and failed is no missing one.
  tool("safety", "", "network is unreachable\n", 2);
  auto failed = scanner().scan("python");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().Is(NotInstalled())) << failed.error().message();
}

// Some MB of filler on a stream (">&2" for standard error), with the line
// `marker` after every `every`-th one (its number appended): far more than
// is kept of it.
std::string flood(const std::string& marker, int every, const std::string& to = "") {
  // awk prints 40000 filler lines, plus the marker and its number after every `every`-th one. For
  // example, flood(goLine, 1000) prints 40 markers, the last ending " 40000", and an every of 500
  // prints 80.
  return "awk 'BEGIN { for (i = 1; i <= 40000; i++) { print \"  scanning module number \" i; if (i % " +
         std::to_string(every) + " == 0) print \"" + marker + " \" i } }' " + to + "\n";
}

// The first case fails, so stderr is read and its 80 markers count. On success, the 40 stdout
// markers count. For npm, the 20 severity lines (40000 / 2000) count because "vulnerabilities"
// appears after them. With every set to 40000, the final flood adds one filler marker line. The
// failure case expects the first non-blank stderr line in its message.
TEST_F(Project, LongOutputOfEachStreamIsReadWhole) {
  struct Case {
    const char* name;
    std::string language, program, script;
    size_t want;
    std::string error;
  };
  const std::string goLine = "GO-2023-1 vulnerability in a/b c";
  for (const Case& c : {
           Case{"go: the failure's standard error", "go", "govulncheck",
                flood(goLine, 1000) + flood(goLine, 500, ">&2") + "exit 3\n", 80, ""},
           Case{"go: standard output on success", "go", "govulncheck", flood(goLine, 1000) + flood(goLine, 500, ">&2"),
                40, ""},
           // The summary's word, far from the findings, still makes them count.
           Case{"npm: a summary amid the output", "typescript", "npm",
                flood("severity: high,", 2000) + "echo '\"vulnerabilities\": {'\n" + flood("", 40000) + "exit 1\n", 20,
                ""},
           Case{"npm: no summary", "typescript", "npm", flood("severity: high,", 2000), 0, ""},
           Case{"go: a failure without findings", "go", "govulncheck",
                "echo '  ' >&2\necho 'govulncheck: no network' >&2\n" + flood("retrying", 100, ">&2") + "exit 1\n", 0,
                "govulncheck: exit status 1: govulncheck: no network"},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files::WriteFileAtomic(tmp + "/bin/" + c.program, "#!/bin/sh\n" + c.script, 0755));
    auto got = scanner().scan(c.language);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), c.want);
    if (!got->empty()) {
      // A last finding ending in " 40000" shows the stream was read to its end.
      EXPECT_TRUE(got->back().Description.ends_with(" 40000")) << got->back().Description;
    }
  }
}

// The search is for the package's last element, "http". The expected results leave out vendor
// files and files that are not .go.
TEST_F(Project, CandidateFilesAndRefusedPackages) {
  write("main.go", "package main // uses http\n");
  write("sub/x.go", "package sub // http\n");
  write("vendor/v/http.go", "package v // http\n");
  write("notes.txt", "http\n");
  write("-e.go", "package main // -e\n");
  auto found = scanner().findVulnerableFiles("golang.org/x/net/http");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{dir + "/main.go", dir + "/sub/x.go"}));
  // A base name that looks like an option is still only a pattern.
  EXPECT_EQ(scanner().findVulnerableFiles("x/-e"), (std::vector<std::string>{dir + "/-e.go"}));
  EXPECT_TRUE(scanner().findVulnerableFiles("nowhere/zzz").empty());

  Vulnerability v;
  // An empty package and an option-like "-u" are both refused, for Go and for Python alike.
  for (const std::string& pkg : {std::string(""), std::string("-u")}) {
    v.Package = pkg;
    for (const char* language : {"go", "python"})
      EXPECT_EQ(scanner().fixVulnerability(Context::Background(), language, v).error().message(),
                "no package specified");
  }
  // With "-u" still set, elixir reports the unsupported language instead.
  EXPECT_EQ(scanner().fixVulnerability(Context::Background(), "elixir", v).error().message(),
            "unsupported language: elixir");
}

}  // namespace
}  // namespace tarnvik::security
