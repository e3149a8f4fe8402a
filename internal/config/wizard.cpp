/*
 * Runs the first-use setup dialogue over a pair of streams and writes what it collects. RunSetup
 * creates the configuration directory and copies the two templates unless they are already there.
 * It then asks before replacing an existing setup.yaml and calls interactiveSetup, which runs
 * ollamaSection and servicesSection through one Console and ends with the default questions. The
 * Console's ended flag is set when any read finds no input, and it decides whether the collected
 * setup is returned at all. API keys are stored as soon as a service is accepted; the setup itself
 * is written only by RunSetup, through files::Update.
 */
#include "internal/config/wizard.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>

#include "internal/base/embedded.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/keys.hpp"
#include "internal/config/prompt.hpp"
#include "internal/config/setup_internal.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::config {

// The templates built into the program, looked up by name when a template file cannot be found.
std::span<const base::EmbeddedFile> embeddedTemplates();

namespace {

constexpr std::string_view kLocalOllamaURL = "http://localhost:11434";

// The addresses offered for the services the wizard knows by name.
const std::map<std::string, std::string, std::less<>>& knownServices() {
  // An address is offered as the default answer only when the typed service name matches one of
  // these exactly, case included.
  static const std::map<std::string, std::string, std::less<>> services{
      {"groq", "https://api.groq.com/openai/v1"},
      {"openrouter", "https://openrouter.ai/api/v1"},
      {"openai", "https://api.openai.com/v1"},
      {"deepseek", "https://api.deepseek.com/v1"},
      {"deepinfra", "https://api.deepinfra.com/v1/openai"},
  };
  return services;
}

constexpr std::string_view kKeySaved =
    "\n✓ API key saved to ~/.tarnvik/keys.yaml\n"
    "  (with 0600 permissions for security)\n";

// The console the questions go through; it remembers whether input ran out,
// since a dialogue cut short must not replace a setup with empty answers.
struct Console {
  std::istream& in;
  std::ostream& err;
  // Once set it stays set; interactiveSetup then drops the whole setup even though the remaining
  // questions are still asked.
  bool ended = false;

  // Unlike ask, this keeps the difference between an empty answer and no answer at all.
  std::optional<std::string> read() { return remember(ReadAnswer(in)); }
  // Asks one question; end of input reads as an empty answer.
  std::string ask(std::string_view prompt) {
    err << prompt << std::flush;
    return read().value_or("");
  }
  // The same for a secret, not echoed at a terminal.
  std::string askSecret(std::string_view prompt) { return remember(ReadSecretAnswer(in, err, prompt)).value_or(""); }

 private:
  std::optional<std::string> remember(std::optional<std::string> answer) {
    if (!answer) ended = true;
    return answer;
  }
};

// Fills models and default_model from a comma-separated answer.
void applyModels(BackendConfig& b, std::string_view answer) {
  // The first piece becomes default_model even when it is empty, while empty pieces are left out
  // of models; each model is its own alias. For example, " qwen3-coder, gpt-oss, " gives default
  // qwen3-coder and two models, and " ," gives an empty default and no models.
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t comma = answer.find(',', start);
    std::string piece(base::TrimSpace(
        answer.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (first) b.default_model = piece;
    first = false;
    if (!piece.empty()) b.models[piece] = piece;
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

void ollamaSection(Console& con, Setup& setup) {
  std::ostream& err = con.err;
  err << "\n--- Ollama (Local) ---\n";
  std::string url = con.ask(Sprintf("Base URL [%s]: ", kLocalOllamaURL));
  // An empty answer, which is also what the end of input gives, takes the local address.
  if (url.empty()) url = std::string(kLocalOllamaURL);
  std::string models;
  for (;;) {
    err << "\nModels (one or more, comma-separated):\n"
        << "  Examples: qwen3-coder,gpt-oss\n"
        << "Models: " << std::flush;
    std::optional<std::string> answer = con.read();
    // Any non-empty answer is accepted as typed, even one holding only commas and spaces.
    if (answer && !answer->empty()) {
      models = *answer;
      break;
    }
    err << "At least one model is required\n";
    // Nobody is left to answer: go on without a local backend.
    if (!answer) return;
  }
  BackendConfig b;
  b.type = "ollama";
  b.base_url = url;
  applyModels(b, models);
  // The entry is stored under a fixed name, so a later service of the same name overwrites it.
  setup.backend[std::string("ollama")] = std::move(b);
}

void servicesSection(Console& con, Setup& setup) {
  std::ostream& err = con.err;
  for (;;) {
    err << "\n--- OpenAI-compatible API Service ---\n"
        << "Examples: groq, openrouter, openai, deepseek, deepinfra\n\n";
    const std::string name = con.ask("Service name (empty to finish): ");
    // An empty name, including one caused by the end of input, ends the section.
    if (name.empty()) return;

    auto known = knownServices().find(name);
    const std::string offered = known == knownServices().end() ? "" : known->second;
    std::string url = con.ask(offered.empty() ? std::string("Base URL: ") : Sprintf("Base URL [%s]: ", offered));
    if (url.empty()) url = offered;
    // An unknown service with no typed address is skipped before its key is asked for.
    if (url.empty()) {
      err << "Base URL is required, skipping...\n";
      continue;
    }

    // The key is asked for before the models; when the models answer is then empty, the key is
    // dropped along with the service and is neither exported nor saved.
    const std::string key = con.askSecret("API Key: ");

    err << "\nModels (one or more, comma-separated):\n"
        << "  Example for Groq: llama-3.3-70b-versatile,llama-3.1-8b-instant\n"
        << "  Example for OpenRouter: kwaipilot/kat-coder-pro\n";
    const std::string models = con.ask("Models: ");
    if (models.empty()) {
      err << "At least one model is required, skipping...\n";
      continue;
    }

    BackendConfig b;
    b.type = "openai";
    b.base_url = url;
    applyModels(b, models);
    // Assignment by name replaces an earlier entry of that name, including the local backend
    // stored by ollamaSection.
    setup.backend[name] = std::move(b);

    if (!key.empty()) {
      ::setenv((base::ToUpper(name) + "_API_KEY").c_str(), key.c_str(), 1);
      if (auto saved = saveAPIKeyToKeysFile(name, key); saved) {
        err << kKeySaved;
      } else {
        err << Sprintf("⚠  could not save the API key for %s: %v\n", name, saved.error());
      }
    }
  }
}

}  // namespace

std::string detectTemplateDir() {
  // A set but empty variable counts as unset.
  if (const char* dir = std::getenv("TARNVIK_TEMPLATES_DIR"); dir && *dir) return dir;
  // The path is relative, so it is checked against the working directory.
  if (files::Exists("internal/prompt/templates")) return "internal/prompt/templates";
  return "templates";
}

void copyIfMissing(const std::string& template_dir, const std::string& config_dir, std::string_view name,
                   std::ostream& err) {
  const std::string target = files::Join(config_dir, name);
  const std::string source = files::Join(template_dir, name);
  // Any existing target is kept as it is; its contents are not compared with the template.
  if (files::Exists(target)) {
    err << "keeping existing " << target << "\n";
    return;
  }
  auto data = files::ReadFile(source);
  // The template directory is only there in a source tree or where the user
  // points TARNVIK_TEMPLATES_DIR; everywhere else the copy built into the
  // program stands in for a template it lacks.
  if (!data && data.error().Is(ErrorCode::kNotFound)) {
    if (const base::EmbeddedFile* builtin = base::FindEmbedded(embeddedTemplates(), name))
      data = std::string(builtin->data);
  }
  // This is also reached when no built-in template has that name; the message then names the
  // template directory's path.
  if (!data) {
    err << "could not read template " << source << " : " << data.error().message() << "\n";
    return;
  }
  if (auto r = files::WriteFileAtomic(target, *data, files::kFileMode); !r) {
    err << "could not write " << target << " : " << r.error().message() << "\n";
    return;
  }
  err << "wrote " << target << "\n";
}

std::optional<Setup> interactiveSetup(std::istream& in, std::ostream& err) {
  Console con{in, err};
  Setup setup;
  err << "\n=== Tarnvik Setup ===\n\n"
      << "Which LLM backends do you want to configure?\n"
      << "1) Local (Ollama)\n"
      << "2) OpenAI-compatible API (OpenAI, OpenRouter, etc)\n"
      << "3) Both\n\n";
  const std::string choice = con.ask("Choice (1-3): ");
  // Any other answer, such as "4" or an empty one, configures no backend, and the dialogue goes
  // straight to the defaults.
  if (choice == "1" || choice == "3") ollamaSection(con, setup);
  if (choice == "2" || choice == "3") servicesSection(con, setup);

  std::vector<std::string> names;
  // Walking the std::map lists names in sorted order, so the first name alphabetically is the one
  // offered as the default backend.
  for (const auto& [name, b] : setup.backend) names.push_back(name);
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  err << "\n--- Defaults ---\n"
      << "Available backends: " << joined << "\n";

  const std::string offered_backend = names.empty() ? "" : names.front();
  std::string backend = con.ask(Sprintf("Default backend [%s]: ", offered_backend));
  if (backend.empty()) backend = offered_backend;

  auto chosen = setup.backend.find(backend);
  // A typed backend that is not configured is still accepted; the model offered for it is then
  // empty.
  const std::string offered_model = chosen == setup.backend.end() ? "" : chosen->second.default_model;
  std::string model = con.ask(Sprintf("Default model [%s]: ", offered_model));
  if (model.empty()) model = offered_model;

  std::string lang = con.ask("Default language [go]: ");
  if (lang.empty()) lang = "go";

  setup.defaults.backend = backend;
  setup.defaults.model = model;
  setup.defaults.lang = lang;
  // Every question has been asked by now; only here is the result dropped if input ended at any
  // point.
  if (con.ended) return std::nullopt;
  return setup;
}

void RunSetup(std::istream& in, std::ostream& err) {
  const std::string dir = files::UserDirOrLocal();
  if (auto r = files::MkdirAll(dir, files::kDirMode); !r) {
    err << "Tarnvik: failed to create ~/.tarnvik: " << r.error().message() << "\n";
    return;
  }
  const std::string templates = detectTemplateDir();
  // The templates are copied before the reconfigure question, so they are copied even when the
  // user then declines.
  copyIfMissing(templates, dir, "profile.yaml", err);
  copyIfMissing(templates, dir, "system_prompt.md", err);

  const std::string path = files::Join(dir, "setup.yaml");
  if (files::Exists(path)) {
    err << "\nsetup.yaml already exists.\n";
    Console con{in, err};
    const std::string answer = base::ToLower(con.ask("Reconfigure? (y/N): "));
    // Any answer that starts with y or Y goes on to reconfigure. An empty answer, including one
    // caused by the end of input, keeps the existing file.
    if (!answer.starts_with("y")) {
      err << "Tarnvik: setup complete → ~/.tarnvik\n";
      return;
    }
  }

  std::optional<Setup> setup = interactiveSetup(in, err);
  if (!setup) {
    err << "\nTarnvik: setup not saved: input ended before every question was answered\n";
    return;
  }
  // Answers come in over minutes, so the hold covers only the write: it
  // keeps the new file from landing in the middle of another run's change.
  auto saved = files::Update(
      path, [&](Result<std::string>) -> Result<std::optional<std::string>> { return EncodeSetup(*setup); },
      files::kFileMode);
  // The Update callback ignores the file's current contents and always returns the newly encoded
  // setup.
  if (!saved) {
    err << "Tarnvik: failed to save setup.yaml: " << saved.error().message() << "\n";
    return;
  }
  err << "\nTarnvik: setup complete → ~/.tarnvik\n";
}

// Runs the dialogue on standard input, with questions and messages on standard error.
void RunSetup() { RunSetup(std::cin, std::cerr); }

}  // namespace tarnvik::config
