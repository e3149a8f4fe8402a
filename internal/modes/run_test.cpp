/*
 * Tests RunExecute against the fixture's fake chat-completions server. The run helper points a
 * chat-completion provider at the server and uses model "m-run", a default Builder and a
 * background context. The tests cover tool errors being sent back to the model, the turn limit,
 * reading the task from input, and model failure.
 */
#include "internal/modes/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/llm/chat_completion.hpp"
#include "internal/modes/oneshot_testing.hpp"

namespace tarnvik::modes {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RunMode : public testing::ModeWorld {
 protected:
  // A fresh provider is built for each call, so every test starts with the same setup.
  Result<void> run(const std::vector<std::string>& args, testing::Streams& s) {
    llm::ChatCompletionProvider provider = llm::NewChatCompletion(server.BaseURL(), "fake");
    return RunExecute(Context::Background(), prompt::Builder{}, provider, "m-run", args, s.io());
  }
};

TEST_F(RunMode, UndecodableCallToAnUnknownToolGoesBackAsAnError) {
  // This is a raw reply whose single tool call names an unknown tool and carries arguments that
  // are not JSON. It covers both the decode fallback and the unknown-tool path.
  server.Enqueue("/chat/completions",
                 fakemodel::JSONReply({{"choices",
                                        {{{"message",
                                           {{"role", "assistant"},
                                            {"content", ""},
                                            {"tool_calls",
                                             {{{"id", "c1"},
                                               {"type", "function"},
                                               {"function", {{"name", "no_such_tool"}, {"arguments", "not json"}}}}}}}},
                                          {"finish_reason", "tool_calls"}}}}}));
  // The padding checks that output is trimmed to "All done." plus a newline.
  server.Enqueue("/chat/completions", fakemodel::ChatText("  All done.  "));
  testing::Streams s;
  auto r = run({"clean", "the", "cache"}, s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(s.out(), "All done.\n");
  // Run mode writes nothing to stderr when the task comes from the arguments.
  EXPECT_EQ(s.err(), "");

  const auto b = bodies();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0]["model"], "m-run");
  // Eight is the size of the available tool set, and all of them are offered.
  EXPECT_EQ(b[0]["tools"].size(), 8u);
  const std::string system = b[0]["messages"][0]["content"];
  EXPECT_THAT(system, HasSubstr("\n## EXECUTION MODE - Autonomous Problem Solver\n"));
  EXPECT_THAT(system, EndsWith("- Be autonomous: use the available tools to solve the problem."));
  EXPECT_EQ(b[0]["messages"][1]["role"], "user");
  EXPECT_EQ(b[0]["messages"][1]["content"], "clean the cache");
  const auto& msgs = b[1]["messages"];
  // The second request carries four messages: system, user, the assistant's tool call, and the
  // tool result.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2]["role"], "assistant");
  EXPECT_EQ(msgs[2]["tool_calls"][0]["function"]["arguments"], "not json");
  EXPECT_EQ(msgs[3]["role"], "tool");
  // The unknown tool's error is sent back as the tool message content, and the run still succeeds.
  EXPECT_EQ(msgs[3]["content"], "Error: Unknown tool");
  EXPECT_EQ(msgs[3]["tool_call_id"], "c1");
  EXPECT_EQ(msgs[3]["name"], "no_such_tool");
}

TEST_F(RunMode, StopsAfterFifteenRequestsAndSucceeds) {
  // With repeat set, every reply is the same read_file call with the text "reading". The model
  // never stops on its own, so only the turn limit ends the run.
  fakemodel::Reply reply = fakemodel::ChatToolCalls({{"c", "read_file", {{"path", "main.go"}}}}, "reading");
  reply.repeat = true;
  server.Enqueue("/chat/completions", reply);
  testing::Streams s;
  auto r = run({"read", "main.go"}, s);
  ASSERT_TRUE(r) << r.error().message();
  const auto b = bodies();
  ASSERT_EQ(b.size(), static_cast<size_t>(kRunMaxTurns));
  // The second request ends with the read_file result, which holds the fixture's main.go.
  EXPECT_THAT(b[1]["messages"].back()["content"].get<std::string>(), HasSubstr("package main"));
  std::string want;
  for (int i = 0; i < kRunMaxTurns; ++i) want += "reading\n";
  // Each of the 15 replies prints "reading", including the last, after which no further request is
  // made.
  EXPECT_EQ(s.out(), want);
}

TEST_F(RunMode, EmptyTaskAsksOnceAndFailsWithoutARequest) {
  testing::Streams s;
  // No arguments and an empty input stream: the prompt is shown once and then the run fails.
  auto r = run({}, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no task provided");
  EXPECT_EQ(s.err(), "Run mode - Execute any task\n\nWhat task do you want to execute?\n> ");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(RunMode, TaskFromStandardInputAnsweredWithTextAlone) {
  server.Enqueue("/chat/completions", fakemodel::ChatText("Disk is fine.\n"));
  // Only the first line is taken. Its "\r\n" ending is removed, and "not this" is never read.
  testing::Streams s("check the disk\r\nnot this\n");
  auto r = run({}, s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(s.out(), "Disk is fine.\n");
  const auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["messages"][1]["content"], "check the disk");
}

TEST_F(RunMode, ModelFailureIsAnLLMError) {
  // A server error ends the run as "LLM error: " and nothing is printed to io.out.
  server.Enqueue("/chat/completions", fakemodel::APIError("model is down", "", 500));
  testing::Streams s;
  auto r = run({"anything"}, s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("LLM error: "));
  EXPECT_EQ(s.out(), "");
}

}  // namespace
}  // namespace tarnvik::modes
