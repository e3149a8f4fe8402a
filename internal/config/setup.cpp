/*
 * Converts between the Setup struct and setup.yaml in the user directory, and loads, saves and
 * updates that file. Encoding walks the struct into YamlValue maps, writing most optional fields
 * only when non-empty or non-zero. Decoding walks the parsed map key by key, skips unknown keys
 * and collects type errors in one YamlDecoder, whose err is checked only at the end. Saves write
 * the whole file atomically. Updates read, decode, change and re-encode inside files::Update.
 */
#include "internal/config/setup.hpp"

#include "internal/base/format.hpp"
#include "internal/config/setup_internal.hpp"
#include "internal/config/yamlio.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::config {
namespace {

constexpr std::string_view kSetupFile = "setup.yaml";

// Only roles that are set are written, so an AgentModels with no roles becomes an empty map.
YamlValue encodeAgentModels(const AgentModels& a) {
  YamlValue m = YamlValue::Map();
  if (!a.router.empty()) m.Add("router", YamlValue::Text(a.router));
  if (!a.query.empty()) m.Add("query", YamlValue::Text(a.query));
  if (!a.editor.empty()) m.Add("editor", YamlValue::Text(a.editor));
  if (!a.research.empty()) m.Add("research", YamlValue::Text(a.research));
  return m;
}

// type, base_url, default_model and models are always written, even when empty; agent_models and
// profiles only when present.
YamlValue encodeBackend(const BackendConfig& b) {
  YamlValue m = YamlValue::Map();
  m.Add("type", YamlValue::Text(b.type));
  m.Add("base_url", YamlValue::Text(b.base_url));
  m.Add("default_model", YamlValue::Text(b.default_model));
  YamlValue models = YamlValue::Map();
  for (const auto& [alias, name] : b.models) models.Add(alias, YamlValue::Text(name));
  m.Add("models", std::move(models));
  if (!b.agent_models.empty()) m.Add("agent_models", encodeAgentModels(b.agent_models));
  if (!b.profiles.empty()) {
    YamlValue profiles = YamlValue::Map();
    for (const auto& [name, p] : b.profiles)
      profiles.Add(name, YamlValue::Map().Add("agent_models", encodeAgentModels(p.agent_models)));
    m.Add("profiles", std::move(profiles));
  }
  return m;
}

// Known roles are read in place, so roles absent from the YAML keep their current values and
// unknown keys are skipped.
void decodeAgentModels(YamlDecoder& d, const YAML::Node& n, AgentModels& a) {
  if (!d.Map(n)) return;
  for (const auto& it : n) {
    const std::string key = it.first.Scalar();
    if (key == "router") d.Text(it.second, a.router);
    else if (key == "query") d.Text(it.second, a.query);
    else if (key == "editor") d.Text(it.second, a.editor);
    else if (key == "research") d.Text(it.second, a.research);
  }
}

void decodeBackend(YamlDecoder& d, const YAML::Node& n, BackendConfig& b) {
  if (!d.Map(n)) return;
  for (const auto& it : n) {
    const std::string key = it.first.Scalar();
    const YAML::Node v = it.second;
    if (key == "type") d.Text(v, b.type);
    else if (key == "base_url") d.Text(v, b.base_url);
    else if (key == "default_model") d.Text(v, b.default_model);
    else if (key == "models") d.TextMap(v, b.models);
    else if (key == "agent_models") decodeAgentModels(d, v, b.agent_models);
    else if (key == "profiles") {
      // Clearing before filling means a second "profiles" key in the same backend replaces the
      // first instead of merging with it.
      b.profiles.clear();
      if (!d.Map(v)) continue;
      for (const auto& p : v) {
        std::string name;
        d.Text(p.first, name);
        // The profile entry is created before its value is checked, so a profile whose value is
        // not a map still exists with empty agent models.
        ProfileConfig& profile = b.profiles[name];
        if (!d.Map(p.second)) continue;
        for (const auto& f : p.second)
          if (f.first.Scalar() == "agent_models") decodeAgentModels(d, f.second, profile.agent_models);
      }
    }
  }
}

void decodeDefaults(YamlDecoder& d, const YAML::Node& n, Defaults& o) {
  if (!d.Map(n)) return;
  for (const auto& it : n) {
    const std::string key = it.first.Scalar();
    const YAML::Node v = it.second;
    if (key == "mode") d.Text(v, o.mode);
    else if (key == "backend") d.Text(v, o.backend);
    else if (key == "profile") d.Text(v, o.profile);
    else if (key == "model") d.Text(v, o.model);
    else if (key == "lang") d.Text(v, o.lang);
    else if (key == "system_prompt_file") d.Text(v, o.system_prompt_file);
    else if (key == "ml_complex_threshold") d.Float(v, o.ml_complex_threshold);
    else if (key == "ml_intent_threshold") d.Float(v, o.ml_intent_threshold);
    else if (key == "graph_max_files") d.Int(v, o.graph_max_files);
    else if (key == "budget_mode") d.Bool(v, o.budget_mode);
    else if (key == "max_cost_per_task") d.Float(v, o.max_cost_per_task);
    else if (key == "monthly_budget") d.Float(v, o.monthly_budget);
  }
}

void decodeE2E(YamlDecoder& d, const YAML::Node& n, E2E& o) {
  if (!d.Map(n)) return;
  for (const auto& it : n) {
    const std::string key = it.first.Scalar();
    const YAML::Node v = it.second;
    if (key == "default_profile") d.Text(v, o.default_profile);
    else if (key == "timeout") d.Int(v, o.timeout);
    else if (key == "notify") d.Bool(v, o.notify);
    else if (key == "parallel") d.Int(v, o.parallel);
  }
}

}  // namespace

// Uses the named profile's roles unless the profile is empty, "default" or not found. An empty
// role, or an agent other than the four, falls back to default_model. For example, profile "fast"
// with no editor set returns default_model for "editor".
std::string BackendConfig::GetModelForAgentWithProfile(std::string_view agent, std::string_view profile) const {
  const AgentModels* set = &agent_models;
  if (!profile.empty() && profile != "default") {
    auto it = profiles.find(std::string(profile));
    if (it != profiles.end()) set = &it->second.agent_models;
  }
  const std::string* picked = nullptr;
  if (agent == "router") picked = &set->router;
  else if (agent == "query") picked = &set->query;
  else if (agent == "editor") picked = &set->editor;
  else if (agent == "research") picked = &set->research;
  if (picked && !picked->empty()) return *picked;
  return default_model;
}

std::string configDir() { return files::UserDir(); }

// backend and lang are always written. Numbers are written only when non-zero and budget_mode only
// when true, so zero or false values do not appear in the file.
std::string EncodeSetup(const Setup& setup) {
  const Defaults& d = setup.defaults;
  YamlValue defaults = YamlValue::Map();
  if (!d.mode.empty()) defaults.Add("mode", YamlValue::Text(d.mode));
  defaults.Add("backend", YamlValue::Text(d.backend));
  if (!d.profile.empty()) defaults.Add("profile", YamlValue::Text(d.profile));
  if (!d.model.empty()) defaults.Add("model", YamlValue::Text(d.model));
  defaults.Add("lang", YamlValue::Text(d.lang));
  if (!d.system_prompt_file.empty()) defaults.Add("system_prompt_file", YamlValue::Text(d.system_prompt_file));
  if (d.ml_complex_threshold != 0) defaults.Add("ml_complex_threshold", YamlValue::Float(d.ml_complex_threshold));
  if (d.ml_intent_threshold != 0) defaults.Add("ml_intent_threshold", YamlValue::Float(d.ml_intent_threshold));
  if (d.graph_max_files != 0) defaults.Add("graph_max_files", YamlValue::Int(d.graph_max_files));
  if (d.budget_mode) defaults.Add("budget_mode", YamlValue::Bool(true));
  if (d.max_cost_per_task != 0) defaults.Add("max_cost_per_task", YamlValue::Float(d.max_cost_per_task));
  if (d.monthly_budget != 0) defaults.Add("monthly_budget", YamlValue::Float(d.monthly_budget));

  YamlValue root = YamlValue::Map();
  root.Add("defaults", std::move(defaults));
  // The e2e block is written only when it holds something.
  if (!setup.e2e.empty()) {
    const E2E& e = setup.e2e;
    YamlValue e2e = YamlValue::Map();
    if (!e.default_profile.empty()) e2e.Add("default_profile", YamlValue::Text(e.default_profile));
    if (e.timeout != 0) e2e.Add("timeout", YamlValue::Int(e.timeout));
    if (e.notify) e2e.Add("notify", YamlValue::Bool(true));
    if (e.parallel != 0) e2e.Add("parallel", YamlValue::Int(e.parallel));
    root.Add("e2e", std::move(e2e));
  }
  YamlValue backends = YamlValue::Map();
  for (const auto& [name, b] : setup.backend) backends.Add(name, encodeBackend(b));
  root.Add("backend", std::move(backends));
  return root.Emit();
}

Result<Setup> DecodeSetup(std::string_view text) {
  auto doc = ParseYaml(text);
  if (!doc) return Fail(doc.error());
  Setup setup;
  YamlDecoder d;
  // yaml-cpp throws on some node access; such exceptions become kInvalid errors prefixed "yaml: ".
  try {
    if (d.Map(*doc)) {
      for (const auto& it : *doc) {
        const std::string key = it.first.Scalar();
        if (key == "defaults") decodeDefaults(d, it.second, setup.defaults);
        else if (key == "e2e") decodeE2E(d, it.second, setup.e2e);
        else if (key == "backend") {
          // As with profiles, a repeated "backend" key replaces the backends read so far.
          setup.backend.clear();
          if (!d.Map(it.second)) continue;
          for (const auto& b : it.second) {
            std::string name;
            d.Text(b.first, name);
            decodeBackend(d, b.second, setup.backend[name]);
          }
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return Fail(Sprintf("yaml: %s", e.what()), ErrorCode::kInvalid);
  }
  // Type errors gathered during the walk fail the whole decode, even though the walk went on past
  // them.
  if (d.err) return Fail(d.err);
  return setup;
}

// Errors are reported inside Loaded rather than as a failed Result. On any read or decode failure
// out.setup keeps its default and out.error is set.
Loaded LoadSetup() {
  Loaded out;
  auto data = files::ReadRegularFile(files::Join(configDir(), kSetupFile), files::kStateFileLimit);
  if (!data) {
    out.error = data.error();
    return out;
  }
  auto setup = DecodeSetup(*data);
  if (!setup) {
    out.error = setup.error();
    return out;
  }
  out.setup = std::move(*setup);
  return out;
}

Result<void> SaveSetup(const Setup& setup) { return saveSetup(files::Join(configDir(), kSetupFile), setup); }

Result<void> updateSetupAt(const std::string& path, const SetupChange& change) {
  // Every change starts from the file it reads and fails when there is
  // none; no lock file is left then where there is no setup.
  if (!files::Exists(path)) {
    auto data = files::ReadRegularFile(path, files::kStateFileLimit);
    if (!data) return Fail(data.error());
  }
  return files::Update(
      path,
      [&](Result<std::string> current) -> Result<std::string> {
        // A read failure or a failed change returns an error from the callback, so no new content
        // is produced for the file.
        if (!current) return Fail(current.error());
        auto setup = DecodeSetup(*current);
        if (!setup) return Fail(setup.error());
        if (auto changed = change(*setup); !changed) return Fail(changed.error());
        return EncodeSetup(*setup);
      },
      files::kFileMode);
}

Result<void> UpdateSetup(const SetupChange& change) {
  return updateSetupAt(files::Join(configDir(), kSetupFile), change);
}

// The *Config and *ForProfiles functions locate the file through RequireUserPath, while LoadSetup,
// SaveSetup and UpdateSetup join configDir directly.
Result<std::string> getSetupPath() { return files::RequireUserPath(kSetupFile); }

Result<Setup> loadSetupForProfiles() {
  auto path = getSetupPath();
  if (!path) return Fail(path.error());
  auto data = files::ReadRegularFile(*path, files::kStateFileLimit);
  if (!data) return Fail(data.error());
  return DecodeSetup(*data);
}

Result<void> saveSetup(const std::string& path, const Setup& setup) {
  return files::WriteFileAtomic(path, EncodeSetup(setup), files::kFileMode);
}

Result<void> saveSetupConfig(const Setup& setup) {
  auto path = getSetupPath();
  if (!path) return Fail(path.error());
  return saveSetup(*path, setup);
}

Result<void> saveSetupForProfiles(const Setup& setup) { return saveSetupConfig(setup); }

Result<void> updateSetupConfig(const SetupChange& change) {
  auto path = getSetupPath();
  if (!path) return Fail(path.error());
  return updateSetupAt(*path, change);
}

}  // namespace tarnvik::config
