// Named agent-model profiles of a backend. The name "default" always means
// the backend's own agent models, never an entry of its profiles table.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::config {

struct BackendProfile {
  std::string Name;                                // as asked
  std::map<std::string, std::string> AgentModels;  // agent -> model, set entries only
};

// "default" when the backend's own agent models have an entry, and every
// profile name, sorted; a backend with neither has just "default".
Result<std::vector<std::string>> ListBackendProfiles(std::string_view backend);
Result<BackendProfile> GetBackendProfile(std::string_view backend, std::string_view profile);
// Adds an empty profile. "default" is stored like any name, but lookups of
// "default" keep using the backend's own agent models.
Result<void> CreateBackendProfile(std::string_view backend, std::string_view profile);
// Refuses "default" and the active profile of the default backend.
Result<void> DeleteBackendProfile(std::string_view backend, std::string_view profile);
// Sets one agent ("router", "query", "editor", "research") of a profile; an
// empty model clears the entry.
Result<void> SetProfileAgentModel(std::string_view backend, std::string_view profile, std::string_view agent,
                                  std::string_view model);

}  // namespace tarnvik::config
