// Mock implementations for the interface types of one Go source file: the
// interfaces read from its syntax tree, described to the model, and the
// answer written beside the source as <stem>_mock<ext> (or, when that is a
// file of the user's, beside it: <stem>_mock_gen<ext>). The mock is not
// compiled or checked.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/gosyntax/gosyntax.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::mockgen {

struct Param {
  std::string Name;  // empty for an unnamed parameter
  std::string Type;
};

struct Return {
  std::string Type;
};

struct Method {
  std::string Name;
  std::vector<Param> Params;
  std::vector<Return> Returns;
};

struct Interface {
  std::string Name;
  std::string Package;
  std::vector<Method> Methods;
  std::string File;
};

struct GenerateResult {
  std::string MockFile;  // beside a file of that name the user wrote, which stays
  std::string KeptFile;  // that file of the user's; empty for none
  bool Valid = false;
  Error error;  // never set: the mock is not checked
};

class MockGenerator {
 public:
  // path: relative to workDir unless it begins with "/".
  Result<GenerateResult> GenerateMock(Context& ctx, std::string_view path);

  // The one request for the mock, whose code goes through the model-file
  // door to mockFile (a Go source file in the package there); the code
  // written.
  Result<std::string> generateMockCode(Context& ctx, const std::vector<Interface>& interfaces,
                                       std::string_view mockFile) const;

  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string workDir;
};

MockGenerator NewMockGenerator(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir);

// The type text of a type expression, as the mock description shows it:
// the whole type (gosyntax::TypeString).
std::string exprToString(const gosyntax::Node& type);

// The interfaces of a source text (path fills their File).
Result<std::vector<Interface>> interfacesOf(std::string source, const std::string& path);
// The same for a file already parsed.
std::vector<Interface> interfacesOf(const gosyntax::Tree& tree, const std::string& path);

// The description the model gets: an "Interface: " block per interface.
std::string describeInterfaces(const std::vector<Interface>& interfaces);

}  // namespace tarnvik::mockgen
