// Turning a configured backend into its provider. Every component that
// builds the provider for a backend of the setup (the do and implement
// commands, the conductor, the tool command groups, the fix loops, the mode
// commands) goes through NewPrimaryProvider, so the rule lives in one place.
#pragma once

#include <memory>
#include <string_view>

#include "internal/config/setup.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::llm {

// The primary provider of the backend named name: the Ollama client
// (NewOllama) for type "ollama", the chat-completion client
// (NewChatCompletion, keyed by name) for any other type. An unknown backend
// is passed as an empty BackendConfig and gets the chat-completion client.
std::shared_ptr<Provider> NewPrimaryProvider(std::string_view name, const config::BackendConfig& backend);

}  // namespace tarnvik::llm
