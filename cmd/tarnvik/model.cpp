// The `model` group: the model catalog and recommendations.

#include <cstdlib>
#include <sstream>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/json.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/catalog/update.hpp"
#include "internal/config/keys.hpp"
#include "internal/config/setup.hpp"
#include "internal/files/files.hpp"
#include "internal/intelligence/recommend.hpp"
#include "internal/ollama/ollama.hpp"

namespace tarnvik::cmd {
namespace {

using base::json;

// These names both validate the recommend argument and set the order of printAllRecommendations.
// The error message in runModelRecommend spells them out by hand, so a change here must be
// repeated there.
constexpr const char* kAgents[] = {"editor", "query", "research", "router"};

// A decoded JSON value in its default printed form.
FmtArg jsonArg(const json& v) {
  // Null and missing keys both print as an empty FmtArg. Every JSON number goes through double, so
  // an integer context_window is carried as a double.
  if (v.is_null()) return FmtArg();
  if (v.is_string()) return FmtArg(v.get<std::string>());
  if (v.is_boolean()) return FmtArg(v.get<bool>());
  if (v.is_number()) return FmtArg(v.get<double>());
  // Arrays are converted element by element, so a tags list prints as a list of its items. Objects
  // reach the final line and print as their marshalled JSON text.
  if (v.is_array()) {
    std::vector<FmtArg> items;
    for (const json& item : v) items.push_back(jsonArg(item));
    return FmtArg(items);
  }
  return FmtArg(base::MarshalJSON(base::ordered_json(v)));
}

// Each agent is selected on its own; a failed selection goes to Err and the loop continues. The
// function therefore returns Ok even when all four agents fail, and only a setup load error aborts
// it.
Result<void> printAllRecommendations(cli::Command& cmd) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  cmd.Out() << "Recommended Models for All Agents:\n";
  for (const char* agent : kAgents) {
    auto choice = intelligence::SelectBestModelForAgent(loaded.setup, agent);
    if (!choice) {
      cmd.Err() << Sprintf("  Error %s: %v\n", agent, choice.error());
      continue;
    }
    cmd.Out() << Sprintf("  %s:\n", agent) << Sprintf("    Model:  %s/%s\n", choice->backend, choice->model)
              << Sprintf("    Reason: %s\n\n", choice->reason);
  }
  return Ok();
}

Result<void> runModelRecommend(cli::Command& cmd, const cli::Args& args) {
  if (args.empty()) return printAllRecommendations(cmd);
  const std::string& agent = args[0];
  // The name is checked before the setup is loaded, so a bad agent fails without reading config.
  // The comparison is exact and case-sensitive.
  if (std::find(std::begin(kAgents), std::end(kAgents), agent) == std::end(kAgents))
    return Failf("invalid agent type '%s'. Must be one of: editor, query, research, router", agent);
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  auto choice = intelligence::SelectBestModelForAgent(loaded.setup, agent);
  if (!choice) return Failf("failed to get recommendation: %w", choice.error());
  cmd.Out() << Sprintf("Recommended model for %s agent:\n", agent) << Sprintf("  Backend: %s\n", choice->backend)
            << Sprintf("  Model:   %s\n", choice->model) << Sprintf("Reason: %s\n", choice->reason);
  return Ok();
}

// The provider a model belongs to: the part of its identifier before the
// first "/", else a configured backend whose name occurs in it.
std::string providerOf(const catalog::ModelOutput& m, const config::Setup& setup) {
  // A slash at position 0 is not treated as a prefix, so "/x" never yields an empty provider. For
  // example, "groq/llama-3" gives "groq". Otherwise a case-insensitive substring search runs:
  // "Llama3-GROQ-70b" matches a backend named "groq", and the first match in setup.backend's
  // iteration order wins.
  if (size_t slash = m.id.find('/'); slash != std::string::npos && slash > 0) return m.id.substr(0, slash);
  const std::string id = base::ToLower(m.id);
  for (const auto& [name, backend] : setup.backend)
    if (id.find(base::ToLower(name)) != std::string::npos) return name;
  // An empty provider makes runModelList omit the Status line for that model.
  return "";
}

Result<void> runModelList(cli::Command& cmd, const cli::Args& args) {
  // --recommended bypasses the catalog entirely and ignores any backend argument.
  if (cmd.GetBool("recommended")) return printAllRecommendations(cmd);
  auto catalog = catalog::Load();
  if (!catalog)
    return Failf("failed to load catalog: %w\nRun 'tarnvik model update --all' to create catalog", catalog.error());
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  std::vector<catalog::ModelOutput> models;
  if (!args.empty()) {
    // The backend argument is passed as typed; an unknown name surfaces as this error rather than
    // an empty list.
    auto list = catalog::GetModelsForBackend(args[0]);
    if (!list) return Failf("failed to get models for backend %s: %w", args[0], list.error());
    models = std::move(*list);
  } else {
    // Without a filter, the five provider sections are concatenated in this fixed order, which is
    // also the printed order.
    for (const auto* p : {&catalog->groq, &catalog->openrouter, &catalog->ollama, &catalog->openai, &catalog->deepseek})
      models.insert(models.end(), p->models.begin(), p->models.end());
  }
  // Names and tags come from the providers' lists: shown, never obeyed.
  std::ostringstream out;
  out << "Available Models:\n";
  for (const catalog::ModelOutput& m : models) {
    out << Sprintf("  %s\n", m.id) << Sprintf("    Name:      %s\n", m.name)
        << Sprintf("    Context:   %d\n", m.context_window)
        << Sprintf("    Pricing:   $%.4f input / $%.4f output per 1M tokens\n", m.pricing_prompt_per_m_tokens,
                   m.pricing_completion_per_m_tokens);
    if (!m.tags.empty()) out << Sprintf("    Tags:      %v\n", m.tags);
    if (!m.recommended_for.empty()) out << Sprintf("    Best for:  %v\n", m.recommended_for);
    // A provider taken from an id prefix may not be configured (for example "openrouter/x" with no
    // openrouter backend), so it prints "not configured". A provider found by substring is always
    // a configured name.
    if (std::string provider = providerOf(m, loaded.setup); !provider.empty()) {
      out << Sprintf(loaded.setup.backend.contains(provider) ? "    Status:    Backend %s configured\n"
                                                             : "    Status:    Backend %s not configured\n",
                     provider);
    }
    out << "\n";
  }
  // The whole listing goes through base::Printable once, as one block, before reaching the
  // command's stream.
  cmd.Out() << base::Printable(out.str());
  return Ok();
}

Result<void> fullRefresh(cli::Command& cmd) {
  std::ostream& out = cmd.Out();
  out << "Fetching models from all providers...\n";
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  std::map<std::string, std::string> keys;
  // Keys are gathered only for configured backends that have a non-empty key; FetchAndSave
  // receives nothing for the others.
  for (const auto& [name, backend] : loaded.setup.backend)
    if (std::string key = config::GetAPIKey(name); !key.empty()) keys[name] = key;
  // This fails when no user path can be resolved. lookUpModel instead reads via UserPathOrLocal,
  // so lookup and refresh may use different files.
  auto catalogPath = files::RequireUserPath("models_catalog.json");
  if (!catalogPath) return Failf("failed to get home dir: %w", catalogPath.error());
  const std::string& path = *catalogPath;

  // The source summary is decided only by the keys map, which is keyed by backend name; a Groq or
  // OpenAI backend configured under another name is reported as skipped.
  out << "  OpenRouter (public API - no key needed)\n"
      << (keys.contains("groq") ? "  Groq (using API key + pricing scrape)\n" : "  Groq (skipped - no API key)\n")
      << (keys.contains("openai") ? "  OpenAI (using API key)\n" : "  OpenAI (skipped - no API key)\n")
      << "  Ollama (local server + ollama.com library scrape)\n";
  // Flushing before the network fetch makes the summary visible while the slow requests run.
  out.flush();
  auto refreshed = catalog::FetchAndSave(path, keys);
  if (!refreshed) return Failf("failed to fetch catalog: %w", refreshed.error());
  // Sources that failed do not fail the command; they are listed and the function still returns
  // Ok.
  if (refreshed->failed.empty()) {
    out << "\nCatalog updated successfully!\n";
  } else {
    out << "\nCatalog partly updated: these sources failed, so their models were kept from the previous catalog:\n";
    // Source errors are passed through Printable like the other catalog text before printing.
    for (const catalog::SourceError& f : refreshed->failed)
      out << base::Printable(Sprintf("  %s: %v\n", f.source, f.error));
  }
  out << Sprintf("   Saved to: %s\n", path) << "Use 'tarnvik model list' to see all available models.\n";
  return Ok();
}

Result<void> lookUpModel(cli::Command& cmd, const std::string& name) {
  std::ostream& out = cmd.Out();
  out << Sprintf("Updating model: %s\n", name);
  const std::string path = files::UserPathOrLocal("models_catalog.json");
  // With no catalog file, a full refresh runs instead and its result is returned; the named model
  // is not looked up afterwards.
  if (!files::Exists(path)) {
    out << "No catalog found. Running full update first...\n";
    return fullRefresh(cmd);
  }
  // The read is capped at kCatalogFileLimit, so an oversized catalog fails here before parsing.
  auto data = files::ReadRegularFile(path, catalog::kCatalogFileLimit);
  if (!data) return Failf("failed to read catalog: %w", data.error());
  auto parsed = base::ParseJSON(*data);
  if (!parsed) return Failf("failed to parse catalog: %w", parsed.error());
  if (!parsed->is_object())
    return Failf("failed to parse catalog: %w", Errorf("%s: %w", path, base::TypeError("object", *parsed)));
  // Only the top level must be an object. Sections that are not objects, lack a "models" array, or
  // hold non-object entries are skipped without error.
  for (const auto& [provider, section] : parsed->items()) {
    if (!section.is_object()) continue;
    auto models = section.find("models");
    if (models == section.end() || !models->is_array()) continue;
    for (const json& m : *models) {
      if (!m.is_object()) continue;
      auto id = m.find("id");
      // Ids match exactly and case-sensitively; the first match in the parsed object's iteration
      // order is printed and ends the search.
      if (id == m.end() || !id->is_string() || id->get<std::string>() != name) continue;
      // The key is checked before m[key] is read, so absent fields print as an empty FmtArg rather
      // than failing.
      auto field = [&](const char* key) { return m.contains(key) ? jsonArg(m[key]) : FmtArg(); };
      out << base::Printable(Sprintf("Found in provider: %s\n", provider) + Sprintf("   Name: %v\n", field("name")) +
                             Sprintf("   Context: %v\n", field("context_window")) +
                             Sprintf("   Tags: %v\n", field("tags")))
          << "Note: This shows cached data. Use 'tarnvik model update --all' to refresh.\n";
      return Ok();
    }
  }
  out << Sprintf("Model '%s' not found in catalog.\n", name) << "Try one of these commands:\n"
      << "  tarnvik model list              # See all available models\n"
      << "  tarnvik model update --all      # Update full catalog\n";
  // A miss prints suggestions to Out, then returns a plain error so the command exits in failure.
  return Fail("model not found");
}

Result<void> runModelUpdate(cli::Command& cmd, const cli::Args& args) {
  // --all takes precedence; a model name given with it is ignored.
  if (cmd.GetBool("all")) return fullRefresh(cmd);
  if (!args.empty()) return lookUpModel(cmd, args[0]);
  return Fail("specify a model name or use --all to update entire catalog");
}

Result<void> runModelInstall(cli::Command& cmd, const cli::Args& args) {
  const std::string& name = args[0];
  std::ostream& out = cmd.Out();
  out << "Checking Ollama status...\n";
  // The tags request serves only as a reachability check. A transport failure and a non-200 status
  // give separate errors, and neither attempts the pull.
  auto resp = ollama::GetTags(ollama::BaseURL());
  if (!resp) return Fail("ollama is not running, start it with: ollama serve");
  if (resp->status != 200) return Failf("ollama API returned status %d, is ollama running?", resp->status);
  out << "Ollama is running\n"
      << Sprintf("Installing model: %s\n", name) << "This may take several minutes depending on model size...\n";
  out.flush();
  if (auto pulled = ollama::PullAttached(name); !pulled) return Failf("failed to install model: %w", pulled.error());
  out << Sprintf("\nModel '%s' installed successfully!\n", name)
      << "You can now use it in your tarnvik configuration:\n"
      << "  tarnvik config set defaults.backend ollama\n"
      << Sprintf("  tarnvik config set defaults.model %s\n", name);
  return Ok();
}

cli::Command modelCmd({
    .use = "model",
    .short_text = "Manage and get recommendations for LLM models",
    .long_text = "Manage LLM models and get intelligent recommendations.\n\n"
                 "Recommendations weigh each model's success rate, speed, cost and past\n"
                 "performance for every agent; the catalog lists the models the providers offer.",
});
cli::Command modelListCmd({
    .use = "list",
    .short_text = "List all available models from catalog",
    .long_text = "List the models of the catalog (~/.tarnvik/models_catalog.json), optionally of\n"
                 "one provider: groq, openrouter, ollama, openai or deepseek.",
    .run = runModelList,
});
cli::Command modelRecommendCmd({
    .use = "recommend [agent-type]",
    .short_text = "Get model recommendations (all agents by default)",
    .long_text = "Recommend the best model for an agent after analysing:\n"
                 "  - the execution history (success rate per backend and model)\n"
                 "  - speed and cost of each model\n"
                 "  - your mode and budget settings\n\n"
                 "Examples:\n"
                 "  tarnvik model recommend\n"
                 "  tarnvik model recommend editor\n"
                 "  tarnvik model recommend router",
    .args = cli::MaximumNArgs(1),
    .run = runModelRecommend,
});
cli::Command modelInstallCmd({
    .use = "install <model-name>",
    .short_text = "Install Ollama model if not present",
    .long_text = "Pull a model into the local Ollama server (works only with the Ollama backend).\n\n"
                 "Examples:\n"
                 "  tarnvik model install llama3.1:8b\n"
                 "  tarnvik model install qwen2.5-coder:7b\n"
                 "  tarnvik model install mistral",
    .args = cli::ExactArgs(1),
    .run = runModelInstall,
});
cli::Command modelUpdateCmd({
    .use = "update [model-name]",
    .short_text = "Update model information from providers",
    .long_text = "Show the catalog's data for one model, or refresh the whole catalog from all\n"
                 "providers with --all.",
    .args = cli::MaximumNArgs(1),
    .run = runModelUpdate,
});

}  // namespace

void wireModel(cli::Command& root) {
  // Both flags are local to their subcommands, so `model --all` or `model recommend --recommended`
  // is rejected.
  modelListCmd.Flags().Bool("recommended", false, "Show only recommended models for your setup");
  modelUpdateCmd.Flags().Bool("all", false, "Update entire catalog from all providers");
  modelCmd.AddCommands({&modelListCmd, &modelRecommendCmd, &modelInstallCmd, &modelUpdateCmd});
  root.AddCommand(modelCmd);
}

}  // namespace tarnvik::cmd
