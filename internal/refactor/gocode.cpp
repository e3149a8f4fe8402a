/*
 * Helpers that the Go refactoring coordinators share: printing signatures and type specs, finding
 * usage lines with grep, rewriting a whole file through one model request, walking project files,
 * and working out a declaration's package and how other files name it. In a typical run,
 * searchUsages or walkFiles yields candidate files and lines. qualifierIn gives the prefix a file
 * uses for the package, and refersTo tests each line against it. groupByFile folds the usages into
 * one request per file, announceRequests reports a large batch, and rewriteFile sends each file
 * and commits the answer. qualifierIn depends on a GoPackage built first by goPackageOf, and no
 * state is kept between calls.
 */
#include "internal/refactor/gocode.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/files/walk.hpp"
#include "internal/proc/proc.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::refactor {

void walkFiles(const std::string& dir, bool skipNamed, const std::function<bool(const std::string& path)>& visit) {
  files::WalkVisitor walk;
  walk.enter = [&](const files::WalkEntry& e) {
    // The root (depth 0) is always entered, so skipNamed only prunes directories found below it,
    // even when dir itself is called vendor.
    return e.depth == 0 || !skipNamed || (e.name != ".git" && e.name != "vendor" && e.name != "node_modules");
  };
  // visit's result goes straight back to the walker, which is how a false from the caller ends the
  // walk early; the walk's own result is dropped below.
  walk.file = [&](const files::WalkEntry& e) { return visit(e.path); };
  (void)files::Walk(dir, walk, {.links = files::Links::kFiles});
}

// The receiver and type parameters are never read. For example, "func (s *S) M(a, b int, xs
// ...string) (n int, err error)" prints as "func M(a int, b int, xs ...string) (int, error)".
std::string formatSignature(const gosyntax::Node& decl) {
  const auto print = gosyntax::TypeString;
  std::vector<std::string> params;
  // Only named children are visited, and any kind other than the two parameter declarations is
  // passed over.
  for (const gosyntax::Node& p : decl.ChildByField("parameters").NamedChildren()) {
    std::string type;
    if (p.Kind() == "variadic_parameter_declaration") {
      type = "..." + print(p.ChildByField("type"));
    } else if (p.Kind() == "parameter_declaration") {
      type = print(p.ChildByField("type"));
    } else {
      continue;
    }
    // A grouped "a, b int" yields one entry per name, each with the shared type, while an unnamed
    // parameter such as pkg.T yields its bare type.
    const auto names = p.ChildrenByField("name");
    if (names.empty()) params.push_back(type);
    for (const gosyntax::Node& n : names) params.push_back(std::string(n.Text()) + " " + type);
  }
  std::vector<std::string> results;
  const gosyntax::Node result = decl.ChildByField("result");
  // A parenthesised result list keeps one type per declaration and drops the names, so "(a, b
  // int)" becomes the single result "int".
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
  // A single result is printed without parentheses, several are wrapped, and no result leaves
  // nothing after ")".
  if (results.size() == 1) {
    out += " " + results[0];
  } else if (results.size() > 1) {
    out += " (";
    for (size_t i = 0; i < results.size(); ++i) out += (i ? ", " : "") + results[i];
    out += ")";
  }
  return out;
}

// Type parameters and the "=" of an alias are not printed: "type L[T any] []T" gives "type L []T"
// and "type A = map[string]int" gives "type A map[string]int".
std::string formatTypeSpec(const gosyntax::Node& spec) {
  return "type " + std::string(spec.ChildByField("name").Text()) + " " +
         gosyntax::TypeString(spec.ChildByField("type"));
}

// Only an ASCII capital counts, so a name that starts with any other byte is treated as
// unexported.
bool exported(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

Result<std::vector<UsageMatch>> searchUsages(const std::string& projectDir, std::string_view symbol) {
  proc::Command cmd;
  // -w keeps whole-word matches only, and -F takes the symbol literally rather than as a pattern.
  // -e lets a symbol that starts with "-" still be read as the pattern. Each output line is
  // "file:line:text".
  cmd.args = {"grep", "-rnwF", "--include=*.go", "-e", std::string(symbol), projectDir};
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
      // The bound is checked before each multiply, so n stays below 1000000009 and cannot overflow
      // int. Any non-digit or overlong number leaves Line at 0.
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
  // Status 0 means there were matches and 1 means none, which gives an empty list. A higher
  // status, such as an unreadable file, still returns whatever lines were printed. Only a run with
  // no lines fails.
  if (done.ok() || done.exit_code == 1) return out;
  if (done.exit_code > 1 && !out.empty()) return out;
  return Fail(done.error);
}

Result<bool> rewriteFile(Context& ctx, llm::Provider& provider, const std::string& model, const std::string& projectDir,
                         const std::string& path, std::string_view systemPrompt,
                         const std::function<std::string(const std::string& content)>& userPrompt,
                         std::vector<std::string> mayChange, std::vector<std::string> usersOf) {
  // Read through the writer's own check, so a file that leads outside the
  // project is neither sent to the model nor written.
  if (auto target = tools::projectTarget(projectDir, path); !target) return Fail(target.error());
  auto content = tools::readProjectFile(projectDir, path);
  if (!content) return Fail(content.error());
  // keepDeclarations, mayChange and mayChangeUsersOf set the header's rule about which of the
  // file's declarations the answer may alter.
  answer::FileRequest req{
      .system = std::string(systemPrompt),
      .user = userPrompt(*content),
      .path = path,
      .extract = [](std::string_view answer) { return extract::ClosedBlockOrTaggedFence(answer, "go"); },
      .write = {.keepDeclarations = true, .mayChange = std::move(mayChange), .mayChangeUsersOf = std::move(usersOf)}};
  // The answer is held rather than written; the file is touched only by Commit below, after the
  // comparison.
  auto held = answer::AskToHold(ctx, provider, model, projectDir, req);
  if (!held) return Fail(held.error());
  // An answer that is the file as it was changes nothing, and is no update.
  if (held->text() == *content) return false;
  if (auto written = held->Commit(); !written) return Fail(written.error());
  return true;
}

// at maps each file to its slot in out, and try_emplace inserts only on the first sighting. For
// files {a, b, a} the result is [(a, {0, 2}), (b, {1})].
std::vector<std::pair<std::string, std::vector<size_t>>> groupByFile(const std::vector<std::string>& files) {
  std::vector<std::pair<std::string, std::vector<size_t>>> out;
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < files.size(); ++i) {
    auto [it, fresh] = at.try_emplace(files[i], out.size());
    if (fresh) out.emplace_back(files[i], std::vector<size_t>{});
    out[it->second].second.push_back(i);
  }
  return out;
}

void announceRequests(const std::function<void(std::string_view)>& progress, const std::string& projectDir,
                      const std::vector<std::string>& paths) {
  // A batch of three paths is not announced, while a batch of four is.
  if (!progress || paths.size() <= kAnnouncedRequests) return;
  uint64_t bytes = 0;
  for (const std::string& p : paths) {
    std::error_code ec;
    const std::filesystem::path full =
        p.starts_with('/') ? std::filesystem::path(p) : std::filesystem::path(projectDir) / p;
    const auto size = std::filesystem::file_size(full, ec);
    if (!ec) bytes += size;
  }
  progress(Sprintf("📤 Sending %d request(s) to the model, about %d bytes of code...", paths.size(), bytes));
}

namespace {

// Bytes of 0x80 and above count as identifier bytes, so the bytes of a UTF-8 letter never end a
// name.
bool identifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Takes the first line that starts with "module" and trims what follows. Surrounding quotes or
// backquotes are cut, so `module "example.com/m"` gives example.com/m. It returns "" when there is
// no such line.
std::string modulePath(std::string_view gomod) {
  for (std::string_view line : base::SplitLines(gomod)) {
    line = base::TrimSpace(line);
    if (!line.starts_with("module")) continue;
    line = base::TrimSpace(line.substr(6));
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '`')) line = line.substr(1, line.size() - 2);
    return std::string(line);
  }
  return "";
}

}  // namespace

GoPackage goPackageOf(const std::string& projectDir, const std::string& file, std::string name) {
  GoPackage pkg;
  // A relative file is joined to the project first, and the parent directory of the file is the
  // package directory.
  pkg.dir = files::Clean((file.starts_with('/') ? file : files::Join(projectDir, file)) + "/..");
  pkg.name = std::move(name);
  const std::string top = files::Clean(projectDir);
  // The search walks upward, and the first go.mod that can be read ends it even if it names no
  // module. With go.mod at /p naming example.com/m, a file /p/a/b/x.go gets dir /p/a/b and
  // importPath example.com/m/a/b.
  for (std::string at = pkg.dir;; at = files::Clean(at + "/..")) {
    if (auto gomod = tools::readProjectFile(projectDir, files::Join(at, "go.mod"))) {
      const std::string module = modulePath(*gomod);
      if (!module.empty()) pkg.importPath = at == pkg.dir ? module : module + pkg.dir.substr(at.size());
      break;
    }
    // The search also stops at the project top, at "/", or as soon as the directory is no longer
    // inside the project.
    if (at == top || at == "/" || !(at.starts_with(top + "/"))) break;
  }
  return pkg;
}

std::optional<std::string> qualifierIn(const GoPackage& pkg, const std::string& file, const std::string& source) {
  auto tree = gosyntax::Parse(source);
  if (!tree) return std::nullopt;
  auto own = gosyntax::PackageName(*tree);
  // Same package name and same directory means the names are used unqualified. A file of that name
  // elsewhere falls through to the import check.
  if (own && *own == pkg.name && files::Clean(file + "/..") == pkg.dir) return std::string();
  // Without an import path no import can match, so any file outside the package gets no qualifier.
  if (pkg.importPath.empty()) return std::nullopt;
  std::optional<std::string> found;
  gosyntax::Walk(tree->Root(), [&](gosyntax::Node n) {
    // Once a qualifier is found, every later node returns at once, so the first matching import
    // wins.
    if (found) return false;
    if (n.Kind() != "import_spec") return true;
    std::string_view path = n.ChildByField("path").Text();
    // The quotes of the path literal are cut before comparing it.
    if (path.size() >= 2) path = path.substr(1, path.size() - 2);
    if (path != pkg.importPath) return false;
    const gosyntax::Node alias = n.ChildByField("name");
    // A blank "_" import sets nothing, because it gives the file no names to use.
    if (alias.IsNull()) found = pkg.name;
    else if (alias.Text() == ".") found = std::string();
    else if (alias.Text() != "_") found = std::string(alias.Text());
    return false;
  });
  return found;
}

bool refersTo(std::string_view line, std::string_view qualifier, std::string_view name, bool call) {
  // The search restarts at at + 1, so every occurrence of name is tried. A match followed by an
  // identifier byte is part of a longer name, such as Get inside GetAll.
  for (size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (end < line.size() && identifierByte(line[end])) continue;
    if (call) {
      size_t next = end;
      while (next < line.size() && (line[next] == ' ' || line[next] == '\t')) ++next;
      // With call set, spaces and tabs may sit between the name and "(", so "Get (x)" counts.
      if (next >= line.size() || line[next] != '(') continue;
    }
    if (qualifier.empty()) {
      // Unqualified, the name must not follow an identifier byte or a ".", which rules out myGet
      // and x.Get.
      if (at > 0 && (identifierByte(line[at - 1]) || line[at - 1] == '.')) continue;
      return true;
    }
    // This guard keeps the subtraction below from wrapping when the name sits too near the start
    // of the line to have "q." in front of it.
    if (at < qualifier.size() + 1 || line[at - 1] != '.') continue;
    const size_t q = at - 1 - qualifier.size();
    if (line.substr(q, qualifier.size()) != qualifier) continue;
    // The qualifier must itself start a name. For qualifier pkg, "pkg.Get(" matches but
    // "mypkg.Get(" and "a.pkg.Get(" do not.
    if (q > 0 && (identifierByte(line[q - 1]) || line[q - 1] == '.')) continue;
    return true;
  }
  return false;
}

void addOnce(std::vector<std::string>& list, const std::string& file) {
  // Linear search, so the list keeps first-seen order with no duplicates.
  if (std::find(list.begin(), list.end(), file) == list.end()) list.push_back(file);
}

}  // namespace tarnvik::refactor
