// The per-user setup file (~/.tarnvik/setup.yaml): backends with their
// models and profiles, and the defaults of the commands.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::config {

struct AgentModels {
  std::string router, query, editor, research;
  bool empty() const { return router.empty() && query.empty() && editor.empty() && research.empty(); }
};

struct ProfileConfig {
  AgentModels agent_models;
};

struct BackendConfig {
  std::string type;  // "ollama", or any OpenAI-compatible service
  std::string base_url;
  std::string default_model;
  std::map<std::string, std::string> models;  // alias -> model name
  AgentModels agent_models;                   // the backend's own ("default" profile)
  std::map<std::string, ProfileConfig> profiles;

  // The model for an agent ("router", "query", "editor", "research") under a
  // profile. An empty, "default" or unknown profile uses the backend's own
  // agent models; an empty entry or any other agent name gives default_model.
  std::string GetModelForAgentWithProfile(std::string_view agent, std::string_view profile) const;
  std::string GetModelForAgent(std::string_view agent) const { return GetModelForAgentWithProfile(agent, ""); }
};

struct Defaults {
  std::string mode;  // "cloud" or "local"
  std::string backend;
  std::string profile;
  std::string model;
  std::string lang;
  std::string system_prompt_file;
  double ml_complex_threshold = 0;
  double ml_intent_threshold = 0;
  int64_t graph_max_files = 0;
  bool budget_mode = false;
  double max_cost_per_task = 0;
  double monthly_budget = 0;
};

struct E2E {
  std::string default_profile;
  int64_t timeout = 0;  // seconds
  bool notify = false;
  int64_t parallel = 0;
  bool empty() const { return default_profile.empty() && timeout == 0 && !notify && parallel == 0; }
};

struct Setup {
  Defaults defaults;
  E2E e2e;
  std::map<std::string, BackendConfig> backend;

  // The record of the backend named name; an empty one when the setup has
  // none, so an unconfigured name still gets a provider.
  BackendConfig BackendNamed(const std::string& name) const {
    auto it = backend.find(name);
    return it == backend.end() ? BackendConfig{} : it->second;
  }

  // Returns (backend, model): the two names it is given, swapped; nothing
  // in the setup is consulted.
  std::pair<std::string, std::string> ResolveBackendAndModel(std::string model, std::string backend_name) const {
    return {std::move(backend_name), std::move(model)};
  }
};

// Reads setup.yaml from the configuration directory. The setup is always
// usable: on any failure (missing file included) it is empty, nothing of a
// partly decoded file kept, and error says why.
struct Loaded {
  Setup setup;
  Error error;
};
Loaded LoadSetup();

// Writes the setup whole to setup.yaml in the configuration directory. The
// directory is not created.
Result<void> SaveSetup(const Setup& setup);

// One read-change-write of setup.yaml under its hold (files::Update): the
// file is read and decoded (its error, as LoadSetup gives it, when it cannot
// be), change applied, and the result written back; nothing is written when
// change fails. Without a setup file no lock file is left behind.
using SetupChange = std::function<Result<void>(Setup&)>;
Result<void> UpdateSetup(const SetupChange& change);

// The encoded file text (block style, four-space indentation).
std::string EncodeSetup(const Setup& setup);
// Decodes file text; a wrong type anywhere fails the whole file.
Result<Setup> DecodeSetup(std::string_view text);

}  // namespace tarnvik::config
