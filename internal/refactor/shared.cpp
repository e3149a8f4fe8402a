/*
 * Go refactoring helpers whose printers take an ExprPrinter, so a caller chooses how much type
 * detail to show: breakingExprToString keeps the most, typeExprToString drops qualified types, and
 * signatureExprToString keeps only names, pointers and sequences. walkFiles reads directories
 * directly in sorted order. searchUsages runs grep without a whole-word match, rewriteFile makes
 * one Chat request and writes the extracted code back, and addOnce builds lists free of
 * duplicates.
 */
#include "internal/refactor/shared.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/proc/proc.hpp"
#include "internal/tools/paths.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::refactor {
namespace {

bool isName(std::string_view kind) {
  return kind == "identifier" || kind == "type_identifier" || kind == "field_identifier" ||
         kind == "package_identifier";
}

// Returns a default Node when the pointer type has no named child.
gosyntax::Node pointee(const gosyntax::Node& pointer) {
  auto children = pointer.NamedChildren();
  return children.empty() ? gosyntax::Node() : children.front();
}

std::string qualified(const gosyntax::Node& expr) {
  return std::string(expr.ChildByField("package").Text()) + "." + std::string(expr.ChildByField("name").Text());
}

// Arrays and slices are grouped together, so every printer below prints "[4]T" as "[]T".
bool isSequence(std::string_view kind) {
  return kind == "slice_type" || kind == "array_type" || kind == "implicit_length_array_type";
}

bool walkDir(const std::string& dir, bool skipNamed, const std::function<bool(const std::string& path)>& visit) {
  // A directory that cannot be opened is skipped without ending the walk.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return true;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // Names are sorted so that visit order is lexical whatever order readdir returns.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat does not follow links, so a symbolic link, even one to a directory, reaches visit and
    // is never descended. An entry whose lstat fails is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // These names are pruned at every depth below the root.
      if (skipNamed && (name == ".git" || name == "vendor" || name == "node_modules")) continue;
      // A false from anywhere deeper ends the whole walk, not just this directory.
      if (!walkDir(path, skipNamed, visit)) return false;
    } else if (!visit(path)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void walkFiles(const std::string& dir, bool skipNamed, const std::function<bool(const std::string& path)>& visit) {
  // Whether the walk was ended early is not reported to the caller.
  walkDir(dir, skipNamed, visit);
}

// Keeps names, pointers, qualified names, sequences and maps, and collapses struct, interface and
// func bodies to "{...}" or "(...)". Any other kind prints as "unknown", so "map[string]*pkg.T"
// survives whole and "[]chan int" becomes "[]unknown".
std::string breakingExprToString(const gosyntax::Node& e) {
  const std::string_view kind = e.Kind();
  if (isName(kind)) return std::string(e.Text());
  if (kind == "pointer_type") return "*" + breakingExprToString(pointee(e));
  if (kind == "qualified_type") return qualified(e);
  if (isSequence(kind)) return "[]" + breakingExprToString(e.ChildByField("element"));
  if (kind == "map_type")
    return "map[" + breakingExprToString(e.ChildByField("key")) + "]" + breakingExprToString(e.ChildByField("value"));
  if (kind == "struct_type") return "struct{...}";
  if (kind == "interface_type") return "interface{...}";
  if (kind == "function_type") return "func(...)";
  return "unknown";
}

// Only names, pointers, qualified names and sequences are printed, and any other kind, such as a
// map or func type, prints as empty.
std::string signatureExprToString(const gosyntax::Node& e) {
  const std::string_view kind = e.Kind();
  if (isName(kind)) return std::string(e.Text());
  if (kind == "pointer_type") return "*" + signatureExprToString(pointee(e));
  if (kind == "qualified_type") return qualified(e);
  if (isSequence(kind)) return "[]" + signatureExprToString(e.ChildByField("element"));
  return "";
}

// There is no qualified_type or function_type branch, so "pkg.T" and "func() error" print as
// "unknown", while maps are printed in full.
std::string typeExprToString(const gosyntax::Node& e) {
  const std::string_view kind = e.Kind();
  if (isName(kind)) return std::string(e.Text());
  if (kind == "pointer_type") return "*" + typeExprToString(pointee(e));
  if (isSequence(kind)) return "[]" + typeExprToString(e.ChildByField("element"));
  if (kind == "map_type")
    return "map[" + typeExprToString(e.ChildByField("key")) + "]" + typeExprToString(e.ChildByField("value"));
  if (kind == "struct_type") return "struct{...}";
  if (kind == "interface_type") return "interface{...}";
  return "unknown";
}

// The print step is the only thing the caller supplies. With any of the three printers, "func M(a,
// b int, xs ...string) (n int, err error)" gives "func M(a int, b int, xs ...string) (int,
// error)".
std::string formatSignature(const gosyntax::Node& decl, const ExprPrinter& print) {
  std::vector<std::string> params;
  for (const gosyntax::Node& p : decl.ChildByField("parameters").NamedChildren()) {
    std::string type;
    if (p.Kind() == "variadic_parameter_declaration") {
      type = "..." + print(p.ChildByField("type"));
    } else if (p.Kind() == "parameter_declaration") {
      type = print(p.ChildByField("type"));
    } else {
      continue;
    }
    const auto names = p.ChildrenByField("name");
    if (names.empty()) params.push_back(type);
    for (const gosyntax::Node& n : names) params.push_back(std::string(n.Text()) + " " + type);
  }
  std::vector<std::string> results;
  const gosyntax::Node result = decl.ChildByField("result");
  if (result.Kind() == "parameter_list") {
    for (const gosyntax::Node& r : result.NamedChildren()) {
      if (r.Kind() == "parameter_declaration") results.push_back(print(r.ChildByField("type")));
      if (r.Kind() == "variadic_parameter_declaration") results.push_back("..." + print(r.ChildByField("type")));
    }
  } else if (!result.IsNull()) {
    results.push_back(print(result));
  }
  std::string out = "func " + std::string(decl.ChildByField("name").Text()) + "(";
  for (size_t i = 0; i < params.size(); ++i) out += (i ? ", " : "") + params[i];
  out += ")";
  if (results.size() == 1) {
    out += " " + results[0];
  } else if (results.size() > 1) {
    out += " (";
    for (size_t i = 0; i < results.size(); ++i) out += (i ? ", " : "") + results[i];
    out += ")";
  }
  return out;
}

std::string formatTypeSpec(const gosyntax::Node& spec, const ExprPrinter& print) {
  return "type " + std::string(spec.ChildByField("name").Text()) + " " + print(spec.ChildByField("type"));
}

bool exported(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

Result<std::vector<UsageMatch>> searchUsages(const std::string& projectDir, std::string_view symbol) {
  proc::Command cmd;
  // Without -w or -F the symbol is a grep pattern matched anywhere in a line, so Get also matches
  // GetAll.
  cmd.args = {"grep", "-rn", "--include=*.go", "-e", std::string(symbol), projectDir};
  cmd.dir = projectDir;
  proc::Outcome done = proc::Run(cmd);
  std::vector<UsageMatch> out;
  for (std::string_view line : base::SplitLines(done.stdout_text)) {
    if (line.empty()) continue;
    const size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    UsageMatch m;
    m.File = std::string(line.substr(0, first));
    const std::string_view number = line.substr(first + 1, second - first - 1);
    int n = 0;
    bool digits = !number.empty();
    for (char c : number) {
      if (c < '0' || c > '9' || n > 100000000) {
        digits = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    m.Line = digits ? n : 0;
    m.Text = std::string(base::TrimSpace(line.substr(second + 1)));
    out.push_back(std::move(m));
  }
  if (done.ok() || done.exit_code == 1) return out;
  if (done.exit_code > 1 && !out.empty()) return out;
  return Fail(done.error);
}

// A closed fenced block is preferred, and otherwise a go-tagged fence is stripped from the answer.
std::string extractCode(std::string_view answer) {
  if (auto block = extract::ClosedFencedBlock(answer)) return std::move(*block);
  return extract::StripTaggedFence(answer, "go");
}

Result<void> rewriteFile(Context& ctx, llm::Provider& provider, const std::string& model, const std::string& projectDir,
                         const std::string& path, std::string_view systemPrompt,
                         const std::function<std::string(const std::string& content)>& userPrompt) {
  // Read through the writer's own check, so a file that leads outside the
  // project is neither sent to the model nor written.
  if (auto target = tools::projectTarget(projectDir, path); !target) return Fail(target.error());
  auto content = tools::readProjectFile(projectDir, path);
  if (!content) return Fail(content.error());
  // One plain chat request. The answer is written back even when it equals the current content.
  llm::ChatRequest req;
  req.SystemPrompt = std::string(systemPrompt);
  req.UserPrompt = userPrompt(*content);
  req.Model = model;
  auto resp = provider.Chat(ctx, req);
  if (!resp) return Fail(resp.error());
  auto written = tools::writeProjectFile(projectDir, path, extractCode(resp->Text), tools::kindOfPath(path));
  if (!written) return Fail(written.error());
  return Ok();
}

void addOnce(std::vector<std::string>& list, const std::string& file) {
  if (std::find(list.begin(), list.end(), file) == list.end()) list.push_back(file);
}

}  // namespace tarnvik::refactor
