// The editor agent: the one agent that changes the project, through a bounded
// loop of model calls that read, write and patch files and run commands.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agents/toolloop.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::agents {

inline constexpr int kEditorMaxIterations = 10;
inline constexpr std::string_view kEditorMaxIterationsText = "Editor reached max iterations";

// A write that the allowed-file check refused.
struct FileValidationError {
  std::string Path;
  std::string Message;
  const std::string& Error() const { return Message; }
};

struct EditResult {
  std::string Text;                        // the model's final answer
  std::vector<std::string> ModifiedFiles;  // in order of the writes, repeats kept
};

struct EditorAgent {
  std::shared_ptr<llm::Provider> provider;
  std::string cwd;
  std::string model;
  // Paths write tools may touch; empty switches the check off.
  std::vector<std::string> allowedFiles;
  // Lets a read or a command output stand as the answer when the
  // conversation asks for no changes. Callers that carry out edits (a plan
  // step, a fix attempt) turn it off so a step never ends with nothing done.
  bool allowEarlyReturn = true;
  // Offers only the tools that read (read_file, list_files, search_code,
  // project_map) and runs no other call, however the reply names it: a
  // mode that only plans changes nothing.
  bool readOnly = false;

  void SetAllowEarlyReturn(bool allow) { allowEarlyReturn = allow; }

  // Runs the loop on a copy of messages. A failing model call ends the run
  // with that error; running out of iterations is not an error.
  Result<EditResult> Execute(Context& ctx, const std::vector<llm::ChatMessage>& messages,
                             const ProgressCallback& progress = {}) const;

  // Refuses a write_file or apply_patch whose "path" is not an allowed file:
  // equal to an entry, or a trailing part of it at a "/" boundary, both
  // compared after cleaning.
  std::optional<FileValidationError> validateFileWrite(const nlohmann::json& args) const;
};

EditorAgent NewEditor(std::shared_ptr<llm::Provider> provider, std::string cwd, std::string model);
EditorAgent NewEditorWithFileValidation(std::shared_ptr<llm::Provider> provider, std::string cwd, std::string model,
                                        std::vector<std::string> allowed_files);

// True when the text asks for file changes.
bool containsEditKeywords(std::string_view text);

// The five tool definitions, in the order they are offered.
std::vector<nlohmann::json> editorToolDefinitions();

extern const std::string_view kEditorSystemPrompt;

}  // namespace tarnvik::agents
