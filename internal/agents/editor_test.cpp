/*
 * Tests the editor agent against a scripted provider and a temporary directory. They check the
 * request it sends, the tool results it feeds back, the files it writes and the text it returns.
 * Cases cover the iteration limit, model failures, the allowed-file check, the edit-keyword rule,
 * early return of reads, calls written in reply text and the debug trace, plus the byte and line
 * cutting helpers.
 */
#include "internal/agents/editor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agents/agents_testing.hpp"
#include "internal/agents/toolloop_internal.hpp"
#include "internal/tools/tools.hpp"

namespace tarnvik::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::Call;
using testutil::Calls;
using testutil::ScriptedProvider;
using testutil::TempDir;
using testutil::Text;
using testutil::User;

struct EditorFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ScriptedProvider> model = std::make_shared<ScriptedProvider>();
  EditorAgent editor = NewEditor(model, dir.path, "m-edit");
};

TEST(HeadBytes, NeverEndsInsideACharacter) {
  struct Case {
    std::string_view text;
    size_t n;
    std::string_view want;
  } cases[] = {
      {"hello", 3, "hel"},          {"hello", 50, "hello"},        {"h\u00e9llo", 2, "h"},
      {"h\u00e9llo", 3, "h\u00e9"}, {"\u20ac\u20ac", 5, "\u20ac"}, {"\xff\xfe", 1, "\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(headBytes(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST_F(EditorFixture, TextOnlyReplyEndsAfterOneCall) {
  const std::vector<llm::ChatMessage> conversation = {User("rename the helper")};
  model->replies.push_back(Text("Nothing to do."));
  testutil::Lines progress;
  auto out = editor.Execute(Context::Background(), conversation, progress.Callback());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Text, "Nothing to do.");
  EXPECT_TRUE(out->ModifiedFiles.empty());
  ASSERT_EQ(model->requests.size(), 1u);
  const llm::ChatRequest& req = model->requests[0];
  EXPECT_EQ(req.SystemPrompt, kEditorSystemPrompt);
  EXPECT_EQ(req.Model, "m-edit");
  // The conversation travels in Messages, and UserPrompt stays empty.
  EXPECT_EQ(req.UserPrompt, "");
  EXPECT_EQ(req.Messages, conversation);
  EXPECT_THAT(testutil::ToolNames(req.Tools),
              ElementsAre("read_file", "write_file", "run_command", "project_map", "apply_patch"));
  // A text-only reply ends the run after the first turn, so only one thinking line appears.
  EXPECT_THAT(progress.lines, ElementsAre("Editor: Thinking (Iteration 1/10)..."));
}

TEST_F(EditorFixture, ToolCallsRunAndTheirOutcomesGoBack) {
  dir.Write("main.go", "package main\n\nvar x = 1\n");
  // All three calls in one reply run before the second request, and the reply text "working" stays
  // on the assistant message.
  model->replies.push_back(
      Calls({Call("c1", "write_file", {{"path", "notes.txt"}, {"content", "hello\n"}}),
             Call("c2", "run_command", {{"command", "true"}}),
             Call("c3", "apply_patch", {{"path", "main.go"}, {"search", "var x = 1"}, {"replace", "var x = 2"}})},
            "working"));
  model->replies.push_back(Text("Done."));
  const std::vector<llm::ChatMessage> conversation = {User("update file notes.txt")};
  testutil::Lines progress;
  auto out = editor.Execute(Context::Background(), conversation, progress.Callback());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Text, "Done.");
  // run_command reports no modified file, so only the two writes appear, in call order.
  EXPECT_THAT(out->ModifiedFiles, ElementsAre("notes.txt", "main.go"));
  EXPECT_EQ(dir.Read("notes.txt"), "hello\n");
  EXPECT_EQ(dir.Read("main.go"), "package main\n\nvar x = 2\n");

  ASSERT_EQ(model->requests.size(), 2u);
  const auto& sent = model->requests[1].Messages;
  // The second request holds the user message, the assistant message with its calls, and one tool
  // message per call, in call order.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], conversation[0]);
  EXPECT_EQ(sent[1].Role, "assistant");
  EXPECT_EQ(sent[1].Content, "working");
  EXPECT_EQ(sent[1].ToolCalls.size(), 3u);
  EXPECT_EQ(sent[2].Role, "tool");
  EXPECT_EQ(sent[2].Name, "write_file");
  EXPECT_EQ(sent[2].ToolCallID, "c1");
  // 6 bytes is the length of "hello\n".
  EXPECT_EQ(sent[2].Content, "File written successfully: notes.txt (6 bytes)");
  // An empty output with no error reaches the model as "Success".
  EXPECT_EQ(sent[3].Content, "Success");
  EXPECT_EQ(sent[3].ToolCallID, "c2");
  EXPECT_EQ(sent[4].Name, "apply_patch");
  EXPECT_THAT(progress.lines, ElementsAre("Editor: Thinking (Iteration 1/10)...", "Editor: Executing write_file...",
                                          "Editor: Executing run_command...", "Editor: Executing apply_patch...",
                                          "Editor: Thinking (Iteration 2/10)..."));
}

TEST_F(EditorFixture, TenToolRepliesReachTheLimit) {
  // Every reply asks for another write, so no text answer ever arrives and the tenth reply uses up
  // the turns.
  for (int i = 0; i < 10; ++i) {
    model->replies.push_back(Calls({Call("c", "write_file", {{"path", "f.txt"}, {"content", std::to_string(i)}})}));
  }
  auto out = editor.Execute(Context::Background(), {User("create file f.txt")});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Text, "Editor reached max iterations");
  // All ten writes ran and are listed with repeats kept; the file holds the last content written.
  EXPECT_EQ(out->ModifiedFiles, std::vector<std::string>(10, "f.txt"));
  EXPECT_EQ(model->requests.size(), 10u);
  EXPECT_EQ(dir.Read("f.txt"), "9");
}

TEST_F(EditorFixture, ModelFailureEndsTheRunWithItsError) {
  model->replies.push_back(Calls({Call("c", "write_file", {{"path", "f.txt"}, {"content", "x"}})}));
  // The first reply's write has already happened when the second call fails, yet the error
  // replaces any result.
  model->replies.push_back(Fail(Error("API error: overloaded")));
  auto out = editor.Execute(Context::Background(), {User("create file f.txt")});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "API error: overloaded");
}

TEST_F(EditorFixture, RefusedWriteIsNotExecutedAndTheLoopGoesOn) {
  editor = NewEditorWithFileValidation(model, dir.path, "m", {"main.go"});
  model->replies.push_back(Calls({Call("c1", "write_file", {{"path", "cmd/tool/other.go"}, {"content", "x"}})}));
  model->replies.push_back(Text("ok"));
  // The refused path is outside the list, so the tool never runs and the refusal goes back as the
  // call's answer, prefixed with "Error: ".
  auto out = editor.Execute(Context::Background(), {User("## Files to modify\n- main.go")});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Text, "ok");
  EXPECT_TRUE(out->ModifiedFiles.empty());
  EXPECT_FALSE(dir.Has("cmd/tool/other.go"));
  ASSERT_EQ(model->requests.size(), 2u);
  const llm::ChatMessage& refused = model->requests[1].Messages.back();
  EXPECT_EQ(refused.Role, "tool");
  EXPECT_EQ(refused.ToolCallID, "c1");
  EXPECT_EQ(refused.Content,
            "Error: File 'cmd/tool/other.go' is not in the allowed list. Plan mentions: [main.go]. "
            "Only modify files mentioned in the plan.");
}

TEST_F(EditorFixture, ArgumentsThatAreNoObjectSkipTheCheck) {
  editor = NewEditorWithFileValidation(model, dir.path, "m", {"main.go"});
  // Arguments "[1]" carry no path, so the allowed-list check does not refuse them, and the error
  // comes from the tool's own argument parsing.
  model->replies.push_back(Calls({llm::ChatToolCall{"c1", "write_file", "[1]"}}));
  model->replies.push_back(Text("ok"));
  ASSERT_TRUE(editor.Execute(Context::Background(), {User("rewrite main.go")}));
  const std::string& content = model->requests[1].Messages.back().Content;
  EXPECT_THAT(content, ::testing::StartsWith("Error: Failed to parse arguments"));
}

TEST(ValidateFileWrite, AcceptsWholeTrailingSegmentsOnly) {
  EditorAgent e = NewEditorWithFileValidation(nullptr, "/p", "m", {"internal/api/handler.go", "./README.md"});
  struct Case {
    std::string path;
    bool allowed;
  };
  // Against the entry "internal/api/handler.go", whole-segment tails such as "handler.go" pass.
  // "andler.go", a directory prefix, an absolute path, "." and a path with an extra leading
  // segment are refused. "README.md" passes through the cleaned "./README.md" entry.
  for (const Case& c :
       {Case{"internal/api/handler.go", true}, Case{"api/handler.go", true}, Case{"handler.go", true},
        Case{"./internal/api/handler.go", true}, Case{"internal//api/handler.go", true},
        Case{"internal/x/../api/handler.go", true}, Case{"README.md", true}, Case{"internal/api/router.go", false},
        Case{"i", false}, Case{"api", false}, Case{"andler.go", false}, Case{"internal/api", false},
        Case{"/internal/api/handler.go", false}, Case{".", false}, Case{"other/internal/api/handler.go", false}}) {
    SCOPED_TRACE(c.path);
    auto refused = e.validateFileWrite({{"path", c.path}});
    EXPECT_EQ(!refused.has_value(), c.allowed);
    if (refused) {
      EXPECT_EQ(refused->Path, c.path);
      EXPECT_EQ(
          refused->Error(),
          "File '" + c.path + "' is not in the allowed list. Plan mentions: [internal/api/handler.go ./README.md]");
    }
  }
}

TEST(ValidateFileWrite, AcceptsWhatItCannotJudge) {
  EditorAgent open = NewEditor(nullptr, "/p", "m");
  EXPECT_FALSE(open.validateFileWrite({{"path", "anything/at/all.go"}}));
  EditorAgent e = NewEditorWithFileValidation(nullptr, "/p", "m", {"main.go"});
  // An empty object and a numeric path are both let through, as is any path when no list is set.
  EXPECT_FALSE(e.validateFileWrite(nlohmann::json::object()));
  EXPECT_FALSE(e.validateFileWrite({{"path", 7}}));
}

TEST(ContainsEditKeywords, ReadsPlansAndPhrases) {
  struct Case {
    std::string text;
    bool edits;
  };
  // The heading test ignores case, "none" after either heading cancels it, and phrase matches can
  // fire inside questions such as "it rewrites the parser".
  for (const Case& c :
       {Case{"what does main.go do?", false}, Case{"## Files to modify\n- main.go", true},
        Case{"## Files to modify\nNone\n## Files to create\nNone", false}, Case{"Files to modify: none", false},
        Case{"## Files to Create\n- a.md", true}, Case{"files to create:\nnone", false},
        Case{"Please MODIFY FILES a and b", true}, Case{"it rewrites the parser", true}, Case{"add to the list", true},
        Case{"call apply_patch", true}, Case{"explain the parser", false}, Case{"rename foo", true}, Case{"", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(containsEditKeywords(c.text), c.edits);
  }
}

TEST_F(EditorFixture, ReadForAQuestionIsTheAnswerWhole) {
  // 12000 bytes is beyond the 10000-byte cut, so receiving it whole shows that the early return
  // skips the cut.
  const std::string big(12000, 'x');
  dir.Write("main.go", big);
  model->replies.push_back(Calls(
      {Call("c1", "read_file", {{"path", "main.go"}}), Call("c2", "write_file", {{"path", "n"}, {"content", "x"}})}));
  auto out = editor.Execute(Context::Background(), {User("what does main.go do?")});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Text, big);
  EXPECT_TRUE(out->ModifiedFiles.empty());
  EXPECT_EQ(model->requests.size(), 1u);
  EXPECT_FALSE(dir.Has("n")) << "calls after the early return must not run";
}

TEST_F(EditorFixture, EarlyReturnCanBeTurnedOff) {
  const std::string big(12000, 'x');
  dir.Write("main.go", big);
  editor.SetAllowEarlyReturn(false);
  model->replies.push_back(Calls({Call("c1", "read_file", {{"path", "main.go"}})}));
  model->replies.push_back(Text("Read it."));
  auto out = editor.Execute(Context::Background(), {User("what does main.go do?")});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Text, "Read it.");
  ASSERT_EQ(model->requests.size(), 2u);
  // With early return off, the read goes back to the model. Because the text is a single line, it
  // is cut to its first 10000 bytes plus a truncation note.
  EXPECT_EQ(model->requests[1].Messages.back().Content, std::string(10000, 'x') + "\n\n... [truncated]");
}

TEST_F(EditorFixture, EarlyReturnFollowsThePlanFilesHeading) {
  dir.Write("main.go", "package main\n");
  struct Case {
    std::string first;
    size_t calls;
  };
  // With a real file list the read does not end the run and a second request follows; with "None"
  // the read itself is the answer.
  for (const Case& c : {Case{"## Files to modify\n- main.go", 2}, Case{"## Files to modify\nNone", 1}}) {
    SCOPED_TRACE(c.first);
    model->requests.clear();
    model->replies = {Calls({Call("c1", "read_file", {{"path", "main.go"}})}), Text("done")};
    auto out = editor.Execute(Context::Background(), {User(c.first)});
    ASSERT_TRUE(out);
    EXPECT_EQ(model->requests.size(), c.calls);
    EXPECT_EQ(out->Text, c.calls == 1 ? "package main\n" : "done");
  }
}

TEST_F(EditorFixture, NoEarlyReturnAfterAFailedCommandOrAWrite) {
  dir.Write("main.go", "package main\n");
  // The failed command gives an error, which blocks the early return. The later read follows a
  // write in the same run, which blocks it too, so all three replies are used.
  model->replies = {Calls({Call("c1", "run_command", {{"command", "echo broken; exit 3"}})}),
                    Calls({Call("c2", "write_file", {{"path", "a.txt"}, {"content", "a"}}),
                           Call("c3", "read_file", {{"path", "main.go"}})}),
                    Text("finished")};
  auto out = editor.Execute(Context::Background(), {User("what is in main.go?")});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Text, "finished");
  EXPECT_THAT(out->ModifiedFiles, ElementsAre("a.txt"));
  ASSERT_EQ(model->requests.size(), 3u);
  EXPECT_THAT(model->requests[1].Messages.back().Content, ::testing::StartsWith("Error: "));
  EXPECT_EQ(model->requests[2].Messages.back().Content, "package main\n");
}

TEST_F(EditorFixture, CallsWrittenInTextRunUnderAnEmptyAssistantMessage) {
  // The bracketed call in the reply text is parsed and run, and its generated ID "call_a" links
  // the tool message to the recorded call.
  model->replies = {Text("I will write it: [write_file(path=\"t.txt\", content=\"hi\")]"), Text("ok")};
  auto out = editor.Execute(Context::Background(), {User("create file t.txt")});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Text, "ok");
  EXPECT_THAT(out->ModifiedFiles, ElementsAre("t.txt"));
  EXPECT_EQ(dir.Read("t.txt"), "hi");
  const auto& sent = model->requests[1].Messages;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].Role, "assistant");
  // The call's source text is dropped from the assistant message.
  EXPECT_EQ(sent[1].Content, "");
  ASSERT_EQ(sent[1].ToolCalls.size(), 1u);
  EXPECT_EQ(sent[1].ToolCalls[0].ID, "call_a");
  EXPECT_EQ(sent[2].ToolCallID, "call_a");
}

TEST_F(EditorFixture, TraceLinesWhenDebugIsOn) {
  dir.Write("main.go", "package main\n");
  // The reply text "checking" has 8 bytes and the file has 13, matching the traced lengths.
  model->replies = {Calls({Call("c1", "read_file", {{"path", "main.go"}})}, "checking")};
  ::setenv("TARNVIK_DEBUG", "1", 1);
  ::testing::internal::CaptureStderr();
  auto out = editor.Execute(Context::Background(), {User("what is in main.go?")});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TARNVIK_DEBUG");
  ASSERT_TRUE(out);
  // The trace follows the hook order: turn, reply, executed call, then the early return, whose
  // "path 2" text marks a structured tool call.
  EXPECT_EQ(err,
            "[EDITOR] Iteration 1/10\n[EDITOR] Messages count: 1\n[EDITOR] First message: what is in main.go?...\n"
            "[EDITOR] Response text length: 8\n[EDITOR] Tool calls: 1\n[EDITOR] Response preview: checking...\n"
            "[EDITOR] Executed read_file: package main\n"
            "[EDITOR] Early return for query task (path 2), result length=13\n");
}

TEST(CutLongResult, KeepsBytesOrEdgeLines) {
  auto numbered = [](int n, int width) {
    std::vector<std::string> ls;
    for (int i = 0; i < n; ++i) {
      std::string line = "L" + std::to_string(i) + ":";
      line.resize(width, '.');
      ls.push_back(line);
    }
    return ls;
  };
  auto join = [](const std::vector<std::string>& ls, size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += (i > from ? "\n" : "") + ls[i];
    return s;
  };
  // Exactly 10000 bytes comes back unchanged.
  const std::string exact(10000, 'a');
  EXPECT_EQ(cutLongResult(exact), exact);

  // 150 lines of 60 bytes padded just past 10000 bytes still get the byte cut: the first 10000
  // bytes plus a note.
  std::string few = join(numbered(150, 60), 0, 150);
  few += std::string(10001 - few.size(), 'z');
  EXPECT_EQ(cutLongResult(few), few.substr(0, 10000) + "\n\n... [truncated]");

  // 300 lines of 50 bytes keep their first and last 100 lines, and the middle 100 are replaced by
  // a count.
  const auto many = numbered(300, 50);
  EXPECT_EQ(cutLongResult(join(many, 0, 300)),
            join(many, 0, 100) + "\n\n... [100 lines omitted] ...\n\n" + join(many, 200, 300));
}

}  // namespace
}  // namespace tarnvik::agents
