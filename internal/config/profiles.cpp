/*
 * Manages each backend's named sets of agent models. Reads go through locate, which loads the
 * setup once and finds the backend. Changes go through changeBackend, which runs a callback inside
 * updateSetupConfig and looks the backend up in the setup it is given. The backend's own
 * agent_models serve as the profile "default", apart from the profiles map, so each function
 * treats that name separately. An agent is one of four fixed fields, and an empty string means
 * unset.
 */
#include "internal/config/profiles.hpp"

#include <algorithm>
#include <functional>

#include "internal/base/format.hpp"
#include "internal/config/setup.hpp"
#include "internal/config/setup_internal.hpp"

namespace tarnvik::config {
namespace {

// The agent name must match exactly. Any other name gives nullptr, which callers report as an
// invalid agent type.
std::string* agentEntry(AgentModels& a, std::string_view agent) {
  if (agent == "router") return &a.router;
  if (agent == "query") return &a.query;
  if (agent == "editor") return &a.editor;
  if (agent == "research") return &a.research;
  return nullptr;
}

// Empty fields are left out, so a model cleared to "" disappears from the returned map.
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

// A change of the named backend, under the setup's hold.
Result<void> changeBackend(std::string_view backend,
                           const std::function<Result<void>(Setup&, BackendConfig&)>& change) {
  return updateSetupConfig([&](Setup& setup) -> Result<void> {
    auto it = setup.backend.find(std::string(backend));
    // The backend is looked up in the setup passed to the callback, so the edit lands on that
    // record.
    if (it == setup.backend.end()) return Failf("backend %s not found", backend);
    return change(setup, it->second);
  });
}

}  // namespace

Result<std::vector<std::string>> ListBackendProfiles(std::string_view backend) {
  auto found = locate(backend);
  if (!found) return Fail(found.error());
  std::vector<std::string> names;
  // "default" joins the list only if the backend has models of its own. The fallback below adds it
  // when the list is still empty, so a backend with named profiles but no own models does not list
  // it.
  if (!found->backend->agent_models.empty()) names.push_back("default");
  for (const auto& [name, p] : found->backend->profiles) names.push_back(name);
  // "default" is sorted with the rest, so it takes its alphabetical place, e.g. between "alpha"
  // and "fast".
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("default");
  return names;
}

Result<BackendProfile> GetBackendProfile(std::string_view backend, std::string_view profile) {
  auto found = locate(backend);
  if (!found) return Fail(found.error());
  const AgentModels* models = &found->backend->agent_models;
  // "default" reads the backend's own models, so it always succeeds, even when ListBackendProfiles
  // leaves it out.
  if (profile != "default") {
    auto it = found->backend->profiles.find(std::string(profile));
    if (it == found->backend->profiles.end()) return Failf("profile %s not found in backend %s", profile, backend);
    models = &it->second.agent_models;
  }
  return BackendProfile{std::string(profile), setEntries(*models)};
}

Result<void> CreateBackendProfile(std::string_view backend, std::string_view profile) {
  return changeBackend(backend, [&](Setup&, BackendConfig& b) -> Result<void> {
    if (b.profiles.contains(std::string(profile)))
      return Fail(Sprintf("profile %s already exists", profile), ErrorCode::kExists);
    b.profiles.emplace(std::string(profile), ProfileConfig{});
    return Ok();
  });
}

Result<void> DeleteBackendProfile(std::string_view backend, std::string_view profile) {
  // This check comes before any load, so an unknown backend also gets this message.
  if (profile == "default") return Fail("cannot delete default profile", ErrorCode::kInvalid);
  return changeBackend(backend, [&](Setup& setup, BackendConfig& b) -> Result<void> {
    auto it = b.profiles.find(std::string(profile));
    if (it == b.profiles.end()) return Failf("profile %s not found", profile);
    const Defaults& d = setup.defaults;
    // The refusal needs both the backend and the profile to be the defaults. A profile of the same
    // name on another backend can be deleted.
    if (d.backend == backend && d.profile == profile)
      return Failf("cannot delete profile %s: it is currently active", profile);
    b.profiles.erase(it);
    return Ok();
  });
}

Result<void> SetProfileAgentModel(std::string_view backend, std::string_view profile, std::string_view agent,
                                  std::string_view model) {
  return changeBackend(backend, [&](Setup&, BackendConfig& b) -> Result<void> {
    AgentModels* models = &b.agent_models;
    // Named profiles must already exist, because this function never creates one. "default" writes
    // the backend's own models.
    if (profile != "default") {
      auto it = b.profiles.find(std::string(profile));
      if (it == b.profiles.end()) return Failf("profile %s not found", profile);
      models = &it->second.agent_models;
    }
    std::string* entry = agentEntry(*models, agent);
    if (!entry) return Failf("invalid agent type: %s", agent);
    *entry = std::string(model);
    return Ok();
  });
}

}  // namespace tarnvik::config
