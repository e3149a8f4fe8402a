// The runners' output parsers: test counts per tool, lint issues, the
// `gh pr checks` line reader, and the scanners' findings and JSON errors.

#include "internal/ci/ci.hpp"
#include "internal/security/security.hpp"
#include "internal/validation/validation.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  const std::string_view text = fuzz::Bytes(data, size);
  using Parser = void (validation::TestResult::*)(std::string_view);
  for (Parser parse : {&validation::TestResult::parseGoOutput, &validation::TestResult::parseJestOutput,
                       &validation::TestResult::parsePytestOutput, &validation::TestResult::parseElixirOutput,
                       &validation::TestResult::parseRSpecOutput}) {
    validation::TestResult r;
    (r.*parse)(text);
  }
  (void)validation::parseIssues(text);
  ci::CIStatus status;
  (void)ci::parseCheckLine(text, status);
  (void)security::readFindings("typescript", text);
  (void)security::readFindings("go", text);
  (void)security::jsonErrorSummary(text);
  return 0;
}
