/*
 * Compares each Go file changed since HEAD with its committed text to find exported functions,
 * methods and types that were removed or whose formatted text changed, then finds the other files
 * that use each one. DetectAndCoordinate runs in order: detection, consumer search per change (any
 * failure aborts), one migration-plan request (failure aborts), then one rewrite request per
 * change and consumer file, whose failures are only collected. Declarations is an ordered list of
 * name and text pairs kept by put and read by lookup, so results follow source order.
 */
#include "internal/refactor/breaking.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"
#include "internal/gittool/gittool.hpp"
#include "internal/refactor/gocode.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::refactor {
namespace {

// A repeated name replaces the text but keeps its first position.
void put(Declarations& decls, std::string name, std::string text) {
  for (auto& [n, t] : decls)
    if (n == name) {
      t = std::move(text);
      return;
    }
  decls.emplace_back(std::move(name), std::move(text));
}

// Null when the name is absent, which compareASTs reads as a removal.
const std::string* lookup(const Declarations& decls, const std::string& name) {
  for (const auto& [n, t] : decls)
    if (n == name) return &t;
  return nullptr;
}

// A tree without a package clause gives "" as the package.
std::string packageOf(const gosyntax::Tree& tree) { return gosyntax::PackageName(tree).value_or(""); }

// "demo" and "Add" give "demo.Add"; this is the key of result.Consumers and of the plan's lookup.
std::string key(const BreakingChange& c) { return c.Package + "." + c.Symbol; }

// The files among a change's consumers: one file may use it on many lines.
size_t filesOf(const std::vector<Consumer>& consumers) {
  std::vector<std::string> files;
  for (const Consumer& c : consumers) addOnce(files, c.File);
  return files.size();
}

constexpr std::string_view kPlanSystem = "You are a breaking change expert that creates detailed migration plans.";
constexpr std::string_view kUpdateSystem = "You are a code update expert that adapts code to new API changes.";

}  // namespace

BreakingCoordinator NewBreakingCoordinator(std::shared_ptr<llm::Provider> provider, std::string model,
                                           std::string workDir) {
  BreakingCoordinator c;
  c.provider = std::move(provider);
  c.model = std::move(model);
  c.workDir = std::move(workDir);
  return c;
}

// Only top-level function and method declarations with exported names count. A function is stored
// under its name with formatSignature's text; a method under "receiver.name", its text being "func
// (TYPE) " followed by the signature after its first five characters.
Declarations BreakingCoordinator::extractFunctions(const gosyntax::Tree& tree) {
  Declarations out;
  for (const gosyntax::Node& decl : tree.Root().NamedChildren()) {
    if (decl.Kind() != "function_declaration" && decl.Kind() != "method_declaration") continue;
    const std::string name(decl.ChildByField("name").Text());
    if (!exported(name)) continue;
    std::string signature = formatSignature(decl);
    const std::string receiver = decl.Kind() == "method_declaration" ? gosyntax::ReceiverName(decl) : "";
    if (receiver.empty()) {
      put(out, name, std::move(signature));
      continue;
    }
    // A method is its receiver's: (*Viper).GetString is not the function
    // GetString, and its text shows whose it is.
    std::string shown;
    for (const gosyntax::Node& param : decl.ChildByField("receiver").NamedChildren())
      if (param.Kind() == "parameter_declaration")
        shown = base::Join(base::Fields(param.ChildByField("type").Text()), " ");
    put(out, receiver + "." + name, "func (" + shown + ") " + signature.substr(5));
  }
  return out;
}

// Walk visits the whole tree and returning true keeps it descending, so exported type specs and
// aliases nested inside function bodies are collected too.
Declarations BreakingCoordinator::extractTypes(const gosyntax::Tree& tree) {
  Declarations out;
  gosyntax::Walk(tree.Root(), [&](gosyntax::Node n) {
    if (n.Kind() != "type_spec" && n.Kind() != "type_alias") return true;
    const std::string name(n.ChildByField("name").Text());
    if (exported(name)) put(out, name, formatTypeSpec(n));
    return true;
  });
  return out;
}

// Only names in the committed tree are iterated, so additions never appear; functions come before
// types, and any difference in formatted text counts as a change.
std::vector<BreakingChange> BreakingCoordinator::compareASTs(const std::string& file, const gosyntax::Tree& committed,
                                                             const gosyntax::Tree& current) {
  std::vector<BreakingChange> out;
  const std::string package = packageOf(committed);
  const Declarations oldFuncs = extractFunctions(committed), newFuncs = extractFunctions(current);
  for (const auto& [name, text] : oldFuncs) {
    const std::string* now = lookup(newFuncs, name);
    if (!now) {
      out.push_back({"function_removed", package, name, text, "", file, Sprintf("Function %s was removed", name)});
    } else if (*now != text) {
      out.push_back(
          {"signature_changed", package, name, text, *now, file, Sprintf("Function %s signature changed", name)});
    }
  }
  const Declarations oldTypes = extractTypes(committed), newTypes = extractTypes(current);
  for (const auto& [name, text] : oldTypes) {
    const std::string* now = lookup(newTypes, name);
    if (!now) {
      out.push_back({"type_removed", package, name, text, "", file, Sprintf("Type %s was removed", name)});
    } else if (*now != text) {
      out.push_back({"type_changed", package, name, text, *now, file, Sprintf("Type %s definition changed", name)});
    }
  }
  return out;
}

Result<std::vector<BreakingChange>> BreakingCoordinator::analyzeFileChanges(const std::string& path) const {
  // The change's File is this joined path, not the path relative to workDir that git was given.
  const std::string file = files::Join(workDir, path);
  auto current = tools::readProjectFile(workDir, file);
  if (!current) return Fail(current.error());
  gittool::Outcome show = gittool::Git(workDir, {"show", "HEAD:./" + path}, gittool::Output::kStdout);
  // A path git cannot show at HEAD, such as a new file, yields no changes instead of an error.
  if (!show.ok()) return std::vector<BreakingChange>{};
  auto now = gosyntax::Parse(std::move(*current));
  if (!now) return Fail(now.error());
  auto then = gosyntax::Parse(std::move(show.output));
  if (!then) return Fail(then.error());
  return compareASTs(file, *then, *now);
}

// --relative lists paths beneath workDir, staged and unstaged, against HEAD.
Result<std::vector<BreakingChange>> BreakingCoordinator::detectBreakingChanges() const {
  gittool::Outcome diff =
      gittool::Git(workDir, {"diff", "--name-only", "--relative", "HEAD"}, gittool::Output::kStdout);
  if (!diff.ok()) return Fail(diff.error);
  std::vector<BreakingChange> out;
  const std::string_view text = base::TrimSpace(diff.output);
  if (text.empty()) return out;
  for (std::string_view line : base::SplitLines(text)) {
    if (line.empty() || !line.ends_with(".go")) continue;
    // A file whose analysis fails, for example one deleted since HEAD, is skipped silently.
    auto found = analyzeFileChanges(std::string(line));
    if (found) out.insert(out.end(), found->begin(), found->end());
  }
  return out;
}

Result<std::vector<Consumer>> BreakingCoordinator::findConsumers(const BreakingChange& change) const {
  // A method is used by its own name: v.GetString(...).
  const size_t dot = change.Symbol.rfind('.');
  const bool method = dot != std::string::npos;
  const std::string name = method ? change.Symbol.substr(dot + 1) : change.Symbol;
  auto matches = searchUsages(workDir, name);
  if (!matches) return Fail(matches.error());
  // Only the symbol's own package and the files that import it can use it:
  // a method of another type named Validate is no use of the function.
  const GoPackage pkg = goPackageOf(workDir, change.File, change.Package);
  const bool function = change.Type == "signature_changed" || change.Type == "function_removed";
  // One entry per matching file, filled on first sight; an empty optional, from a failed read or
  // from qualifierIn, excludes every match in that file.
  std::map<std::string, std::optional<std::string>> qualifiers;  // by file
  std::map<std::string, std::string> packages;
  std::vector<Consumer> out;
  const std::string own = files::Clean(change.File);
  for (UsageMatch& m : *matches) {
    // Uses inside the declaring file itself are never consumers; both sides are cleaned so
    // differently spelled paths still compare equal.
    if (files::Clean(m.File) == own) continue;
    auto [it, fresh] = qualifiers.try_emplace(m.File);
    if (fresh) {
      if (auto source = tools::readProjectFile(workDir, m.File)) {
        it->second = qualifierIn(pkg, files::Clean(m.File), *source);
        if (auto package = gosyntax::PackageName(*source)) packages[m.File] = *package;
      }
    }
    if (!it->second) continue;
    // For a method any ".Name" on the line counts; otherwise refersTo decides with the file's
    // qualifier, in function mode only for function changes.
    const bool uses =
        method ? m.Text.find("." + name) != std::string::npos : refersTo(m.Text, *it->second, name, function);
    if (!uses) continue;
    Consumer c;
    c.File = m.File;
    // Left "" when the file named no package.
    c.Package = packages[m.File];
    c.Line = m.Line;
    c.Usage = std::move(m.Text);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::string> BreakingCoordinator::generateMigrationPlan(
    Context& ctx, const std::vector<BreakingChange>& changes,
    const std::map<std::string, std::vector<Consumer>>& consumers) const {
  // Each change adds lines such as "1. function_removed: Function Add was removed", its "Old:"
  // text, a "New:" text only when one exists, and "Affected files: 2", counting distinct files,
  // not lines.
  std::string list;
  int i = 0;
  for (const BreakingChange& c : changes) {
    list += Sprintf("%d. %s: %s\n", ++i, c.Type, c.Description);
    list += Sprintf("   Old: %s\n", c.OldAPI);
    if (!c.NewAPI.empty()) list += Sprintf("   New: %s\n", c.NewAPI);
    auto it = consumers.find(key(c));
    list += Sprintf("   Affected files: %d\n", it == consumers.end() ? 0 : filesOf(it->second));
  }
  auto resp = llm::Ask(ctx, *provider, model, kPlanSystem,
                       Sprintf("Generate a migration plan for these breaking changes:\n\n%s\n"
                               "Provide:\n"
                               "1. Migration strategy (gradual or immediate)\n"
                               "2. Deprecation timeline if applicable\n"
                               "3. Code update patterns\n"
                               "4. Testing strategy\n"
                               "5. Rollback plan\n\n"
                               "Format as markdown, be concise.",
                               list));
  if (!resp) return Fail(resp.error());
  return resp->Text;
}

Result<bool> BreakingCoordinator::updateConsumer(Context& ctx, const std::string& file,
                                                 const std::vector<const Consumer*>& usages,
                                                 const BreakingChange& change) const {
  std::string lines;
  // One "Usage at line N: text" line per use in this file, placed before the file content in the
  // prompt.
  for (const Consumer* c : usages) lines += Sprintf("Usage at line %d: %s\n", c->Line, c->Usage);
  return rewriteFile(ctx, *provider, model, workDir, file, kUpdateSystem,
                     [&](const std::string& content) {
                       return Sprintf(
                           "Update code to handle breaking change:\n\n"
                           "Change type: %s\nSymbol: %s\nOld API: %s\nNew API: %s\nDescription: %s\n\n"
                           "%s\n"
                           "File content:\n%s\n\n"
                           "Update the code to use the new API. Return ONLY the complete updated file content.",
                           change.Type, change.Symbol, change.OldAPI, change.NewAPI, change.Description, lines,
                           content);
                     },
                     {change.Symbol}, {change.Symbol.substr(change.Symbol.rfind('.') + 1)});
}

// Changes are stored before consumers are searched, and an empty change list returns without any
// request.
Result<BreakingChangeResult> BreakingCoordinator::DetectAndCoordinate(Context& ctx) {
  BreakingChangeResult result;
  auto changes = detectBreakingChanges();
  if (!changes) return Failf("failed to detect breaking changes: %w", changes.error());
  result.Changes = std::move(*changes);
  if (result.Changes.empty()) return result;
  for (const BreakingChange& c : result.Changes) {
    auto consumers = findConsumers(c);
    if (!consumers) return Failf("failed to find consumers of %s: %w", c.Symbol, consumers.error());
    result.Consumers[key(c)] = std::move(*consumers);
  }
  auto plan = generateMigrationPlan(ctx, result.Changes, result.Consumers);
  if (!plan) return Failf("failed to generate migration plan: %w", plan.error());
  result.MigrationPlan = std::move(*plan);
  // One request per change and consumer file, all of them announced first
  // when they are more than a few.
  struct Batch {
    const BreakingChange* change;
    std::string file;
    std::vector<const Consumer*> usages;
  };
  std::vector<Batch> batches;
  std::vector<std::string> sent;
  for (const BreakingChange& c : result.Changes) {
    // operator[] finds the entry every change already received above, so no consumer list is
    // created here.
    const std::vector<Consumer>& consumers = result.Consumers[key(c)];
    std::vector<std::string> files;
    for (const Consumer& consumer : consumers) files.push_back(consumer.File);
    // Each Batch points into result.Changes and result.Consumers, which are not modified again
    // before the send loop, so the pointers stay valid.
    for (const auto& [file, indexes] : groupByFile(files)) {
      Batch b{&c, file, {}};
      for (size_t i : indexes) b.usages.push_back(&consumers[i]);
      batches.push_back(std::move(b));
      sent.push_back(file);
    }
  }
  // Every file is announced before the first request; a file hit by several changes appears once
  // per change.
  announceRequests(progress, workDir, sent);
  for (const Batch& b : batches) {
    auto done = updateConsumer(ctx, b.file, b.usages, *b.change);
    // One failed rewrite is recorded and the remaining batches still run.
    if (!done) {
      result.Errors.push_back(Errorf("failed to update %s: %w", b.file, done.error()));
      continue;
    }
    // An answer that is the file as it was is no update.
    if (*done) addOnce(result.UpdatedFiles, b.file);
  }
  return result;
}

}  // namespace tarnvik::refactor
