// HTTP route registrations in a project's Go files, each given a generated
// test (appended to the test file beside its route file) and, when its route
// file lacks it, a generated handler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/gosyntax/gosyntax.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::refactor {

struct APIChange {
  std::string Type;  // "detected"
  std::string Method;
  std::string Path;
  std::string Handler;
  std::string File;
};

struct CoordinationResult {
  std::vector<APIChange> Changes;
  std::vector<std::string> UpdatedFiles;
  bool Valid = false;
  std::vector<Error> Errors;
};

class APICoordinator {
 public:
  Result<CoordinationResult> CoordinateChanges(Context& ctx);

  Result<std::vector<APIChange>> detectAPIChanges() const;
  // The routes one file of the project at projectDir registers, read beneath it.
  static Result<std::vector<APIChange>> analyzeAPIFile(const std::string& projectDir, const std::string& path);
  Result<std::vector<std::string>> coordinateChange(Context& ctx, const APIChange& change,
                                                    std::vector<Error>& errors) const;
  // The written path, "" when nothing was written (the failure, if any, in error).
  Result<std::string> updateTestForChange(Context& ctx, const APIChange& change) const;
  Result<std::string> ensureHandlerExists(Context& ctx, const APIChange& change) const;
  // code under the package clause of routeFile (read beneath projectDir); code
  // alone when that file cannot be read or names no package.
  static std::string wrapInPackage(const std::string& projectDir, const std::string& code,
                                   const std::string& routeFile);

  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string workDir;
};

APICoordinator NewAPICoordinator(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir);

// The route registrations of one source text, in source order.
Result<std::vector<APIChange>> routesOf(std::string source, const std::string& path);

}  // namespace tarnvik::refactor
