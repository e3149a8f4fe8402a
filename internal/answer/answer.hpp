// The one door for model-written project files: a reply's text checked as
// the file it is to become and written beneath the project root, or refused
// whole. It sits above the model client (llm) and the project writer
// (tools), which it joins.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::answer {

// The text of a reply that is to replace the whole file at path: a reply
// cut at the output limit is refused ("answer was cut off at the model's
// output limit: <path> left as it was"), since half a file would drop the
// rest of the one it replaces.
Result<std::string> WholeFileText(const llm::ChatResponse& reply, std::string_view path);

// "A model writes a project file": what the door needs to know. Every
// generator, fixer and rewriter goes through FileFromReply or AskForFile,
// so the rules of a model's file live in one place: a cut reply writes
// nothing, the text parses as the file's kind (a Go answer is a Go source
// file in the package that is there), a rewrite keeps what the file
// declared, an append is checked as the whole file it makes, and the file
// lands beneath the project root only (tools::writeProjectFile).
struct FileRequest {
  std::string system{};  // the request: the system prompt
  std::string user{};    // and the user prompt
  // The file, relative to the project directory or absolute inside it.
  std::string path{};
  // The extraction rule that cuts the file's code out of the answer; the
  // answer as it came when empty.
  std::function<std::string(std::string_view answer)> extract = {};
  // What the text must parse as; the kind the path implies when unset.
  std::optional<tools::FileKind> kind = {};
  // The whole file made from the code, as an append puts it after the text
  // there; the code itself when empty. The whole file is checked.
  std::function<std::string(const std::string& code)> compose = {};
  // Backup, declarations kept (tools::WriteOptions).
  tools::WriteOptions write = {};
  // Without it the text is checked as the write would check it and
  // nothing is written: a preview, or a write a caller makes later.
  bool apply = true;
};

struct FileResult {
  std::string code;        // what the extraction rule cut from the answer
  std::string text;        // the whole file as checked (and written)
  tools::Written written;  // where it went; backedUp tells of a backup
  bool wrote = false;
};

// The door for a reply already in hand (an agent's, say).
Result<FileResult> FileFromReply(const llm::ChatResponse& reply, const std::string& projectDir, const FileRequest& req);

// One request without a conversation or tools, then FileFromReply.
Result<FileResult> AskForFile(Context& ctx, llm::Provider& provider, std::string_view model,
                              const std::string& projectDir, const FileRequest& req);

}  // namespace tarnvik::answer
