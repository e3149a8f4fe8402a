/*
 * Implements the model's tools and publishes their JSON schemas. GetAvailableTools builds the
 * function definitions, and ExecuteTool routes a call by exact name to one private handler.
 * ExecuteToolFromLLM first decodes the call's argument text. Handlers read arguments with
 * stringArg and resolve paths through toolPath or the project-file reader and writer. They report
 * each problem through failed(), so every outcome is a ToolResult. run_command and search_code go
 * through runBounded, which bounds output and time and turns a deadline into its own error.
 */
#include "internal/tools/tools.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "internal/base/context.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"
#include "internal/files/root.hpp"
#include "internal/files/walk.hpp"
#include "internal/proc/capture.hpp"
#include "internal/proc/proc.hpp"
#include "internal/tools/projectfile.hpp"
#include "internal/tools/toolpath.hpp"

namespace tarnvik::tools {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// read_file shows at most this many lines, and list_files at most this many paths. Both then add a
// line with the totals.
constexpr size_t kMaxReadLines = 200;
constexpr size_t kMaxListedFiles = 30;

ordered_json param(std::string_view type, std::string_view description) {
  ordered_json p;
  p["type"] = type;
  p["description"] = description;
  return p;
}

// The required array is left out when empty, as it is for list_files and project_map.
ordered_json definition(std::string_view name, std::string_view description, ordered_json properties,
                        const std::vector<std::string>& required) {
  ordered_json parameters;
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  if (!required.empty()) parameters["required"] = required;
  ordered_json function;
  function["name"] = name;
  function["description"] = description;
  function["parameters"] = std::move(parameters);
  ordered_json tool;
  tool["type"] = "function";
  tool["function"] = std::move(function);
  return tool;
}

// A glob that fnmatch would read literally but a strict matcher rejects
// (an unclosed class, a trailing escape) matches nothing.
bool wellFormedGlob(std::string_view pattern) {
  // A backslash takes the next character with it, so a trailing backslash, as in "x\\", is
  // malformed.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (++i >= pattern.size()) return false;
    } else if (pattern[i] == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '^') ++j;
      // A class whose first character (after an optional '^') is ']' is refused, so "[]a]" counts
      // as malformed.
      if (j < pattern.size() && pattern[j] == ']') return false;
      while (j < pattern.size() && pattern[j] != ']') {
        // Inside a class, a backslash skips the character after it.
        if (pattern[j] == '\\') ++j;
        ++j;
      }
      // A '[' with no closing ']' is malformed: "a[b" fails, while "*.[ch]" passes.
      if (j >= pattern.size()) return false;
      i = j;
    }
  }
  return true;
}

ToolResult readFile(std::string_view name, const json& args, const std::string& work_dir) {
  auto path = stringArg(args, "path");
  if (!path) return failed(name, "path parameter required");
  // reroot lets an absolute path from outside be read as one inside the project, as toolPath does.
  auto text = readProjectFile(work_dir, *path, /*reroot=*/true);
  if (!text) return failed(name, toolError(text.error(), *path));
  ToolResult out{std::string(name), "", "", {}};
  std::vector<std::string_view> pieces = base::SplitLines(*text);
  // A file of up to 200 lines is returned exactly as read.
  if (pieces.size() <= kMaxReadLines) {
    out.result = std::move(*text);
    return out;
  }
  // Longer files are cut to their first 200 lines, joined with '\n'. A 250-line file gives those
  // lines plus "... (truncated, 250 total lines)".
  for (size_t i = 0; i < kMaxReadLines; ++i) {
    if (i > 0) out.result += '\n';
    out.result += pieces[i];
  }
  out.result += Sprintf("\n... (truncated, %d total lines)", pieces.size());
  return out;
}

ToolResult listFiles(std::string_view name, const json& args, const std::string& work_dir) {
  // A missing path is "", which toolPath takes as the project root.
  std::string path = stringArg(args, "path").value_or("");
  std::string pattern = stringArg(args, "pattern").value_or("");
  auto target = toolPath(work_dir, path);
  if (!target) return failed(name, target.error().message());
  if (target->root->GitRefusal(target->rel)) return failed(name, Sprintf("refusing to list inside .git: %s", path));
  // A malformed pattern makes every entry fail to match, so the listing comes back empty rather
  // than as an error.
  const bool usable = pattern.empty() || wellFormedGlob(pattern);
  std::vector<std::string> found;
  auto matches = [&](std::string_view base) {
    return usable && (pattern.empty() || ::fnmatch(pattern.c_str(), std::string(base).c_str(), 0) == 0);
  };
  Error err;
  struct stat st;
  // lstat does not follow a link, so a link named as the path is listed as an entry of its own.
  if (::lstat(target->real.c_str(), &st) != 0) {
    err = ErrnoError("lstat " + target->real, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    // A file named as the path lists itself.
    const size_t slash = target->rel.rfind('/');
    // A single file is matched on its last path component but listed by its full relative path.
    if (matches(slash == std::string::npos ? target->rel : target->rel.substr(slash + 1))) found.push_back(target->rel);
  } else {
    files::WalkVisitor visit;
    // A repository's internals are no project files: leaving them out also
    // keeps them from filling the listing before the project's own files.
    visit.enter = [&](const files::WalkEntry& e) {
      // Depth 0 is the listed directory itself, always entered; GitRefusal has already ruled on it
      // above.
      return e.depth == 0 || !isGitDirectory(*target->root, e.path, e.name);
    };
    visit.file = [&](const files::WalkEntry& e) {
      // Paths from the walk are relative to the listed directory, so the target's rel is put
      // before them to make them relative to the project.
      if (matches(e.name)) found.push_back(target->rel.empty() ? e.rel : target->rel + "/" + e.rel);
      return true;
    };
    err = files::Walk(target->real, visit, {.links = files::Links::kFiles, .failFast = true});
  }
  // A walk error fails the whole call, and nothing found so far is shown.
  if (err) return failed(name, err.message());
  ToolResult out{std::string(name), "", "", {}};
  // With 45 paths found, the first 30 are shown, followed by "... (15 more files, 45 total)".
  size_t shown = std::min(found.size(), kMaxListedFiles);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out.result += '\n';
    out.result += found[i];
  }
  if (found.size() > kMaxListedFiles) {
    out.result += Sprintf("\n... (%d more files, %d total)", found.size() - kMaxListedFiles, found.size());
  }
  return out;
}

// The model's shell: bounded in what it keeps (the head and tail of the
// output, with a line saying how much was left out) and in time, and apart
// from the user's terminal (it cannot read what is typed nor draw past the
// sanitised output). Whatever the command starts (a server, `sleep 300 &`,
// a daemon in a session of its own) is killed as soon as the command itself
// is done, and one that never ends at all, at the time limit.
proc::Outcome runBounded(proc::Command cmd, std::chrono::milliseconds timeout, Error& timed_out) {
  cmd.merge_stderr = true;
  cmd.keep_bytes = proc::kKeptToolOutput;
  cmd.contained = true;
  Context ctx = Context::Background().WithTimeout(timeout);
  proc::Outcome run = proc::Run(ctx, cmd);
  // A timeout is reported only when the run failed, gave no exit status (exit_code below 0) and
  // the context's deadline had passed. Any other failure keeps run.error.
  if (run.error && run.exit_code < 0 && ctx.Err().Is(ErrorCode::kDeadlineExceeded)) {
    timed_out = Error(Sprintf("command timed out after %v", timeout), ErrorCode::kDeadlineExceeded);
  }
  return run;
}

ToolResult runCommand(std::string_view name, const json& args, const std::string& work_dir,
                      std::chrono::milliseconds timeout) {
  auto command = stringArg(args, "command");
  if (!command) return failed(name, "command parameter required");
  // The check is plain text: "sudoedit x" and "echo sudo x" are both refused.
  if (command->find("sudo ") != std::string::npos || command->starts_with("sudo")) {
    return failed(name,
                  "sudo commands not allowed in autonomous mode. Present sudo commands to user for manual execution.");
  }
  proc::Command cmd{.args = proc::ShellCommand(*command), .dir = work_dir};
  // The model chooses this command: it gets no API key to read and send away
  // (every <NAME>_API_KEY variable is where tarnvik looks for keys).
  cmd.drop_env = [](std::string_view var) { return var.ends_with("_API_KEY"); };
  Error timed_out;
  proc::Outcome run = runBounded(std::move(cmd), timeout, timed_out);
  // A timeout takes the place of the run's own error. The output gathered so far is returned
  // either way.
  const Error& error = timed_out ? timed_out : run.error;
  return ToolResult{std::string(name), std::move(run.combined), error.message(), {}};
}

ToolResult searchCode(std::string_view name, const json& args, const std::string& work_dir,
                      std::chrono::milliseconds timeout) {
  auto pattern = stringArg(args, "pattern");
  if (!pattern) return failed(name, "pattern parameter required");
  // A repository's own files are not searched: its config holds remotes'
  // addresses, tokens and all. -Z ends each file name with a NUL, so the
  // lines of other git directories in the tree are told by their path.
  std::vector<std::string> argv = {"grep", "-r", "-n", "-Z", "--exclude-dir=.git", "-e", *pattern};
  if (auto file_pattern = stringArg(args, "file_pattern"); file_pattern && !file_pattern->empty()) {
    argv.push_back("--include=" + *file_pattern);
  }
  // The search starts from "." when no directory is given.
  const std::string top = work_dir.empty() ? "." : work_dir;
  argv.push_back(top);
  Error timed_out;
  proc::Outcome run = runBounded(proc::Command{.args = std::move(argv), .dir = work_dir}, timeout, timed_out);
  std::vector<std::string> hidden;
  // Each git directory below the root becomes a prefix ending in '/'. For top "/p" and rel
  // "vendor/x/.git", the prefix is "/p/vendor/x/.git/". If the root cannot be opened, nothing is
  // hidden.
  if (auto root = files::Root::Open(work_dir); root)
    for (const std::string& rel : (*root)->GitDirsBelow()) hidden.push_back(files::Join(top, rel) + "/");
  std::string shown;
  // The output is split into lines that keep their '\n'; the last line may lack one.
  for (std::string_view rest = run.combined; !rest.empty();) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, std::min(end + 1, rest.size()));
    rest.remove_prefix(line.size());
    const size_t nul = line.find('\0');
    const std::string_view file = line.substr(0, nul);
    if (std::ranges::any_of(hidden, [&](const std::string& h) {
          // A line with a NUL is dropped when its file name starts with a hidden prefix. A line
          // without one, such as a grep message, is dropped if the prefix appears anywhere in it.
          return nul != std::string_view::npos ? file.starts_with(h) : line.find(h) != std::string_view::npos;
        }))
      continue;
    // The NUL that -Z wrote is turned back into ':', which gives the usual "file:line:text" form.
    if (nul == std::string_view::npos) shown += line;
    else shown += std::string(file) + ":" + std::string(line.substr(nul + 1));
  }
  // A timeout still returns whatever was gathered, with the timeout as the error.
  if (timed_out) return ToolResult{std::string(name), std::move(shown), timed_out.message(), {}};
  // Nothing left to show: no match, grep missing, or only matches in a
  // repository's own files.
  if (shown.empty()) return failed(name, "No matches found");
  return ToolResult{std::string(name), std::move(shown), "", {}};
}

ToolResult readGuideline(std::string_view name, const json& args) {
  auto guideline = stringArg(args, "guideline");
  if (!guideline) return failed(name, "guideline parameter required");
  // Only these three names pass, so the name cannot lead the path below to any other file.
  if (*guideline != "tdd" && *guideline != "naming" && *guideline != "languages") {
    return failed(name, Sprintf("invalid guideline '%s'. Must be one of: tdd, naming, languages", *guideline));
  }
  auto path = files::RequireUserPath("guidelines/" + *guideline + ".md");
  if (!path) return failed(name, Sprintf("could not get home dir: %v", path.error()));
  auto text = files::ReadFile(*path);
  if (!text) return failed(name, Sprintf("could not read guideline: %v", text.error()));
  return ToolResult{std::string(name), std::move(*text), "", {}};
}

ToolResult writeFile(std::string_view name, const json& args, const std::string& work_dir) {
  auto path = stringArg(args, "path");
  if (!path) return failed(name, "path parameter required");
  auto content = stringArg(args, "content");
  if (!content) return failed(name, "content parameter required");
  // "newdir/" names a directory; the write would make a file of that name.
  if (path->ends_with('/') || path->ends_with("/.") || *path == ".")
    return failed(name, Sprintf("refusing to write %s: the path names a directory", *path));
  auto target = toolPath(work_dir, *path);
  if (!target) return failed(name, target.error().message());
  // Parent directories are made first. Errors of the InsideGit and InsideHooks kinds do not fail
  // here; they are left to the write below.
  if (const size_t slash = target->rel.rfind('/'); slash != std::string::npos)
    if (auto made = target->root->MkdirAll(target->rel.substr(0, slash));
        !made && !made.error().Is(files::InsideGit()) && !made.error().Is(files::InsideHooks()))
      return failed(name, Sprintf("could not create directory: %v", made.error()));
  // The model's bytes as they are, checked as any model file of the kind.
  // Nothing of a file is lost to an empty write: a file is emptied by hand.
  auto wrote = writeProjectFile(work_dir, *path, *content, kindOfPath(*path),
                                {.exact = true, .reroot = true, .keepContent = true});
  if (!wrote) return failed(name, toolError(wrote.error(), *path));
  // An absolute path from elsewhere was taken as one in the project: the
  // result says which file that was.
  const std::string shown = target->rerooted ? wrote->real : *path;
  return ToolResult{std::string(name),
                    Sprintf("File written successfully: %s (%d bytes)", shown, content->size()),
                    "",
                    {target->rerooted ? wrote->rel : *path}};
}

}  // namespace

// Each block resets p to an empty object and fills it before handing it to definition, which takes
// it by value. This gives eight definitions, in a fixed order.
std::vector<ordered_json> GetAvailableTools() {
  std::vector<ordered_json> tools;
  ordered_json p;

  p = ordered_json::object();
  p["path"] = param("string", "Relative path to the file from repository root");
  tools.push_back(definition("read_file", "Read the contents of a file in the current repository", p, {"path"}));

  p = ordered_json::object();
  p["path"] = param("string", "Relative path to directory from repository root (empty for root)");
  p["pattern"] = param("string", "Optional glob pattern to filter files (e.g., '*.go', 'test_*.ex')");
  tools.push_back(definition("list_files", "List files in a directory of the current repository", p, {}));

  p = ordered_json::object();
  p["command"] = param("string", "Shell command to execute");
  tools.push_back(definition("run_command",
                             "Execute a shell command in the repository directory (use for tests, linting, etc.)", p,
                             {"command"}));

  p = ordered_json::object();
  p["pattern"] = param("string", "Search pattern (regex)");
  p["file_pattern"] = param("string", "Optional file pattern to limit search (e.g., '*.go')");
  tools.push_back(definition("search_code", "Search for a pattern in code files using grep", p, {"pattern"}));

  p = ordered_json::object();
  p["guideline"] = param("string", "Guideline name: 'tdd', 'naming', or 'languages'");
  // enum limits the schema to the same three names that readGuideline accepts.
  p["guideline"]["enum"] = {"tdd", "naming", "languages"};
  tools.push_back(definition("read_guideline",
                             "Read detailed coding guidelines from ~/.tarnvik/guidelines/ directory. Use when you "
                             "need language-specific guidance, naming conventions, or TDD workflow details.",
                             p, {"guideline"}));

  p = ordered_json::object();
  p["path"] = param("string", "Relative path to the file from repository root");
  p["content"] = param("string", "Complete file content to write");
  tools.push_back(definition("write_file",
                             "Write content to a file (creates or overwrites). Use this to save edited files.", p,
                             {"path", "content"}));

  p = ordered_json::object();
  p["max_depth"] = param("integer", "Maximum depth to traverse (default 3)");
  tools.push_back(definition("project_map", "Get a tree-like view of the project structure", p, {}));

  p = ordered_json::object();
  p["path"] = param("string", "File path");
  p["search"] = param("string", "Exact text block to replace");
  p["replace"] = param("string", "New text block");
  tools.push_back(definition("apply_patch", "Replace a block of text in a file", p, {"path", "search", "replace"}));
  return tools;
}

// Names are matched exactly. An unknown name fails with "Unknown tool" and keeps the asked-for
// name in the result.
ToolResult ExecuteTool(std::string_view name, const json& args, const std::string& work_dir,
                       std::chrono::milliseconds command_timeout) {
  if (name == "read_file") return readFile(name, args, work_dir);
  if (name == "list_files") return listFiles(name, args, work_dir);
  if (name == "write_file") return writeFile(name, args, work_dir);
  if (name == "run_command") return runCommand(name, args, work_dir, command_timeout);
  if (name == "search_code") return searchCode(name, args, work_dir, command_timeout);
  if (name == "read_guideline") return readGuideline(name, args);
  if (name == "apply_patch") return ApplyPatch(name, args, work_dir);
  if (name == "project_map") return ProjectMap(name, args, work_dir);
  return failed(name, "Unknown tool");
}

// Calls made this way always use the default command time limit.
ToolResult ExecuteToolFromLLM(std::string_view name, std::string_view arguments, const std::string& work_dir) {
  auto parsed = base::ParseJSON(arguments);
  if (!parsed) return failed(name, Sprintf("Failed to parse arguments: %v", parsed.error()));
  // The JSON text "null" runs the tool with no arguments. Any other non-object, such as "[1]",
  // fails with a type error.
  if (parsed->is_null()) *parsed = json::object();
  if (!parsed->is_object()) {
    return failed(name, Sprintf("Failed to parse arguments: %v", base::TypeError("an object", *parsed)));
  }
  return ExecuteTool(name, *parsed, work_dir);
}

}  // namespace tarnvik::tools
