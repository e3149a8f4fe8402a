// SQL migrations from uncommitted changes of Go model types: the struct
// types of each changed model file compared with the committed version
// field by field, the differences handed to a model, its SQL written under
// migrations/. The SQL is checked to be SQL statements, never run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/gosyntax/gosyntax.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::migration {

struct ModelChange {
  std::string Type;  // "added", "removed" or "modified"
  std::string ModelName;
  std::string Field;  // empty for a whole model
  std::string OldType;
  std::string NewType;
};

struct MigrationResult {
  std::string MigrationFile;  // empty when nothing was written
  std::vector<ModelChange> Changes;
  bool Valid = false;
  Error error;  // never set
};

// Model name -> field name -> type text.
using ModelSet = std::map<std::string, std::map<std::string, std::string>>;

class MigrationGenerator {
 public:
  Result<MigrationResult> GenerateMigration(Context& ctx, std::string_view name);

  // The changes of every changed model file under workDir.
  Result<std::vector<ModelChange>> detectModelChanges() const;
  // The changes of one file, path relative to workDir; sorted by model, then
  // field. A version that does not parse gives no changes.
  Result<std::vector<ModelChange>> analyzeFileChanges(const std::string& path) const;
  // Never fails: a text that does not parse has no models.
  ModelSet parseModels(std::string_view source) const;
  // The same for a file already parsed.
  ModelSet parseModels(const gosyntax::Tree& tree) const;
  std::string exprToString(const gosyntax::Node& type) const;
  // The one request. Its SQL (rule B, tag sql) goes to the file through the
  // model-file door as a SQL file (tools::FileKind::kSQL), which refuses a
  // reply cut at the output limit and an answer that is no SQL.
  Result<llm::ChatResponse> generateMigrationCode(Context& ctx, std::string_view name,
                                                  const std::vector<ModelChange>& changes) const;

  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string workDir;
  // The clock that names the file.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

MigrationGenerator NewMigrationGenerator(std::shared_ptr<llm::Provider> provider, std::string model,
                                         std::string workDir);

// The local time as fourteen digits, year to second.
std::string timestamp(std::chrono::system_clock::time_point at);

}  // namespace tarnvik::migration
