// Helpers of the agent's tools: their arguments and their failures.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/files/root.hpp"
#include "internal/tools/tools.hpp"

namespace tarnvik::tools {

// A text argument of a tool call; none when missing or not a text.
std::optional<std::string> stringArg(const nlohmann::json& args, const char* key);
// The result of a tool that failed with the error text.
ToolResult failed(std::string_view tool, std::string error);

// A path a model named, below the project: an absolute path outside the
// project counts from it (rerooted). One that climbs out, or leads out by a
// link, is refused: "access denied: <path> is outside the working directory".
struct ToolPath {
  std::shared_ptr<const files::Root> root;
  std::string rel;   // below the root, "" for the root itself
  std::string real;  // the same, absolute
  bool rerooted = false;
};
Result<ToolPath> toolPath(const std::string& work_dir, std::string_view given);

// Whether a directory a walk of the project meets is a .git or another
// directory git keeps a repository in: listings pass it by, so nothing of
// a repository's internals (a remote's token in its config) reaches a model.
bool isGitDirectory(const files::Root& root, const std::string& path, std::string_view name);

// The error text of a tool for a failure of the project's reader or
// writer, with a path that leads out worded as toolPath words it.
std::string toolError(const Error& err, std::string_view given);

}  // namespace tarnvik::tools
