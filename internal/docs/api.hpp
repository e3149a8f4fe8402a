// API documentation from the endpoints a project registers: Go calls found
// through the syntax tree, TypeScript and JavaScript ones by line patterns,
// written up by a model as Markdown, OpenAPI or a Postman collection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::gosyntax {
class Tree;
}

namespace tarnvik::docs {

struct APIEndpoint {
  std::string Method;   // GET, POST, PUT, DELETE or PATCH
  std::string Path;     // as written in the code
  std::string Handler;  // Go only
  std::string Description;
  std::vector<std::string> Params;
  std::string Returns;
  std::string File;  // workDir joined with the path below it
  int Line = 0;
};

class APIDocGenerator {
 public:
  // Finds the endpoints, asks for their documentation and writes it to the
  // format's file, or beside it when that file is the user's (KeptFile
  // then names it); returns the path written.
  Result<std::string> Generate(Context& ctx, std::string_view format);
  // The documentation written to path.
  Result<std::string> writeDocumentation(Context& ctx, const std::vector<APIEndpoint>& endpoints,
                                         std::string_view format, const std::string& path) const;

  // Every endpoint of the project for the language ("go", "typescript").
  std::vector<APIEndpoint> discoverEndpoints(std::string_view language) const;
  // The endpoints of one file of the project at projectDir, read beneath it.
  static Result<std::vector<APIEndpoint>> parseGoFile(const std::string& projectDir, const std::string& path);
  static Result<std::vector<APIEndpoint>> parseTypeScriptFile(const std::string& projectDir, const std::string& path);
  Result<std::string> generateDocumentation(Context& ctx, const std::vector<APIEndpoint>& endpoints,
                                            std::string_view format) const;
  static std::string formatEndpointList(const std::vector<APIEndpoint>& endpoints);
  std::string getOutputFilename(std::string_view format) const;
  static std::string extractDoc(std::string_view answer, std::string_view format);

  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string workDir;
  // After Generate: the user's file of the format's name that the output went
  // beside; empty when it went to that name.
  std::string KeptFile;
};

APIDocGenerator NewAPIDocGenerator(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir);

// The Go endpoints of one source text (path names the file in the results).
Result<std::vector<APIEndpoint>> goEndpoints(std::string source, const std::string& path);
// The same for a file already parsed.
std::vector<APIEndpoint> goEndpoints(const gosyntax::Tree& tree, const std::string& path);

}  // namespace tarnvik::docs
