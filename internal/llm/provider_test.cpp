/*
 * Checks the JSON form of chat messages. An empty name, call id and tool-call list are left out,
 * and keys keep their order. Each message decodes back equal, and a wrongly typed field fails with
 * its dotted path.
 */
#include "internal/llm/provider.hpp"

#include <gtest/gtest.h>

#include "internal/base/json.hpp"

namespace tarnvik::llm {
namespace {

TEST(ChatMessageJSON, LeavesOutEmptyMembersAndRoundTrips) {
  ChatMessage plain{"user", "", "", "", {}};
  EXPECT_EQ(base::MarshalJSON(ChatMessageToJSON(plain)), R"({"role":"user","content":""})");

  ChatMessage call{"assistant", "x", "", "", {{"c1", "read_file", R"({"path":"a"})"}}};
  ChatMessage answer{"tool", "A", "read_file", "c1", {}};
  EXPECT_EQ(
      base::MarshalJSON(ChatMessageToJSON(call)),
      R"({"role":"assistant","content":"x","tool_calls":[{"ID":"c1","Name":"read_file","Arguments":"{\"path\":\"a\"}"}]})");
  EXPECT_EQ(base::MarshalJSON(ChatMessageToJSON(answer)),
            R"({"role":"tool","content":"A","name":"read_file","tool_call_id":"c1"})");
  for (const ChatMessage& m : {plain, call, answer}) {
    // The ordered_json is converted to plain json, the type ChatMessageFromJSON reads, so the
    // round trip crosses both types.
    auto back = ChatMessageFromJSON(nlohmann::json(ChatMessageToJSON(m)));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, m);
  }
  auto bad = ChatMessageFromJSON(nlohmann::json::parse(R"({"role":1})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "field message.role: expected string, got number");
}

}  // namespace
}  // namespace tarnvik::llm
