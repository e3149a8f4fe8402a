// The deprecation of one Go API in favour of another: wrapper code and a
// migration guide from the model, saved as compat/deprecated.go and
// MIGRATION.md in the project directory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/answer/answer.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::compat {

struct DeprecatedAPI {
  std::string Name;
  std::string Version;
  std::string File;  // not filled
  int Line = 0;      // not filled
  std::string Replacement;
  std::string Reason;
};

struct CompatibilityReport {
  std::vector<DeprecatedAPI> DeprecatedAPIs;  // exactly one entry
  std::string WrapperCode;                    // the whole compat/deprecated.go as checked: rule B "go", after an
                                              // earlier run's wrappers when there are any
  std::string MigrationGuide;                 // as the model answered; MIGRATION.md gets it as a section
  std::string BreakingIn;
  // The two files as the door checked them, held for
  // SaveCompatibilityFiles: WrapperCode for compat/deprecated.go and
  // MigrationGuide for MIGRATION.md.
  std::optional<answer::HeldFile> Wrapper = {}, Guide = {};
};

class CompatManager {
 public:
  // The wrapper request, then the guide request; the first failure ends the
  // run, so a failed wrapper asks for no guide.
  Result<CompatibilityReport> AddDeprecation(Context& ctx, const std::string& oldAPI, const std::string& newAPI,
                                             const std::string& version, const std::string& reason);
  // Each answer checked as its file and held, for SaveCompatibilityFiles.
  Result<answer::HeldFile> generateWrapperCode(Context& ctx, const std::string& oldAPI, const std::string& newAPI,
                                               const std::string& version, const std::string& reason) const;
  Result<answer::HeldFile> generateMigrationGuide(Context& ctx, const std::string& oldAPI, const std::string& newAPI,
                                                  const std::string& version, const std::string& reason) const;
  // Writes the held compat/deprecated.go and then MIGRATION.md (what each
  // held before kept, the new wrapper and guide added to it); the first failure is returned and later files
  // are not written. A report without them has nothing checked to save.
  Result<void> SaveCompatibilityFiles(const CompatibilityReport& report) const;

  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string workDir;
};

CompatManager NewCompatManager(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir);

// "v2.0.0" gives "v3.0.0 (next major)": the first dot-separated part is
// leading non-digits and a decimal number, increased by one. A version
// without a dot, or whose first part is not of that form, gives
// "next major version".
std::string calculateBreakingVersion(std::string_view version);

// The heading of a run's section in MIGRATION.md.
std::string migrationHeading(std::string_view oldAPI, std::string_view newAPI, std::string_view version);

}  // namespace tarnvik::compat
