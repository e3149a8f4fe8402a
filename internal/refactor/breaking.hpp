// Breaking changes of exported Go functions and types in the working tree
// against the last commit: each change's consumers found with grep in its
// package and the files that import it, one migration plan asked for, then
// every consumer file rewritten by the model, one request per file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/gosyntax/gosyntax.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::refactor {

struct BreakingChange {
  std::string Type;  // signature_changed, function_removed, type_changed, type_removed
  std::string Package;
  std::string Symbol;  // a method as "Receiver.Method"
  std::string OldAPI;
  std::string NewAPI;
  std::string File;
  std::string Description;
};

struct Consumer {
  std::string File;
  std::string Package;
  std::string ImportPath;  // always empty
  int Line = 0;
  std::string Usage;
};

struct BreakingChangeResult {
  std::vector<BreakingChange> Changes;
  std::map<std::string, std::vector<Consumer>> Consumers;  // by Package + "." + Symbol
  std::vector<std::string> UpdatedFiles;                   // the files whose bytes changed, each once
  std::string MigrationPlan;
  std::vector<Error> Errors;
};

// Name -> text in declaration order; a later declaration of a name replaces
// the earlier text in its place.
using Declarations = std::vector<std::pair<std::string, std::string>>;

class BreakingCoordinator {
 public:
  Result<BreakingChangeResult> DetectAndCoordinate(Context& ctx);

  Result<std::vector<BreakingChange>> detectBreakingChanges() const;
  // path relative to the project, as git listed it.
  Result<std::vector<BreakingChange>> analyzeFileChanges(const std::string& path) const;
  static std::vector<BreakingChange> compareASTs(const std::string& file, const gosyntax::Tree& committed,
                                                 const gosyntax::Tree& current);
  // Functions by name, methods by "Receiver.Method", each with its text.
  static Declarations extractFunctions(const gosyntax::Tree& tree);
  static Declarations extractTypes(const gosyntax::Tree& tree);
  // The lines that use the change in the files of its package (unqualified)
  // and in those that import it (through the import's name): "pkg.Name("
  // for a function, "pkg.Name" for a type, ".Method" for a method.
  Result<std::vector<Consumer>> findConsumers(const BreakingChange& change) const;
  Result<std::string> generateMigrationPlan(Context& ctx, const std::vector<BreakingChange>& changes,
                                            const std::map<std::string, std::vector<Consumer>>& consumers) const;
  // One request for a consumer file, naming every usage of the change in it;
  // true when the file's bytes changed.
  Result<bool> updateConsumer(Context& ctx, const std::string& file, const std::vector<const Consumer*>& usages,
                              const BreakingChange& change) const;

  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string workDir;
  // Receives the status line before a run of many requests (optional).
  std::function<void(std::string_view line)> progress;
};

BreakingCoordinator NewBreakingCoordinator(std::shared_ptr<llm::Provider> provider, std::string model,
                                           std::string workDir);

}  // namespace tarnvik::refactor
