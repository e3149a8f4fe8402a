#include "internal/answer/answer.hpp"

#include "internal/base/format.hpp"

namespace tarnvik::answer {

const Error& CutOff() {
  static const Error e("answer cut off at the model's output limit", ErrorCode::kInvalid);
  return e;
}

Result<std::string> WholeFileText(const llm::ChatResponse& reply, std::string_view path) {
  if (llm::CutOff(reply))
    return Fail(Error(Sprintf("answer was cut off at the model's output limit: %s left as it was", path), CutOff()));
  return reply.Text;
}

Result<tools::Written> HeldFile::Commit() const {
  return tools::writeProjectFile(projectDir_, path_, text_, kind_, write_);
}

Result<HeldFile> Hold(const std::string& projectDir, std::string_view path, std::string_view text, tools::FileKind kind,
                      const tools::WriteOptions& write) {
  auto checked = tools::checkProjectFile(projectDir, path, text, kind, write);
  if (!checked) return Fail(checked.error());
  HeldFile held;
  held.projectDir_ = projectDir;
  held.path_ = std::string(path);
  held.code_ = std::string(text);
  held.text_ = std::move(*checked);
  held.kind_ = kind;
  held.write_ = write;
  return held;
}

namespace {

// The whole file a reply makes for a request, not yet checked: what the
// extraction rule cut from the answer, and the file composed from it.
struct Made {
  std::string code;
  std::string text;
  tools::FileKind kind;
};

// The kind a request's file is checked as, when it names none: the kind of
// the file the write reaches (a link's target), not of the name spelled.
tools::FileKind kindOfTarget(const std::string& projectDir, const std::string& path) {
  auto target = tools::projectTarget(projectDir, path);
  return tools::kindOfPath(target ? *target : path);
}

Result<Made> make(const llm::ChatResponse& reply, const std::string& projectDir, const FileRequest& req) {
  auto whole = WholeFileText(reply, req.path);
  if (!whole) return Fail(whole.error());
  Made made{.code = req.extract ? req.extract(*whole) : *whole,
            .text = "",
            .kind = req.kind ? *req.kind : kindOfTarget(projectDir, req.path)};
  made.text = made.code;
  if (req.compose) {
    // An empty answer appended is no change, whatever the file around it.
    if (auto some = tools::checkAnswer(made.code, tools::FileKind::kText); !some) return Fail(some.error());
    made.text = req.compose(made.code);
  }
  return made;
}

// The request, when its target can be written: one that cannot costs none.
Result<llm::ChatResponse> ask(Context& ctx, llm::Provider& provider, std::string_view model,
                              const std::string& projectDir, const FileRequest& req) {
  if (auto target = tools::projectTarget(projectDir, req.path); !target) return Fail(target.error());
  return llm::Ask(ctx, provider, model, req.system, req.user);
}

}  // namespace

Result<HeldFile> HoldFromReply(const llm::ChatResponse& reply, const std::string& projectDir, const FileRequest& req) {
  auto made = make(reply, projectDir, req);
  if (!made) return Fail(made.error());
  auto held = Hold(projectDir, req.path, made->text, made->kind, req.write);
  if (!held) return Fail(held.error());
  held->code_ = std::move(made->code);
  return held;
}

Result<HeldFile> AskToHold(Context& ctx, llm::Provider& provider, std::string_view model, const std::string& projectDir,
                           const FileRequest& req) {
  auto reply = ask(ctx, provider, model, projectDir, req);
  if (!reply) return Fail(reply.error());
  return HoldFromReply(*reply, projectDir, req);
}

// Written at once, the write's own check is the only one.
Result<FileResult> FileFromReply(const llm::ChatResponse& reply, const std::string& projectDir,
                                 const FileRequest& req) {
  auto made = make(reply, projectDir, req);
  if (!made) return Fail(made.error());
  auto written = tools::writeProjectFile(projectDir, req.path, made->text, made->kind, req.write);
  if (!written) return Fail(written.error());
  return FileResult{.code = std::move(made->code), .written = std::move(*written)};
}

Result<FileResult> AskForFile(Context& ctx, llm::Provider& provider, std::string_view model,
                              const std::string& projectDir, const FileRequest& req) {
  auto reply = ask(ctx, provider, model, projectDir, req);
  if (!reply) return Fail(reply.error());
  return FileFromReply(*reply, projectDir, req);
}

Result<std::vector<Result<FileResult>>> FilesFromReply(
    const llm::ChatResponse& reply, const std::string& projectDir, std::string_view asked,
    const std::function<std::vector<FileRequest>(std::string_view answer)>& split) {
  // A cut reply may hold a whole first file and half a second: none of it
  // is trusted.
  auto whole = WholeFileText(reply, asked);
  if (!whole) return Fail(whole.error());
  std::vector<Result<FileResult>> out;
  for (const FileRequest& req : split(*whole)) out.push_back(FileFromReply(reply, projectDir, req));
  return out;
}

}  // namespace tarnvik::answer
