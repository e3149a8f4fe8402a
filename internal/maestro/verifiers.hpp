// Checks of a changed project with its own tools: the build, the tests and a
// linter, chosen by the project language and marker files. The build and
// test checks narrow their work to the files git reports as changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnvik::maestro {

struct VerificationResult {
  bool Success = false;
  std::string Output{};    // the deciding command's combined output, or a fixed note
  tarnvik::Error Error{};  // why it failed; empty on success
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  // Every failure is reported inside the result; the verifiers here never
  // return an error value.
  virtual Result<VerificationResult> Verify(Context& ctx) = 0;
};

class BuildVerifier : public Verifier {
 public:
  BuildVerifier(std::string dir, std::string language) : Dir(std::move(dir)), Language(std::move(language)) {}
  Result<VerificationResult> Verify(Context& ctx) override;

  std::string Dir;
  std::string Language;

 private:
  VerificationResult runGoBuildForModifiedFiles(Context& ctx, const std::vector<std::string>& paths) const;
};

class TestVerifier : public Verifier {
 public:
  TestVerifier(std::string dir, std::string language) : Dir(std::move(dir)), Language(std::move(language)) {}
  Result<VerificationResult> Verify(Context& ctx) override;

  std::string Dir;
  std::string Language;

 private:
  VerificationResult runAllTests(Context& ctx) const;
  VerificationResult runGoTestsForModifiedFiles(Context& ctx, const std::vector<std::string>& codeFiles) const;
};

class LintVerifier : public Verifier {
 public:
  LintVerifier(std::string dir, std::string language) : Dir(std::move(dir)), Language(std::move(language)) {}
  Result<VerificationResult> Verify(Context& ctx) override;

  std::string Dir;
  std::string Language;
};

// Verifiers for dir with the language detectLanguage names for it.
std::unique_ptr<BuildVerifier> NewBuildVerifier(std::string_view dir);
std::unique_ptr<TestVerifier> NewTestVerifier(std::string_view dir);
std::unique_ptr<LintVerifier> NewLintVerifier(std::string_view dir);

// The project language of dir: "go", "ruby", "elixir", "python",
// "typescript", or "unknown" for anything else.
std::string detectLanguage(std::string_view dir);

// Whether a path ends in one of the code extensions (.go .py .js .ts .jsx
// .tsx .java .c .cpp .rs .rb .ex .exs).
bool isCodeFile(std::string_view path);

// The files changed in the working tree below dir, relative to it: what
// `git diff` reports (with the extra arguments, e.g. a --diff-filter) plus
// the untracked files git does not ignore, without our own .tarnvik
// directory and run traces. Fails when git cannot tell.
Result<std::vector<std::string>> changedFiles(Context& ctx, std::string_view dir,
                                              const std::vector<std::string>& diffArgs = {});

}  // namespace tarnvik::maestro
