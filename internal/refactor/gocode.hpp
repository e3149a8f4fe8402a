// What the Go refactoring coordinators share: the signature and type texts
// (every type printed by gosyntax::TypeString), the usage search
// through grep, and the whole-file rewrite of a Go file by the model.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/gosyntax/gosyntax.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::refactor {

// "func Name(a int, b string) (int, error)" of a function or method
// declaration, every type whole (gosyntax::TypeString): no receiver, no
// type parameters, result names dropped.
std::string formatSignature(const gosyntax::Node& decl);
// "type Name <expression>" of a type_spec or type_alias.
std::string formatTypeSpec(const gosyntax::Node& spec);

struct UsageMatch {
  std::string File;  // as grep printed it: the project directory in front
  int Line = 0;
  std::string Text;  // trimmed
};

// `grep -rnwF --include=*.go -e <symbol> <project>` run in the project: the
// lines that hold the symbol as a whole identifier (CommandPath is no use
// of Command). Exit status 1 is no match; a start failure, or another
// status without a match line, is an error.
Result<std::vector<UsageMatch>> searchUsages(const std::string& projectDir, std::string_view symbol);

// One whole-file rewrite: read path, one request with the system prompt and
// the user prompt made from the current content, the code of the answer
// (extract::ClosedBlockOrTaggedFence with the tag go) written back through the model-file door. A path outside the
// project is refused before the request. The answer must still declare what
// the file declared, each declaration unchanged but for the names the
// command changes (mayChange, which may also go) and the declarations that
// use the symbol changed (usersOf: its bare name, "Process" or "User").
// True when the file's bytes changed: an answer that is the file as it was
// writes nothing and is no update.
Result<bool> rewriteFile(Context& ctx, llm::Provider& provider, const std::string& model, const std::string& projectDir,
                         const std::string& path, std::string_view systemPrompt,
                         const std::function<std::string(const std::string& content)>& userPrompt,
                         std::vector<std::string> mayChange = {}, std::vector<std::string> usersOf = {});

// Every regular file under dir (a link to one included), the entries of
// each directory in lexical order; unreadable entries are skipped and links
// are not followed into directories. With skipNamed, ".git", "vendor" and "node_modules" are
// not entered. visit returns false to end the walk.
void walkFiles(const std::string& dir, bool skipNamed, const std::function<bool(const std::string& path)>& visit);

// Whether a Go name is exported.
bool exported(std::string_view name);

// Usages grouped by their file: each file once, in the order first met, with
// the indexes of its usages in search order. One request per file carries
// every usage in it, instead of the whole file once per matching line.
std::vector<std::pair<std::string, std::vector<size_t>>> groupByFile(const std::vector<std::string>& files);

// What a run of rewrites is about to send: more than a few requests are
// announced with their count and size before the first goes out, so a
// rewrite of a large project is never a silent flood of requests.
inline constexpr size_t kAnnouncedRequests = 3;
// "📤 Sending N request(s) to the model, about B bytes of code..." when
// requests is above kAnnouncedRequests and progress is set; paths are the
// files the requests carry whole.
void announceRequests(const std::function<void(std::string_view)>& progress, const std::string& projectDir,
                      const std::vector<std::string>& paths);

// The package a declaration lives in, as other files refer to it: its
// directory, its name, and its import path (the module's path from the
// nearest go.mod at or above the directory, within the project, joined with
// the directory below it; empty without one).
struct GoPackage {
  std::string dir;  // cleaned, as the file's path spelled it
  std::string name;
  std::string importPath;
};
GoPackage goPackageOf(const std::string& projectDir, const std::string& file, std::string name);

// The qualifier a Go source file calls the package's package-level names by:
// "" inside the package itself (the file in its directory, of its name) or
// through a dot import, the import's name (or the package's) for a file
// that imports it; none for any other file, which cannot refer to them.
std::optional<std::string> qualifierIn(const GoPackage& pkg, const std::string& file, const std::string& source);

// Whether the line refers to name through the qualifier: "q.name" for a
// qualifier, else name not after a "." (another package's, or a method);
// with call, only where a "(" follows.
bool refersTo(std::string_view line, std::string_view qualifier, std::string_view name, bool call);

// Adds the file to the list unless it is already there.
void addOnce(std::vector<std::string>& list, const std::string& file);

}  // namespace tarnvik::refactor
