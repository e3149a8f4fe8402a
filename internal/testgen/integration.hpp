// The integration-test generator (`gen integration`): the component
// structures of a Go package described to a model in one request, the answer
// written as integration_test.go in the package directory and compiled.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/gosyntax/gosyntax.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::testgen {

struct Component {
  std::string Name;
  std::string File;
  std::string Type;  // "handler", "service", "repository" or "client"
  std::vector<std::string> Dependencies;
  std::vector<std::string> Methods;  // declared after it in its file
};

struct IntegrationResult {
  std::string TestFile;
  bool Valid = false;
  tarnvik::Error Error;  // "validation failed" when the check refused the file
};

struct IntegrationTestGenerator {
  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string workDir;
  // Where the line about a kept backup goes; none: not shown.
  std::ostream* notices = nullptr;

  // Fails before writing anything unless the package holds Go components;
  // a failed check is not a failure (the result says so).
  Result<IntegrationResult> GenerateIntegrationTests(Context& ctx, const std::string& packagePath) const;

  // The one request for the components; the caller cuts its answer to its
  // first fenced block (integrationCode) as the file is written.
  Result<llm::ChatResponse> generateIntegrationTestCode(Context& ctx, const std::string& packageDir,
                                                        const std::vector<Component>& components) const;
};

IntegrationTestGenerator NewIntegrationTestGenerator(std::shared_ptr<llm::Provider> provider, std::string model,
                                                     std::string workDir);

// The user prompt for the package name and its components.
std::string integrationPrompt(std::string_view packageName, const std::vector<Component>& components);

// The file's last component structure with the methods declared after it;
// none for a file that does not parse or holds no component.
std::optional<Component> analyzeFile(const std::string& file, std::string source);

// "handler", "service", "repository", "client", or "" for no component.
std::string inferComponentType(std::string_view name, gosyntax::Node structType);

// The type names of the structure's named fields, basic types left out.
std::vector<std::string> extractDependencies(gosyntax::Node structType);

}  // namespace tarnvik::testgen
