// Containment of the paths a model names: resolved on disk, not by spelling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/tools/tools.hpp"

namespace tarnvik::tools {

// Lexical clean in the manner of Go's filepath.Clean: "a//b/../c/." -> "a/c".
std::string cleanPath(std::string_view path);

struct ProjectPath {
  std::string real;  // the resolved absolute path to operate on
  std::string rel;   // the cleaned path relative to the project ("" for the project itself)
};

// Resolves a model-given path inside work_dir. An absolute path counts as
// relative to work_dir. The result, with every symlink of its existing part
// followed, must lie inside the real project directory (compared by whole
// components); otherwise the error is the refusal text.
Result<ProjectPath> resolveProjectPath(const std::string& work_dir, std::string_view given);

}  // namespace tarnvik::tools

namespace tarnvik::tools {

// Writes a file whole; an existing file keeps its mode, a new one gets 0644.
Result<void> writeKeepingMode(const std::string& real, std::string_view content);

// A text argument of a tool call; none when missing or not a text.
std::optional<std::string> stringArg(const nlohmann::json& args, const char* key);
// The result of a tool that failed with the error text.
ToolResult failed(std::string_view tool, std::string error);

}  // namespace tarnvik::tools
