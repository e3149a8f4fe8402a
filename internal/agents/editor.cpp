/*
 * Runs the editing agent as a bounded tool loop in which the model reads, writes and patches files
 * and runs commands in the working directory. Execute picks the tool set and builds a per-call
 * runner that enforces read-only mode and the allowed-file list, executes each call and collects
 * modified paths. It then hands the runner, with progress and debug hooks, to the shared tool
 * loop. A read or command output can end the run early when the conversation asks for no edits.
 * The final reply text, or a fixed message when the turns run out, becomes the result.
 */
#include "internal/agents/editor.hpp"

#include <algorithm>
#include <cctype>

#include "internal/agents/query.hpp"
#include "internal/agents/toolloop_internal.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/diag/diag.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/wire.hpp"
#include "internal/tools/tools.hpp"

namespace tarnvik::agents {

// Sent as the system prompt of every editor request.
const std::string_view kEditorSystemPrompt =
    R"PROMPT(You are a code editor and executor. Your job is to modify files and execute shell commands to complete the task you are given.

WORKFLOW:
1. Read files with read_file when you need to see their current content
2. Run shell commands with run_command (e.g. gh pr list --state open, go test ./..., npm run lint)
3. Change files with apply_patch for small changes, and with write_file for new files or large rewrites
4. When the task is done, STOP IMMEDIATELY: call no further tool and return a short success message
5. If a command or a patch fails, read the error, fix the cause and try again

CRITICAL RULES:
- Use run_command for ANY shell operation: git, gh, tests, linters, builds
- Prefer apply_patch over write_file when changing an existing file
- Read a file before patching it, so the search block is copied from its real content
- The "search" block of apply_patch must match the file EXACTLY, whitespace and indentation included
- write_file takes the COMPLETE file content, every single line of it
- NEVER leave a file half-written: a write_file call replaces the whole file
- Keep changes minimal: touch only what the task asks for
- NEVER write placeholders such as "[previous content]" or "[rest of file]"
- NEVER create fake or placeholder files instead of running the command the task needs
- Be idempotent: check whether a change already exists before making it, and NEVER apply the same patch twice
- Make one change per file per turn
- Go files: NEVER change the package declaration unless the task asks for it
- Go files: when main.go in a directory declares package main, every file in that directory keeps package main
- Go files: NEVER infer a package name from a file name

EXAMPLES:

Example 1 - List open pull requests:
run_command(command="gh pr list --state open")

Example 2 - Change a function in an existing file:
read_file(path="internal/server/handler.go")
apply_patch(path="internal/server/handler.go", search="func health(w http.ResponseWriter, r *http.Request) {\n\tw.WriteHeader(200)\n}", replace="func health(w http.ResponseWriter, r *http.Request) {\n\tw.WriteHeader(http.StatusOK)\n}")

Example 3 - Create a new YAML configuration file:
write_file(path="config/app.yaml", content="server:\n  port: 8080\n  host: localhost\nlog:\n  level: info\n")

Example 4 - Exact whitespace matching:
BAD (the indentation differs from the file, so the patch fails):
apply_patch(path="main.go", search="if err != nil {\nreturn err\n}", replace="if err != nil {\nreturn fmt.Errorf(\"load: %w\", err)\n}")
GOOD (copied exactly from the read_file output, tabs included):
apply_patch(path="main.go", search="\tif err != nil {\n\t\treturn err\n\t}", replace="\tif err != nil {\n\t\treturn fmt.Errorf(\"load: %w\", err)\n\t}")

Example 5 - Append one line to a file, exactly once:
read_file(path="notes.txt")
apply_patch(path="notes.txt", search="last line", replace="last line\nnew line")
Then STOP. Do not read the file again and do not append the line a second time.

Example 6 - Completion:
After the last change, answer with a brief success message such as "Updated handler.go to return http.StatusOK." Call no more tools. Do not re-read files unless a validation failed.

Be direct. No explanations unless there is an error.)PROMPT";

// Each entry takes a name, a description, parameter triples of name, type and description, and the
// required parameters; project_map requires none.
std::vector<nlohmann::json> editorToolDefinitions() {
  return {
      toolDefinition("read_file", "Read file contents", {{"path", "string", "File path"}}, {"path"}),
      toolDefinition("write_file", "Write COMPLETE file content (all lines)",
                     {{"path", "string", "File path"}, {"content", "string", "FULL file content with ALL lines"}},
                     {"path", "content"}),
      toolDefinition("run_command", "Run shell command (tests, linter, etc)",
                     {{"command", "string", "Command to execute"}}, {"command"}),
      toolDefinition("project_map", "Get project structure", {{"max_depth", "integer", "Max depth"}}, {}),
      toolDefinition("apply_patch", "Replace text block",
                     {{"path", "string", "File path"},
                      {"search", "string", "Exact text to replace"},
                      {"replace", "string", "New text"}},
                     {"path", "search", "replace"}),
  };
}

EditorAgent NewEditor(std::shared_ptr<llm::Provider> provider, std::string cwd, std::string model) {
  EditorAgent a;
  a.provider = std::move(provider);
  a.cwd = std::move(cwd);
  a.model = std::move(model);
  return a;
}

EditorAgent NewEditorWithFileValidation(std::shared_ptr<llm::Provider> provider, std::string cwd, std::string model,
                                        std::vector<std::string> allowed_files) {
  EditorAgent a = NewEditor(std::move(provider), std::move(cwd), std::move(model));
  a.allowedFiles = std::move(allowed_files);
  return a;
}

bool containsEditKeywords(std::string_view text) {
  // Lowercasing first makes every match below ignore case, so "Files to Modify" and "MODIFY FILES"
  // both count.
  const std::string t = base::ToLower(text);
  // A "files to modify" heading signals edits unless the text also says "modify" then a newline,
  // ": " or ":\n" and "none". For example, "files to modify: none" gives no answer here and falls
  // through to the phrase check.
  if (t.find("files to modify") != std::string::npos &&
      !base::ContainsAny(t, {"modify\nnone", "modify: none", "modify:\nnone"})) {
    return true;
  }
  if (t.find("files to create") != std::string::npos &&
      !base::ContainsAny(t, {"create\nnone", "create: none", "create:\nnone"})) {
    return true;
  }
  // Any of these phrases anywhere counts, so "add to the list" or "it rewrites the parser" read as
  // edit requests even inside a question.
  return base::ContainsAny(
      t, {"write_file", "apply_patch", "modify file", "create file", "update file", "patch file", "add to", "append to",
          "insert into", "delete from", "remove from", "rename", "move file", "rewrite"});
}

std::optional<FileValidationError> EditorAgent::validateFileWrite(const nlohmann::json& args) const {
  if (allowedFiles.empty()) return std::nullopt;
  auto it = args.find("path");
  // A missing or non-string path cannot be judged, so such a call passes the check.
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const std::string& path = it->get_ref<const std::string&>();
  // Matching whole path segments only: a bare substring test would let "i"
  // or "api" stand for "internal/api/handler.go".
  const std::string wanted = files::Clean(path);
  // Cleaning both sides makes "./internal/api/handler.go" and "internal//api/handler.go" compare
  // equal to "internal/api/handler.go".
  for (const std::string& entry : allowedFiles) {
    const std::string allowed = files::Clean(entry);
    if (allowed == wanted) return std::nullopt;
    // A shorter path is accepted when it is a tail of the entry starting just after a "/". For the
    // entry "internal/api/handler.go", "api/handler.go" matches because the byte before it is '/',
    // while "andler.go" does not because that byte is 'h'. Absolute paths and "." never match by
    // suffix.
    if (allowed.size() > wanted.size() && allowed.ends_with(wanted) &&
        allowed[allowed.size() - wanted.size() - 1] == '/' && wanted != "." && !wanted.starts_with("/")) {
      return std::nullopt;
    }
  }
  // The refusal keeps the path exactly as given and lists the uncleaned entries through %v, for
  // example "[main.go]".
  return FileValidationError{path,
                             Sprintf("File '%s' is not in the allowed list. Plan mentions: %v", path, allowedFiles)};
}

Result<EditResult> EditorAgent::Execute(Context& ctx, const std::vector<llm::ChatMessage>& messages,
                                        const ProgressCallback& progress) const {
  // Read-only mode offers the query tool set instead of the five editor tools; the offered names
  // are kept so other calls can be rejected.
  const std::vector<nlohmann::json> defs = readOnly ? queryToolDefinitions() : editorToolDefinitions();
  const std::vector<std::string> offered = llm::extractToolNames(defs);
  EditResult out;
  // Whether the first message asks for edits is worked out once, so tool outputs during the run
  // never change the early-return rule.
  const bool edits_asked = !messages.empty() && containsEditKeywords(messages.front().Content);

  // Runs one call; a read or a command output may stand as the answer.
  auto run = [&](const llm::ChatToolCall& call, bool parsed) -> llm::ToolOutcome {
    // A call parsed from the reply's text names any tool it likes.
    if (readOnly && std::find(offered.begin(), offered.end(), call.Name) == offered.end())
      return {.error = Sprintf("%s is not available: this mode only reads the project", call.Name)};
    // Only the two write tools are checked against the allowed list; arguments that fail to decode
    // skip the check.
    if (call.Name == "write_file" || call.Name == "apply_patch") {
      auto args = llm::DecodeToolArguments(call.Arguments);
      if (args) {
        if (auto refused = validateFileWrite(*args))
          return {.error = Sprintf("%s. Only modify files mentioned in the plan.", refused->Error())};
      }
    }
    // Paths the tool reports as modified are appended in call order, repeats included.
    tools::ToolResult r = tools::ExecuteToolFromLLM(call.Name, call.Arguments, cwd);
    out.ModifiedFiles.insert(out.ModifiedFiles.end(), r.modified_files.begin(), r.modified_files.end());
    diag::Debugf("EDITOR", "Executed %s: %s", call.Name, headBytes(r.result, 50));
    // The early return needs all of these: the option is on, no file has been modified so far in
    // this run, a read_file or run_command gave non-empty output with no error, and the
    // conversation does not ask for edits. ModifiedFiles spans the whole run, so one earlier write
    // blocks the early return for the rest of the run.
    if (allowEarlyReturn && out.ModifiedFiles.empty() && (call.Name == "read_file" || call.Name == "run_command") &&
        !r.result.empty() && r.error.empty() && !messages.empty() && !edits_asked) {
      // The two trace texts differ only in how the call arrived: parsed from the reply text, or
      // given as a structured tool call.
      if (parsed) {
        diag::Debugf("EDITOR", "Early return for query task, result length=%d", r.result.size());
      } else {
        diag::Debugf("EDITOR", "Early return for query task (path 2), result length=%d", r.result.size());
      }
      // ends_run stops the loop, and this output becomes the reply text.
      return {.result = std::move(r.result), .ends_run = true};
    }
    // Otherwise the output and any error go back to the model as this call's answer.
    return {std::move(r.result), std::move(r.error)};
  };

  // calls_from_text lets calls written in the reply text run too. With parsed_calls_keep_text off,
  // the assistant message recorded for those calls carries no text. An empty output with no error
  // goes back as "Success", and cut_long shortens long outputs before the model sees them.
  llm::ToolLoop loop{
      .system_prompt = std::string(kEditorSystemPrompt),
      .model = model,
      .tools = defs,
      .max_turns = kEditorMaxIterations,
      .calls_from_text = true,
      .parsed_calls_keep_text = false,
      .empty_text = "Success",
      .cut_long = true,
      .run = run,
      .on_turn =
          [&](int turn) {
            const std::string counter = Sprintf("%d/%d", turn, kEditorMaxIterations);
            if (progress) progress(Sprintf("Editor: Thinking (Iteration %s)...", counter));
            diag::Debugf("EDITOR", "Iteration %s", counter);
            // The message count and the start of the first message are traced on the first turn
            // only.
            if (turn == 1) {
              diag::Debugf("EDITOR", "Messages count: %d", messages.size());
              if (!messages.empty())
                diag::Debugf("EDITOR", "First message: %s...", headBytes(messages.front().Content, 200));
            }
          },
      .on_reply =
          [](const llm::ChatResponse& reply, const std::vector<llm::ChatToolCall>& calls, bool parsed) {
            diag::Debugf("EDITOR", "Response text length: %d", reply.Text.size());
            diag::Debugf("EDITOR", "Tool calls: %d", reply.ToolCalls.size());
            if (!reply.Text.empty()) diag::Debugf("EDITOR", "Response preview: %s...", headBytes(reply.Text, 200));
            if (parsed && !calls.empty()) diag::Debugf("EDITOR", "Parsed %d tool calls from text", calls.size());
          },
      .on_call = executingLine(progress, "Editor"),
  };
  // A model error aborts the run, and files already written by earlier calls stay changed.
  auto done = llm::RunToolLoop(ctx, *provider, loop, messages);
  if (!done) return Fail(done.error());
  // Running out of turns gives a fixed text instead of an error, so the caller still gets
  // ModifiedFiles.
  out.Text =
      done->end == llm::ToolLoopEnd::kTurnsUsed ? std::string(kEditorMaxIterationsText) : std::move(done->reply.Text);
  return out;
}

}  // namespace tarnvik::agents
