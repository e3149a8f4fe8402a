// A Go type's change across a project: the model's impact report over the
// lines that mention it and, given a new definition, the declaring file and
// every mentioning file rewritten by the model, once per line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/gosyntax/gosyntax.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::refactor {

struct TypeUsage {
  std::string File;
  int Line = 0;
  std::string Context;   // the trimmed line
  std::string Function;  // always empty
};

struct TypeChange {
  std::string TypeName;
  std::string File;  // as the directory walk formed it
  std::string ChangeType;
  std::string OldDef;  // "type Name <expression>"
  std::string NewDef;
  std::vector<TypeUsage> Usages;
  std::string Impact;
};

struct TypeRefactorResult {
  std::vector<TypeChange> Changes;
  std::vector<std::string> UpdatedFiles;  // each once, in the order of its first change
  std::string ImpactReport;
  std::vector<Error> Errors;
};

class TypeRefactor {
 public:
  // Without apply only the impact report is asked for. Failed rewrites are
  // recorded in Errors and the run goes on.
  Result<TypeRefactorResult> RefactorType(Context& ctx, const std::string& name, const std::string& newDefinition,
                                          bool apply);

  // The first Go file in walk order (every directory entered, paths holding
  // "vendor/" left out, test files included) declaring the type at any
  // depth; a later declaration in that file replaces an earlier one.
  // "type %s not found" otherwise.
  Result<TypeChange> findTypeDefinition(const std::string& name) const;
  static std::string exprToString(const gosyntax::Node& expr);
  static std::string formatTypeSpec(const gosyntax::Node& spec);
  // The usage search, nothing dropped.
  Result<std::vector<TypeUsage>> findTypeUsages(const std::string& name) const;
  Result<std::string> analyzeImpact(Context& ctx, const TypeChange& change, const std::vector<TypeUsage>& usages) const;
  // Each true when the file's bytes changed.
  Result<bool> updateTypeDefinition(Context& ctx, const TypeChange& change, const std::string& newDefinition) const;
  // One request for the file, naming every usage in it.
  Result<bool> updateTypeUsage(Context& ctx, const std::string& file, const std::vector<const TypeUsage*>& usages,
                               const TypeChange& change, const std::string& newDefinition) const;

  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string workDir;
  // Receives the status line before a run of many requests (optional).
  std::function<void(std::string_view line)> progress;
};

TypeRefactor NewTypeRefactor(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir);

}  // namespace tarnvik::refactor
