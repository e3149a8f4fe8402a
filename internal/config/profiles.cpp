#include "internal/config/profiles.hpp"

#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/config/setup.hpp"
#include "internal/config/setup_internal.hpp"

namespace tarnvik::config {
namespace {

std::string* agentEntry(AgentModels& a, std::string_view agent) {
  if (agent == "router") return &a.router;
  if (agent == "query") return &a.query;
  if (agent == "editor") return &a.editor;
  if (agent == "research") return &a.research;
  return nullptr;
}

std::map<std::string, std::string> setEntries(const AgentModels& a) {
  std::map<std::string, std::string> out;
  if (!a.router.empty()) out["router"] = a.router;
  if (!a.query.empty()) out["query"] = a.query;
  if (!a.editor.empty()) out["editor"] = a.editor;
  if (!a.research.empty()) out["research"] = a.research;
  return out;
}

// The loaded setup and the named backend in it.
struct Located {
  Setup setup;
  BackendConfig* backend = nullptr;
};

Result<Located> locate(std::string_view backend) {
  auto setup = loadSetupForProfiles();
  if (!setup) return Fail(setup.error());
  Located out{std::move(*setup)};
  auto it = out.setup.backend.find(std::string(backend));
  if (it == out.setup.backend.end()) return Failf("backend %s not found", backend);
  out.backend = &it->second;
  return out;
}

}  // namespace

Result<std::vector<std::string>> ListBackendProfiles(std::string_view backend) {
  auto found = locate(backend);
  if (!found) return Fail(found.error());
  std::vector<std::string> names;
  if (!found->backend->agent_models.empty()) names.push_back("default");
  for (const auto& [name, p] : found->backend->profiles) names.push_back(name);
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("default");
  return names;
}

Result<BackendProfile> GetBackendProfile(std::string_view backend, std::string_view profile) {
  auto found = locate(backend);
  if (!found) return Fail(found.error());
  const AgentModels* models = &found->backend->agent_models;
  if (profile != "default") {
    auto it = found->backend->profiles.find(std::string(profile));
    if (it == found->backend->profiles.end()) return Failf("profile %s not found in backend %s", profile, backend);
    models = &it->second.agent_models;
  }
  return BackendProfile{std::string(profile), setEntries(*models)};
}

Result<void> CreateBackendProfile(std::string_view backend, std::string_view profile) {
  auto lock = LockSetup();
  if (!lock) return Fail(lock.error());
  auto found = locate(backend);
  if (!found) return Fail(found.error());
  if (found->backend->profiles.contains(std::string(profile))) {
    return Fail(Sprintf("profile %s already exists", profile), ErrorCode::kExists);
  }
  found->backend->profiles.emplace(std::string(profile), ProfileConfig{});
  return saveSetupForProfiles(found->setup);
}

Result<void> DeleteBackendProfile(std::string_view backend, std::string_view profile) {
  if (profile == "default") return Fail("cannot delete default profile", ErrorCode::kInvalid);
  auto lock = LockSetup();
  if (!lock) return Fail(lock.error());
  auto found = locate(backend);
  if (!found) return Fail(found.error());
  auto it = found->backend->profiles.find(std::string(profile));
  if (it == found->backend->profiles.end()) return Failf("profile %s not found", profile);
  const Defaults& d = found->setup.defaults;
  if (d.backend == backend && d.profile == profile) {
    return Failf("cannot delete profile %s: it is currently active", profile);
  }
  found->backend->profiles.erase(it);
  return saveSetupForProfiles(found->setup);
}

Result<void> SetProfileAgentModel(std::string_view backend, std::string_view profile, std::string_view agent,
                                  std::string_view model) {
  auto lock = LockSetup();
  if (!lock) return Fail(lock.error());
  auto found = locate(backend);
  if (!found) return Fail(found.error());
  AgentModels* models = &found->backend->agent_models;
  if (profile != "default") {
    auto it = found->backend->profiles.find(std::string(profile));
    if (it == found->backend->profiles.end()) return Failf("profile %s not found", profile);
    models = &it->second.agent_models;
  }
  std::string* entry = agentEntry(*models, agent);
  if (!entry) return Failf("invalid agent type: %s", agent);
  *entry = std::string(model);
  return saveSetupForProfiles(found->setup);
}

}  // namespace tarnvik::config
