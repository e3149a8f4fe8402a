// Turning a configured backend into its provider. Every component that
// builds the provider for a backend of the setup (the do and implement
// commands, the conductor, the tool command groups, the fix loops, the mode
// commands) goes through NewPrimaryProvider, so the rule lives in one place.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/config/setup.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::llm {

// The primary provider of the backend named name: the Ollama client
// (NewOllama) for type "ollama", the chat-completion client
// (NewChatCompletion, keyed by name) for any other type. An unknown backend
// is passed as an empty BackendConfig and gets the chat-completion client.
std::shared_ptr<Provider> NewPrimaryProvider(std::string_view name, const config::BackendConfig& backend);

// The provider and model of a tool command group (cfg, coverage, docs,
// evolve, gen, git, merge, refactor, security).
struct ToolProvider {
  std::shared_ptr<Provider> provider;
  std::string model;
};

// The one rule of the tool command groups: the backend is defaults.backend,
// else "anthropic", and must be in the setup ("backend %s not configured");
// the model is modelFlag when given, else the backend's model for role, else
// its default_model ("no model configured" when all are empty). No request
// is made here: a wrong address or key shows at the first one.
Result<ToolProvider> ResolveToolProvider(const config::Setup& setup, std::string_view modelFlag, std::string_view role);

}  // namespace tarnvik::llm
