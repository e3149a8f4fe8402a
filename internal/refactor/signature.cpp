/*
 * Changes a Go function's signature across a project by asking a language model to rewrite whole
 * files. RefactorSignature drives the run in four steps. findFunction parses sources to find the
 * declaration, and findUsages and callsOf narrow a text search down to the lines that call it. The
 * calls are then grouped by file. The definition's file is rewritten first, with its own calls in
 * the same request, and only if that answer changed the file does each other calling file get a
 * request of its own.
 */
#include "internal/refactor/signature.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"
#include "internal/refactor/gocode.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::refactor {
namespace {

constexpr std::string_view kSignatureDefinitionSystem =
    "You are a function signature refactoring expert that updates function definitions accurately.";
constexpr std::string_view kCallSiteSystem =
    "You are a function call site expert that updates function calls to match new signatures.";

}  // namespace

SignatureRefactor NewSignatureRefactor(std::shared_ptr<llm::Provider> provider, std::string model,
                                       std::string workDir) {
  SignatureRefactor r;
  r.provider = std::move(provider);
  r.model = std::move(model);
  r.workDir = std::move(workDir);
  return r;
}

std::string SignatureRefactor::exprToString(const gosyntax::Node& expr) { return gosyntax::TypeString(expr); }

// Gives one entry per declared name, so a shared type repeats: (a, b int, xs ...string) gives "a
// int", "b int", "xs ...string". An unnamed parameter gives its type alone, and children of any
// other kind are skipped.
std::vector<std::string> SignatureRefactor::extractParams(const gosyntax::Node& decl) {
  std::vector<std::string> out;
  for (const gosyntax::Node& p : decl.ChildByField("parameters").NamedChildren()) {
    std::string type;
    if (p.Kind() == "variadic_parameter_declaration") {
      type = "..." + exprToString(p.ChildByField("type"));
    } else if (p.Kind() == "parameter_declaration") {
      type = exprToString(p.ChildByField("type"));
    } else {
      continue;
    }
    const auto names = p.ChildrenByField("name");
    if (names.empty()) out.push_back(type);
    for (const gosyntax::Node& n : names) out.push_back(std::string(n.Text()) + " " + type);
  }
  return out;
}

// In a parenthesized result list the names are dropped, so (n int, err error) gives "int",
// "error". A bare result type gives one entry, and no result gives an empty list.
std::vector<std::string> SignatureRefactor::extractReturns(const gosyntax::Node& decl) {
  std::vector<std::string> out;
  const gosyntax::Node result = decl.ChildByField("result");
  if (result.Kind() == "parameter_list") {
    for (const gosyntax::Node& r : result.NamedChildren()) {
      if (r.Kind() == "parameter_declaration") out.push_back(exprToString(r.ChildByField("type")));
      if (r.Kind() == "variadic_parameter_declaration") out.push_back("..." + exprToString(r.ChildByField("type")));
    }
  } else if (!result.IsNull()) {
    out.push_back(exprToString(result));
  }
  return out;
}

// The receiver is never printed. With Params {"n int"}, Returns {"error"} gives "func Run(n int)
// error", {"int", "error"} gives "func Run(n int) (int, error)", and no returns gives "func Run(n
// int)".
std::string SignatureRefactor::formatSignature(const FunctionSignature& sig) {
  std::string out = "func " + sig.Function + "(" + base::Join(sig.Params, ", ") + ")";
  if (sig.Returns.size() == 1) out += " " + sig.Returns[0];
  if (sig.Returns.size() > 1) out += " (" + base::Join(sig.Returns, ", ") + ")";
  return out;
}

Result<FunctionSignature> SignatureRefactor::findFunction(const std::string& name) const {
  std::optional<FunctionSignature> found;
  // Returning false stops the walk, which happens once a file has yielded a match, so later files
  // are never read.
  walkFiles(workDir, true, [&](const std::string& path) {
    if (!path.ends_with(".go") || path.ends_with("_test.go")) return true;
    auto source = tools::readProjectFile(workDir, path);  // no FIFO or outside link
    // A declaration of the name spells it out, so a file without the text
    // needs no parse: a large tree then costs about what reading it costs.
    if (!source || source->find(name) == std::string::npos) return true;
    auto tree = gosyntax::Parse(std::move(*source));
    if (!tree) return true;
    // Only top-level declarations are scanned. Each match overwrites the last, so the final
    // declaration of the name in the file wins, whether it is a function or a method on any type.
    for (const gosyntax::Node& decl : tree->Root().NamedChildren()) {
      if (decl.Kind() != "function_declaration" && decl.Kind() != "method_declaration") continue;
      if (decl.ChildByField("name").Text() != name) continue;
      FunctionSignature sig;
      if (auto package = gosyntax::PackageName(tree->Source())) sig.Package = *package;
      sig.Function = name;
      sig.Receiver = gosyntax::ReceiverName(decl);
      sig.File = path;
      sig.Params = extractParams(decl);
      sig.Returns = extractReturns(decl);
      sig.Line = decl.Line();
      found = std::move(sig);
    }
    return !found;
  });
  if (!found) return Failf("function %s not found", name);
  return *found;
}

Result<std::vector<FunctionUsage>> SignatureRefactor::findUsages(const std::string& name) const {
  // The search already matches whole identifiers, so MyGet is no hit for Get. This filter then
  // drops test files and lines where "(" does not directly follow the name, such as "var g = Get"
  // or "Get (3)". The declaration line passes here; callsOf removes it.
  auto matches = searchUsages(workDir, name);
  if (!matches) return Fail(matches.error());
  std::vector<FunctionUsage> out;
  const std::string call = name + "(";
  for (UsageMatch& m : *matches) {
    if (m.File.ends_with("_test.go") || m.Text.find(call) == std::string::npos) continue;
    out.push_back(FunctionUsage{std::move(m.File), m.Line, std::move(m.Text)});
  }
  return out;
}

std::vector<FunctionUsage> SignatureRefactor::callsOf(const FunctionSignature& sig,
                                                      const std::vector<FunctionUsage>& usages) const {
  // Relative paths are joined onto workDir and every path is cleaned, so two names for one file
  // compare equal.
  auto full = [&](const std::string& f) { return files::Clean(f.starts_with('/') ? f : files::Join(workDir, f)); };
  const std::string defFile = full(sig.File);
  const GoPackage pkg = goPackageOf(workDir, defFile, sig.Package);
  std::map<std::string, std::optional<std::string>> qualifiers;  // by file: how it names the package
  std::vector<FunctionUsage> out;
  for (const FunctionUsage& u : usages) {
    const std::string file = full(u.File);
    // Matching on file and line leaves the other calls in the definition's file counted.
    if (file == defFile && u.Line == sig.Line) continue;  // the declaration itself
    // A method gets no package check: any ".Name(" on the line counts, whatever the receiver's
    // type.
    if (!sig.Receiver.empty()) {
      if (u.CallSite.find("." + sig.Function + "(") != std::string::npos) out.push_back(u);
      continue;
    }
    // The qualifier is computed once per file. try_emplace inserts nullopt, and it stays nullopt
    // when the file cannot be read, which drops every usage in that file.
    auto [it, fresh] = qualifiers.try_emplace(file);
    if (fresh) {
      auto source = tools::readProjectFile(workDir, file);
      if (source) it->second = qualifierIn(pkg, file, *source);
    }
    // The final true asks refersTo for a call, so f := caddy.ParseDuration is no match. A
    // qualifier of "caddy" also rejects time.ParseDuration and xcaddy.ParseDuration.
    if (it->second && refersTo(u.CallSite, *it->second, sig.Function, true)) out.push_back(u);
  }
  return out;
}

namespace {

std::string callLines(const std::vector<const FunctionUsage*>& calls) {
  std::string lines;
  for (const FunctionUsage* u : calls) lines += Sprintf("Call site at line %d: %s\n", u->Line, u->CallSite);
  return lines;
}

}  // namespace

// The prompt prints "func " + Function + newSignature, so newSignature starts at the parameter
// list: Run with "(n int) error" reads "New: func Run(n int) error". Yields false when the answer
// left the file unchanged.
Result<bool> SignatureRefactor::updateFunctionDefinition(Context& ctx, const FunctionSignature& sig,
                                                         const std::string& newSignature,
                                                         const std::vector<const FunctionUsage*>& calls) const {
  return rewriteFile(ctx, *provider, model, workDir, sig.File, kSignatureDefinitionSystem,
                     [&](const std::string& content) {
                       const std::string also = calls.empty() ? std::string()
                                                              : "Update the calls in this file to match as well:\n" +
                                                                    callLines(calls) + "\n";
                       return Sprintf(
                           "Update this function definition to the new signature:\n\n"
                           "Current: %s\nNew: func %s%s\n\n%s"
                           "Source file content:\n%s\n\n"
                           "Return ONLY the complete updated file content, no explanations.",
                           formatSignature(sig), sig.Function, newSignature, also, content);
                     },
                     // The one declaration found may change: a method of the
                     // same name on another type is no part of it.
                     {sig.Receiver.empty() ? sig.Function : sig.Receiver + "." + sig.Function}, {sig.Function});
}

// The first list passed to rewriteFile is empty here, unlike the definition's request; each call
// in the file is named by its line.
Result<bool> SignatureRefactor::updateCallSites(Context& ctx, const std::string& file,
                                                const std::vector<const FunctionUsage*>& calls,
                                                const FunctionSignature& sig, const std::string& newSignature) const {
  return rewriteFile(
      ctx, *provider, model, workDir, file, kCallSiteSystem,
      [&](const std::string& content) {
        return Sprintf(
            "Update function call site to match new signature:\n\n"
            "Function: %s\nNew signature: func %s%s\n%s\n"
            "Source file:\n%s\n\n"
            "Update the call site to match the new signature. Return ONLY the complete updated file content.",
            sig.Function, sig.Function, newSignature, callLines(calls), content);
      },
      {}, {sig.Function});
}

Result<RefactorResult> SignatureRefactor::RefactorSignature(Context& ctx, const std::string& name,
                                                            const std::string& newSignature) {
  // Only these two lookups fail the whole call. After them, rewrite failures go into
  // result.Errors.
  auto sig = findFunction(name);
  if (!sig) return Failf("failed to find function: %w", sig.error());
  auto usages = findUsages(name);
  if (!usages) return Failf("failed to find usages of %s: %w", name, usages.error());
  const std::vector<FunctionUsage> calls = callsOf(*sig, *usages);
  RefactorResult result;
  result.Function = name;
  result.OldSignature = formatSignature(*sig);
  result.NewSignature = newSignature;

  // One request per file: the definition's file carries the calls in it.
  auto full = [&](const std::string& f) { return files::Clean(f.starts_with('/') ? f : files::Join(workDir, f)); };
  std::vector<std::string> callFiles;
  for (const FunctionUsage& u : calls) callFiles.push_back(full(u.File));
  // The indexes point into callFiles, which is built in the same order as calls. The pointers
  // taken into calls stay valid because calls never changes afterwards.
  const auto byFile = groupByFile(callFiles);
  std::vector<const FunctionUsage*> inDefinition;
  // The definition's file leads the announced list, and every other calling file follows.
  std::vector<std::string> sent = {sig->File};
  for (const auto& [file, indexes] : byFile) {
    if (file == full(sig->File)) {
      for (size_t i : indexes) inDefinition.push_back(&calls[i]);
    } else {
      sent.push_back(file);
    }
  }
  announceRequests(progress, workDir, sent);
  auto defined = updateFunctionDefinition(ctx, *sig, newSignature, inDefinition);
  // An unchanged answer becomes an error, so the run stops before any other file is sent.
  if (defined && !*defined) defined = Fail(Errorf("the answer left %s as it was", sig->File));
  if (!defined) {
    result.Errors.push_back(Errorf("failed to update definition: %w", defined.error()));
    return result;
  }
  addOnce(result.UpdatedFiles, sig->File);
  // A failed file is recorded and the loop goes on. A file the answer left unchanged is neither an
  // error nor listed as updated.
  for (const auto& [file, indexes] : byFile) {
    if (file == full(sig->File)) continue;
    std::vector<const FunctionUsage*> inFile;
    for (size_t i : indexes) inFile.push_back(&calls[i]);
    auto done = updateCallSites(ctx, file, inFile, *sig, newSignature);
    if (!done) {
      result.Errors.push_back(Errorf("failed to update %s: %w", file, done.error()));
      continue;
    }
    if (*done) addOnce(result.UpdatedFiles, file);
  }
  return result;
}

}  // namespace tarnvik::refactor
