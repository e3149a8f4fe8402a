/*
 * Checks which client NewPrimaryProvider builds for each backend type and where it points, and the
 * order in which ResolveToolProvider picks the backend and model, including its two error texts.
 * The cases are tables run under SCOPED_TRACE, so a failure names its case. Providers are
 * inspected by dynamic_cast to the concrete client and its BaseURL field.
 */
#include "internal/llm/primary.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/llm/chat_completion.hpp"
#include "internal/llm/ollama.hpp"

namespace tarnvik::llm {
namespace {

TEST(NewPrimaryProvider, OllamaByTypeElseChatCompletion) {
  struct Case {
    std::string type, base_url;
    bool ollama;
    std::string endpoint;
  };
  // The endpoint is the base address with the client's path added: "/api/chat" for Ollama,
  // "/chat/completions" for the others. The empty-type case shows that chat completion is the
  // default.
  for (const Case& c : {Case{"ollama", "http://127.0.0.1:9", true, "http://127.0.0.1:9/api/chat"},
                        Case{"openai", "http://127.0.0.1:9/v1", false, "http://127.0.0.1:9/v1/chat/completions"},
                        Case{"", "http://127.0.0.1:9/v1", false, "http://127.0.0.1:9/v1/chat/completions"}}) {
    SCOPED_TRACE(c.type);
    config::BackendConfig backend;
    backend.type = c.type;
    backend.base_url = c.base_url;
    // The name "b" is in no setup: building a provider needs only the backend entry.
    std::shared_ptr<Provider> p = NewPrimaryProvider("b", backend);
    ASSERT_NE(p, nullptr);
    if (c.ollama) {
      auto* o = dynamic_cast<OllamaProvider*>(p.get());
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->BaseURL, c.endpoint);
    } else {
      auto* cc = dynamic_cast<ChatCompletionProvider*>(p.get());
      ASSERT_NE(cc, nullptr);
      EXPECT_EQ(cc->BaseURL, c.endpoint);
    }
  }
}

TEST(ResolveToolProvider, BackendThenFlagThenRoleThenDefault) {
  auto backend = [](std::string type, std::string url, std::string def, config::AgentModels agents) {
    config::BackendConfig b;
    b.type = std::move(type);
    b.base_url = std::move(url);
    b.default_model = std::move(def);
    b.agent_models = std::move(agents);
    return b;
  };
  struct Case {
    std::string name;
    std::string defaultBackend;
    std::map<std::string, config::BackendConfig> backends;
    std::string flag, role;
    std::string model;  // expected, or the error when wantErr
    bool wantErr = false;
  };
  // Each role has its own letter, so the expected model shows which role's entry was used.
  const config::AgentModels agents{.router = "r", .query = "q", .editor = "e", .research = "s"};
  // Together these show: a missing default falls back to "anthropic" only; a named default never
  // falls back; a given flag beats role and default, and stands even when the backend has no
  // models; an unset role model falls to default_model; and all empty is an error.
  const std::vector<Case> cases = {
      {"no default and no anthropic",
       "",
       {{"other", backend("openai", "", "d", agents)}},
       "",
       "query",
       "backend anthropic not configured",
       true},
      {"named default missing",
       "gone",
       {{"anthropic", backend("openai", "", "d", agents)}},
       "",
       "query",
       "backend gone not configured",
       true},
      {"anthropic when no default", "", {{"anthropic", backend("openai", "", "d", agents)}}, "", "editor", "e"},
      {"query role", "b", {{"b", backend("openai", "", "d", agents)}}, "", "query", "q"},
      {"flag wins", "b", {{"b", backend("openai", "", "d", agents)}}, "mx", "editor", "mx"},
      {"flag without any model", "b", {{"b", backend("openai", "", "", {})}}, "mx", "editor", "mx"},
      {"default model", "b", {{"b", backend("openai", "", "d", {})}}, "", "query", "d"},
      {"nothing configured", "b", {{"b", backend("openai", "", "", {})}}, "", "editor", "no model configured", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Setup setup;
    setup.defaults.backend = c.defaultBackend;
    setup.backend = c.backends;
    auto got = ResolveToolProvider(setup, c.flag, c.role);
    if (c.wantErr) {
      ASSERT_FALSE(got);
      // For error cases the model field holds the expected message.
      EXPECT_EQ(got.error().message(), c.model);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->model, c.model);
    EXPECT_NE(got->provider, nullptr);
  }
}

TEST(ResolveToolProvider, OllamaAddressGetsItsEndpointOnce) {
  // A base address that already ends in the Ollama path must not get it twice; both forms give the
  // same endpoint.
  for (const std::string url : {"http://127.0.0.1:9", "http://127.0.0.1:9/api/chat"}) {
    config::Setup setup;
    setup.defaults.backend = "o";
    config::BackendConfig b;
    b.type = "ollama";
    b.base_url = url;
    b.default_model = "m";
    setup.backend["o"] = b;
    auto got = ResolveToolProvider(setup, "", "query");
    ASSERT_TRUE(got);
    auto* o = dynamic_cast<OllamaProvider*>(got->provider.get());
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->BaseURL, "http://127.0.0.1:9/api/chat");
  }
}

TEST(UserMessage, IsAUserTurn) {
  const ChatMessage m = UserMessage("hi");
  EXPECT_EQ(m.Role, "user");
  EXPECT_EQ(m.Content, "hi");
  EXPECT_TRUE(m.Name.empty() && m.ToolCallID.empty() && m.ToolCalls.empty());
}

}  // namespace
}  // namespace tarnvik::llm
