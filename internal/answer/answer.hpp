// The one door for model-written project files: a reply's text checked as
// the file it is to become and written beneath the project root, or refused
// whole. It sits above the model client (llm) and the project writer
// (tools), which it joins.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::answer {

// The cause under every refusal of a reply cut at the output limit, so a
// caller can tell it from a refusal of the file's text: err.Is(CutOff()).
const Error& CutOff();

// The text of a reply that is to replace the whole file at path: a reply
// cut at the output limit is refused ("answer was cut off at the model's
// output limit: <path> left as it was"), since half a file would drop the
// rest of the one it replaces.
Result<std::string> WholeFileText(const llm::ChatResponse& reply, std::string_view path);

// "A model writes a project file": what the door needs to know. Every
// generator, fixer and rewriter goes through the door, so the rules of a
// model's file live in one place: a cut reply writes nothing, the text
// parses as the file's kind (a Go answer is a Go source file in the package
// that is there), a rewrite keeps what the file declared, an append is
// checked as the whole file it makes, and the file lands beneath the
// project root only (tools::writeProjectFile).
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
};

// A file checked and not yet written: the text the door checked, held
// together with the target and the write options it was checked for, as a
// lock file holds the new content of its path. Only Commit writes it, and it
// writes exactly that text there: nothing can hand it another text or
// another target, so a check and the write it guards cannot drift apart.
class HeldFile {
 public:
  const std::string& path() const { return path_; }  // the target, as the request named it
  const std::string& code() const { return code_; }  // what the extraction rule cut from the answer
  const std::string& text() const { return text_; }  // the whole file as checked, its line end added
  // Writes the held text over the target. The project writer checks it
  // again at the write itself, against the file as it is by then.
  Result<tools::Written> Commit() const;

 private:
  friend Result<HeldFile> Hold(const std::string& projectDir, std::string_view path, std::string_view text,
                               tools::FileKind kind, const tools::WriteOptions& write);
  friend Result<HeldFile> HoldFromReply(const llm::ChatResponse& reply, const std::string& projectDir,
                                        const FileRequest& req);
  HeldFile() = default;

  std::string projectDir_, path_, code_, text_;
  tools::FileKind kind_ = tools::FileKind::kText;
  tools::WriteOptions write_;
};

// Checks text as the whole file at path, as the write will check it, and
// holds it: for a file the program makes from an answer it has parsed, or a
// copy of a held text at another place (a preview).
Result<HeldFile> Hold(const std::string& projectDir, std::string_view path, std::string_view text, tools::FileKind kind,
                      const tools::WriteOptions& write = {});

// The door for a reply already in hand, checked and held for a write made
// later (once every file of a run is in hand, or by a command's choice).
Result<HeldFile> HoldFromReply(const llm::ChatResponse& reply, const std::string& projectDir, const FileRequest& req);

// One request without a conversation or tools, then HoldFromReply. A
// target that cannot be written costs no request.
Result<HeldFile> AskToHold(Context& ctx, llm::Provider& provider, std::string_view model, const std::string& projectDir,
                           const FileRequest& req);

struct FileResult {
  std::string code;        // what the extraction rule cut from the answer
  tools::Written written;  // where it went; backedUp tells of a backup
};

// As HoldFromReply, then Commit at once: checked once, by the write.
Result<FileResult> FileFromReply(const llm::ChatResponse& reply, const std::string& projectDir, const FileRequest& req);

// As AskToHold, then Commit at once.
Result<FileResult> AskForFile(Context& ctx, llm::Provider& provider, std::string_view model,
                              const std::string& projectDir, const FileRequest& req);

// The door for a reply that holds many files: split cuts the answer into one
// request per file, each with its own extraction rule (its block of the
// answer), and each file is checked and written on its own, so a refused
// one stops no other. A reply cut at the output limit is refused as a whole
// before it is split ("answer was cut off at the model's output limit:
// <asked> left as it was", asked naming what the request asked for).
Result<std::vector<Result<FileResult>>> FilesFromReply(
    const llm::ChatResponse& reply, const std::string& projectDir, std::string_view asked,
    const std::function<std::vector<FileRequest>(std::string_view answer)>& split);

}  // namespace tarnvik::answer
