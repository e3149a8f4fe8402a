// Generated tests: the unit-test generator (`gen test`), which asks the query
// agent for a whole test file and checks it with the language's compiler, and
// the Validator that the integration-test generator shares.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/agents/query.hpp"
#include "internal/answer/answer.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/langdetect/langdetect.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::testgen {

// Compiles or syntax-checks one generated test file in the project
// directory; only the exit status counts, and a checker that cannot be
// started is a failed check. A failed check's output (or why it could not
// start) goes to said, when given.
struct Validator {
  std::string workDir;
  langdetect::Language language;

  // go: `go test -c -o /dev/null -tags integration <dir>`, where <dir> is
  // the test file's package directory ("./pkg", "." for the root, or the
  // absolute directory of an absolute path), so the test sees the rest of
  // its package and a file behind the integration build tag is compiled.
  // typescript: `tsc --noEmit`, python: `python -m py_compile`, on the file
  // under workDir. Any other language has no check and is valid.
  bool Validate(const std::string& testPath, std::string* said = nullptr) const;
};

Validator NewValidator(std::string workDir, langdetect::Language language);

struct GenerateResult {
  std::string TestFile;     // derived test path; empty when the source could not be read
  std::string TestContent;  // what was written
  std::string SourceFile;   // as given
  bool Valid = false;
  tarnvik::Error Error;  // the run's failure, or the check's verdict
};

struct TestGenerator {
  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string workDir;
  agents::QueryAgent queryAgent;
  langdetect::Language language;  // never "unknown"
  // Where the line about a kept backup goes; none: not shown.
  std::ostream* notices = nullptr;

  // Reads the source under workDir, asks the query agent for the test file,
  // writes it (to a name beside a test file of the user's, keeping a
  // replaced one of the generator's as <path>.bak) and checks it. The
  // result comes back also on failure, its Error the same as error; a failed
  // check sets only the result's Error.
  struct Generated {
    GenerateResult result;
    tarnvik::Error error;
  };
  Generated GenerateUnitTests(Context& ctx, const std::string& sourcePath) const;

  // The test path by the naming rule of the generator's language.
  std::string getTestFilePath(std::string_view sourcePath) const;
  // The request for the source file's text.
  std::string buildUnitTestPrompt(std::string_view sourcePath, std::string_view content,
                                  std::string_view testPath) const;
};

// The language of workDir, with "unknown" taken as "go"; never fails.
Result<TestGenerator> NewTestGenerator(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir);

// Writes the file that a reply generates through the model-file door (path
// inside projectDir; the code cut from the answer by extract, checked as
// the file's kind, a Go test in the package that is there, the generators'
// header line put first). An existing non-empty file (the generator's own:
// see chooseGeneratedTarget) is first kept as <path>.bak (never replacing an
// older one), and a line saying so, naming the file as shown (path when
// empty), goes to notices; a file that exists but cannot be read is left
// alone and the write fails. With keptShown, the user's file the output
// went beside, a line naming both follows the write.
Result<answer::FileResult> writeGenerated(const llm::ChatResponse& reply, const std::string& projectDir,
                                          const std::string& path,
                                          const std::function<std::string(std::string_view)>& extract,
                                          std::ostream* notices, std::string_view shown = {},
                                          std::string_view keptShown = {});

// Where a generated test goes: path when it is missing or carries the
// generators' header (ownfile), else the first name beside it with word in
// it ("command_snapshot_test.go") that is; shown follows the same rule.
struct GeneratedTarget {
  std::string path;       // below or inside projectDir, as path was given
  std::string shown;      // as the user named it
  std::string keptShown;  // the user's file kept in its place, as shown; empty for none
};
Result<GeneratedTarget> chooseGeneratedTarget(const std::string& projectDir, const std::string& path,
                                              std::string_view shown, std::string_view word);

// For a Go test going beside a test file of the user's (keptPath, below or
// inside projectDir): the request's closing line naming what that file
// declares, which the new file must not declare again; "" for any other.
std::string keptNamesNote(const std::string& projectDir, const std::string& keptPath);

// The check writeGenerated's targets (the file and its .bak) must pass, made
// before the model is asked, so a target outside the project or one that is
// no regular file costs no request: "failed to write test file: ..." when
// one fails.
Result<void> checkGeneratedTargets(const std::string& projectDir, const std::string& path);

}  // namespace tarnvik::testgen
