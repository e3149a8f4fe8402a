// The snapshot-test generator (`gen snapshot`): a regression test beside one
// source file, in the snapshot library of the file's language, and what that
// library's tooling expects (a snapshot directory, a minimal Jest or pytest
// configuration).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/langdetect/langdetect.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::testgen {

// The configuration files written when a project has none.
inline constexpr std::string_view kJestConfig =
    "module.exports = {\n"
    "  preset: 'ts-jest',\n"
    "  testEnvironment: 'node',\n"
    "  snapshotResolver: undefined,\n"
    "};\n";
inline constexpr std::string_view kPytestIni =
    "[pytest]\n"
    "testpaths = .\n"
    "python_files = test_*.py\n"
    "python_classes = Test*\n"
    "python_functions = test_*\n";

struct SnapshotResult {
  std::string TestFile;  // the test written: beside a test file of the user's, which stays
  std::string Backup;    // where a replaced file of the generator's was kept; empty for none
  std::string Advice;    // what to add to a test runner's settings that were left alone; empty for none
};

struct SnapshotGenerator {
  std::shared_ptr<llm::Provider> provider;
  std::string model;
  // Where the lines about a kept file go; none: not shown.
  std::ostream* notices = nullptr;

  // Paths are as given, relative to the working directory. Nothing is
  // written before the model has answered.
  Result<SnapshotResult> GenerateTests(Context& ctx, const std::string& sourcePath) const;
  // The same, returning the written test path.
  Result<std::string> Generate(Context& ctx, const std::string& sourcePath) const;
};

SnapshotGenerator NewSnapshotGenerator(std::shared_ptr<llm::Provider> provider, std::string model);

// The test file beside the source, by the file's language.
std::string getTestFilename(std::string_view sourcePath, const langdetect::Language& language);

// The library guidance of the request.
std::string getLanguageInstructions(const langdetect::Language& language);

// The snapshot directory in testDir and, for Jest and pytest, the
// configuration file one directory up when it is missing; a directory up
// that lies outside the working directory gets none, testDir gets it. A
// project that keeps the runner's settings elsewhere (pytest's in
// pyproject.toml, setup.cfg or tox.ini, Jest's under "jest" in package.json,
// from that directory up to the working directory) gets no file, which the
// runner would read first and so lose them: the result then says what to
// add there instead ("" otherwise).
Result<std::string> initializeSnapshotInfra(const std::string& testDir, const langdetect::Language& language);

}  // namespace tarnvik::testgen
