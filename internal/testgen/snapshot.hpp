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

struct SnapshotGenerator {
  std::shared_ptr<llm::Provider> provider;
  std::string model;
  // Where the line about a kept backup goes; none: not shown.
  std::ostream* notices = nullptr;

  // Paths are as given, relative to the working directory. Returns the
  // written test path; nothing is written before the model has answered.
  Result<std::string> Generate(Context& ctx, const std::string& sourcePath) const;
};

SnapshotGenerator NewSnapshotGenerator(std::shared_ptr<llm::Provider> provider, std::string model);

// The test file beside the source, by the file's language.
std::string getTestFilename(std::string_view sourcePath, const langdetect::Language& language);

// The library guidance of the request.
std::string getLanguageInstructions(const langdetect::Language& language);

// The snapshot directory in testDir and, for Jest and pytest, the
// configuration file one directory up when it is missing; a directory up
// that lies outside the working directory gets none, testDir gets it.
Result<void> initializeSnapshotInfra(const std::string& testDir, const langdetect::Language& language);

}  // namespace tarnvik::testgen
