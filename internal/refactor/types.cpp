/*
 * Changes a Go type's definition across a project with a language model. RefactorType finds the
 * first file declaring the type, gathers every text match of the name and asks the model for an
 * impact report; without apply it stops there. With apply it rewrites the definition's file first.
 * Only if that answer changed the file does it send one request per file of usages, recording each
 * failure in Errors instead of failing the call.
 */
#include "internal/refactor/types.hpp"

#include <algorithm>
#include <optional>

#include "internal/base/format.hpp"
#include "internal/files/files.hpp"
#include "internal/refactor/gocode.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::refactor {
namespace {

constexpr std::string_view kImpactSystem =
    "You are a type refactoring expert that analyzes impact and breaking changes.";
constexpr std::string_view kTypeDefinitionSystem =
    "You are a type definition expert that updates type definitions accurately.";
constexpr std::string_view kUsageSystem =
    "You are a type usage expert that updates code to be compatible with type changes.";

constexpr size_t kListedUsages = 10;

}  // namespace

TypeRefactor NewTypeRefactor(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir) {
  TypeRefactor r;
  r.provider = std::move(provider);
  r.model = std::move(model);
  r.workDir = std::move(workDir);
  return r;
}

std::string TypeRefactor::exprToString(const gosyntax::Node& expr) { return gosyntax::TypeString(expr); }

// As the test shows, an alias prints without "=", as "type User pkg.Name".
std::string TypeRefactor::formatTypeSpec(const gosyntax::Node& spec) { return refactor::formatTypeSpec(spec); }

Result<TypeChange> TypeRefactor::findTypeDefinition(const std::string& name) const {
  std::optional<TypeChange> found;
  // Returning false stops the walk once a file has produced a match. Unlike findFunction, test
  // files are read, and any path containing "vendor/" anywhere is skipped.
  walkFiles(workDir, false, [&](const std::string& path) {
    if (!path.ends_with(".go") || path.find("vendor/") != std::string::npos) return true;
    auto source = tools::readProjectFile(workDir, path);  // no FIFO or outside link
    // A declaration of the name spells it out: a file without the text
    // needs no parse.
    if (!source || source->find(name) == std::string::npos) return true;
    auto tree = gosyntax::Parse(std::move(*source));
    if (!tree) return true;
    // The whole tree is walked, so declarations inside function bodies count. A later declaration
    // in the same file overwrites an earlier one.
    gosyntax::Walk(tree->Root(), [&](gosyntax::Node n) {
      if (n.Kind() != "type_declaration") return true;
      // In a grouped declaration the first spec of the name counts.
      for (const gosyntax::Node& spec : n.NamedChildren()) {
        if (spec.Kind() != "type_spec" && spec.Kind() != "type_alias") continue;
        if (spec.ChildByField("name").Text() != name) continue;
        TypeChange change;
        change.TypeName = name;
        change.File = path;
        change.OldDef = formatTypeSpec(spec);
        found = std::move(change);
        break;
      }
      return true;
    });
    return !found;
  });
  if (!found) return Failf("type %s not found", name);
  return *found;
}

Result<std::vector<TypeUsage>> TypeRefactor::findTypeUsages(const std::string& name) const {
  auto matches = searchUsages(workDir, name);
  if (!matches) return Fail(matches.error());
  std::vector<TypeUsage> out;
  // Every match is kept, test files and the declaration's own line included. The matched line is
  // the third member, and the last member is left empty.
  for (UsageMatch& m : *matches) out.push_back(TypeUsage{std::move(m.File), m.Line, std::move(m.Text), ""});
  return out;
}

Result<std::string> TypeRefactor::analyzeImpact(Context& ctx, const TypeChange& change,
                                                const std::vector<TypeUsage>& usages) const {
  std::string listed;
  // At most kListedUsages lines are listed, while the count covers all: with 25 usages the prompt
  // says "Found 25 usage(s)" above 10 lines of "file:line - text".
  for (size_t i = 0; i < usages.size() && i < kListedUsages; ++i)
    listed += (i ? "\n" : "") + Sprintf("%s:%d - %s", usages[i].File, usages[i].Line, usages[i].Context);
  auto resp = llm::Ask(ctx, *provider, model, kImpactSystem,
                       Sprintf("Analyze the impact of changing this type:\n\n"
                               "Type: %s\nCurrent definition: %s\nLocation: %s\n\n"
                               "Found %d usage(s):\n%s\n\n"
                               "Provide:\n"
                               "1. Impact severity (Low/Medium/High/Critical)\n"
                               "2. List of breaking changes\n"
                               "3. Required updates in consuming code\n"
                               "4. Migration complexity estimate\n"
                               "5. Testing recommendations\n\n"
                               "Be concise and actionable.",
                               change.TypeName, change.OldDef, change.File, usages.size(), listed));
  if (!resp) return Fail(resp.error());
  return resp->Text;
}

Result<bool> TypeRefactor::updateTypeDefinition(Context& ctx, const TypeChange& change,
                                                const std::string& newDefinition) const {
  return rewriteFile(ctx, *provider, model, workDir, change.File, kTypeDefinitionSystem,
                     [&](const std::string& content) {
                       return Sprintf(
                           "Update type definition:\n\n"
                           "Type: %s\nCurrent: %s\nNew: %s\n\n"
                           "File content:\n%s\n\n"
                           "Return ONLY the complete updated file content.",
                           change.TypeName, change.OldDef, newDefinition, content);
                     },
                     {change.TypeName}, {change.TypeName});
}

// Every usage in the file is named by line in one prompt, and the lines are built once, outside
// the prompt builder.
Result<bool> TypeRefactor::updateTypeUsage(Context& ctx, const std::string& file,
                                           const std::vector<const TypeUsage*>& usages, const TypeChange& change,
                                           const std::string& newDefinition) const {
  std::string lines;
  for (const TypeUsage* u : usages) lines += Sprintf("Usage at line %d: %s\n", u->Line, u->Context);
  return rewriteFile(ctx, *provider, model, workDir, file, kUsageSystem,
                     [&](const std::string& content) {
                       return Sprintf(
                           "Update code for type change:\n\n"
                           "Type: %s changed\nNew definition: %s\n%s\n"
                           "File:\n%s\n\n"
                           "Update to be compatible with new type. Return ONLY the complete updated file.",
                           change.TypeName, newDefinition, lines, content);
                     },
                     {}, {change.TypeName});
}

Result<TypeRefactorResult> TypeRefactor::RefactorType(Context& ctx, const std::string& name,
                                                      const std::string& newDefinition, bool apply) {
  auto change = findTypeDefinition(name);
  if (!change) return Failf("failed to find type: %w", change.error());
  auto usages = findTypeUsages(name);
  if (!usages) return Failf("failed to find usages of %s: %w", name, usages.error());
  TypeRefactorResult result;
  auto report = analyzeImpact(ctx, *change, *usages);
  // Unlike a rewrite failure, a failed impact report fails the whole call.
  if (!report) return Failf("failed to analyze impact: %w", report.error());
  result.ImpactReport = std::move(*report);
  // Without apply nothing is written and UpdatedFiles stays empty.
  if (!apply) return result;
  std::vector<std::string> usageFiles;
  // Usages are not filtered, so the definition's file may also get a usage request after its own
  // rewrite; addOnce keeps it listed once.
  for (const TypeUsage& u : *usages) usageFiles.push_back(u.File);
  const auto byFile = groupByFile(usageFiles);
  // What the run sends from here on: the definition, then a request per
  // file of usages.
  std::vector<std::string> sent = {change->File};
  for (const auto& [file, _] : byFile) sent.push_back(file);
  announceRequests(progress, workDir, sent);
  // Usages adapted to a definition that did not change would break the
  // project, and cost a request each: they wait for a definition that did.
  auto defined = updateTypeDefinition(ctx, *change, newDefinition);
  if (defined && !*defined) defined = Fail(Errorf("the answer left %s as it was", change->File));
  if (!defined) {
    result.Errors.push_back(Errorf("failed to update definition: %w", defined.error()));
    return result;
  }
  addOnce(result.UpdatedFiles, change->File);
  for (const auto& [file, indexes] : byFile) {
    std::vector<const TypeUsage*> inFile;
    // The pointers into *usages stay valid because the vector is not changed after grouping.
    for (size_t i : indexes) inFile.push_back(&(*usages)[i]);
    auto done = updateTypeUsage(ctx, file, inFile, *change, newDefinition);
    if (!done) {
      result.Errors.push_back(Errorf("failed to update %s: %w", file, done.error()));
      continue;
    }
    // An answer that is the file as it was is no update.
    if (*done) addOnce(result.UpdatedFiles, file);
  }
  return result;
}

}  // namespace tarnvik::refactor
