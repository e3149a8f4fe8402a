// A Go function's signature changed across a project: the declaring file
// (with the calls in it) and then every file that calls it rewritten by the
// model, one request per file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/gosyntax/gosyntax.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::refactor {

struct FunctionSignature {
  std::string Package;
  std::string Function;
  std::string Receiver;              // the receiver's type name of a method; empty for a function
  std::string File;                  // as the directory walk formed it
  std::vector<std::string> Params;   // "name type" per name, the type alone when unnamed
  std::vector<std::string> Returns;  // one printed type per result field
  int Line = 0;                      // the declaration's first line
};

struct FunctionUsage {
  std::string File;
  int Line = 0;
  std::string CallSite;  // the trimmed line
};

struct RefactorResult {
  std::string Function;
  std::string OldSignature;
  std::string NewSignature;
  std::vector<std::string> UpdatedFiles;  // each once, in the order of its first rewrite
  std::vector<Error> Errors;
};

class SignatureRefactor {
 public:
  // Fails only when the function or its calling lines cannot be found;
  // failed rewrites are recorded in Errors. A definition that could not be
  // changed ends the run: calls adapted to it would break the project.
  Result<RefactorResult> RefactorSignature(Context& ctx, const std::string& name, const std::string& newSignature);

  // The first non-test Go file in walk order (.git, vendor, node_modules
  // left out) declaring a function or method of that name; its last such
  // declaration. "function %s not found" otherwise.
  Result<FunctionSignature> findFunction(const std::string& name) const;
  static std::vector<std::string> extractParams(const gosyntax::Node& decl);
  static std::vector<std::string> extractReturns(const gosyntax::Node& decl);
  static std::string exprToString(const gosyntax::Node& expr);
  // "func Name(params) results" from the two lists.
  static std::string formatSignature(const FunctionSignature& sig);
  // The usage search without test files and without lines lacking "name(".
  Result<std::vector<FunctionUsage>> findUsages(const std::string& name) const;
  // The usages that call the function found: for a function, "Name(" in
  // its own package and "pkg.Name(" where a file imports it as pkg (a
  // call of another package's function of that name, time.ParseDuration,
  // is none); for a method, ".Name(" anywhere. The declaration is no call.
  std::vector<FunctionUsage> callsOf(const FunctionSignature& sig, const std::vector<FunctionUsage>& usages) const;
  // The definition's file, with the calls in it (may be none).
  Result<bool> updateFunctionDefinition(Context& ctx, const FunctionSignature& sig, const std::string& newSignature,
                                        const std::vector<const FunctionUsage*>& calls = {}) const;
  // One request for the file, naming every call in it.
  Result<bool> updateCallSites(Context& ctx, const std::string& file, const std::vector<const FunctionUsage*>& calls,
                               const FunctionSignature& sig, const std::string& newSignature) const;

  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string workDir;
  // Receives the status line before a run of many requests (optional).
  std::function<void(std::string_view line)> progress;
};

SignatureRefactor NewSignatureRefactor(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir);

}  // namespace tarnvik::refactor
