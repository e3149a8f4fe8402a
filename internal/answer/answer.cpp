#include "internal/answer/answer.hpp"

#include "internal/base/format.hpp"

namespace tarnvik::answer {

Result<std::string> WholeFileText(const llm::ChatResponse& reply, std::string_view path) {
  if (llm::CutOff(reply)) return Failf("answer was cut off at the model's output limit: %s left as it was", path);
  return reply.Text;
}

Result<FileResult> FileFromReply(const llm::ChatResponse& reply, const std::string& projectDir,
                                 const FileRequest& req) {
  auto whole = WholeFileText(reply, req.path);
  if (!whole) return Fail(whole.error());
  FileResult out;
  out.code = req.extract ? req.extract(*whole) : *whole;
  const tools::FileKind kind = req.kind ? *req.kind : tools::kindOfPath(req.path);
  std::string text = out.code;
  if (req.compose) {
    // An empty answer appended is no change, whatever the file around it.
    if (auto some = tools::checkAnswer(out.code, tools::FileKind::kText); !some) return Fail(some.error());
    text = req.compose(out.code);
  }
  if (!req.apply) {
    auto checked = tools::checkProjectFile(projectDir, req.path, text, kind, req.write);
    if (!checked) return Fail(checked.error());
    out.text = std::move(*checked);
    return out;
  }
  auto written = tools::writeProjectFile(projectDir, req.path, text, kind, req.write);
  if (!written) return Fail(written.error());
  out.text = std::move(text);
  out.written = std::move(*written);
  out.wrote = true;
  return out;
}

Result<FileResult> AskForFile(Context& ctx, llm::Provider& provider, std::string_view model,
                              const std::string& projectDir, const FileRequest& req) {
  // A target that cannot be written costs no request.
  if (auto target = tools::projectTarget(projectDir, req.path); !target) return Fail(target.error());
  auto reply = llm::Ask(ctx, provider, model, req.system, req.user);
  if (!reply) return Fail(reply.error());
  return FileFromReply(*reply, projectDir, req);
}

}  // namespace tarnvik::answer
