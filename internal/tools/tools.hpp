// The actions a model may take on the project: read, list, write and patch
// files, run a shell command, search the code, read a guideline and view the
// project tree. Every call returns a ToolResult; a failure is reported in its
// error text, never raised.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnvik::tools {

struct ToolResult {
  std::string tool;                         // the tool's name (the asked-for name when unknown)
  std::string result;                       // output shown to the model; may be empty
  std::string error;                        // empty on success
  std::vector<std::string> modified_files;  // paths as the model gave them
};

// The eight function-tool definitions, built afresh on each call:
// {"type":"function","function":{"name","description","parameters":{...}}}.
std::vector<nlohmann::ordered_json> GetAvailableTools();

// How long run_command and search_code let one command run: then it is
// ended with all it started, and the call fails with "command timed out
// after 10m0s". Each keeps at most proc::kKeptToolOutput of the output.
inline constexpr std::chrono::minutes kCommandTimeout{10};

// Runs one tool by its exact name with decoded arguments (a JSON object)
// against the project directory work_dir. A parameter counts as given only
// when it has the JSON kind its schema names. command_timeout is the time
// limit of run_command and search_code.
ToolResult ExecuteTool(std::string_view name, const nlohmann::json& args, const std::string& work_dir,
                       std::chrono::milliseconds command_timeout = kCommandTimeout);

// Runs a model's tool call: arguments is the call's JSON text (null counts as
// an empty object); text that does not decode to an object gives
// "Failed to parse arguments: ...".
ToolResult ExecuteToolFromLLM(std::string_view name, std::string_view arguments, const std::string& work_dir);

// apply_patch: replaces the first occurrence of `search` in the file `path`
// with `replace`; when the exact text is absent, the first run of lines equal
// to the search lines after trimming white space is replaced instead.
ToolResult ApplyPatch(std::string_view name, const nlohmann::json& args, const std::string& work_dir);

// project_map: the folder tree to `max_depth` (default 3), leaving out hidden
// entries and dependency, build and tool folders.
ToolResult ProjectMap(std::string_view name, const nlohmann::json& args, const std::string& work_dir);

}  // namespace tarnvik::tools
