// The setup wizard and the key, backend, config and profile commands through
// the built binary: what they print, the exit status, and the files they
// write or leave alone.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"

namespace tarnvik::e2e {
namespace {

// Writes two small templates into a project directory and returns that directory, for use as
// TARNVIK_TEMPLATES_DIR. Setup copies these files into ~/.tarnvik, so a test can compare the
// copies with the exact text written here, "name: me\n" and "# Be brief\n".
std::string templatesIn(const Sandbox& box) {
  const std::string dir = box.project() + "/templates-src";
  Sandbox::WriteFile(dir + "/profile.yaml", "name: me\n");
  Sandbox::WriteFile(dir + "/system_prompt.md", "# Be brief\n");
  return dir;
}

TEST(Setup, WizardForACloudService) {
  Sandbox box;
  const std::map<std::string, std::string> env{{"TARNVIK_TEMPLATES_DIR", templatesIn(box)}};
  // The answers in order: "2" picks the OpenAI-compatible branch, "groq" names the service, the
  // empty line takes the bracketed base URL, then the key, then two models. The empty lines after
  // that take the offered defaults and end the wizard.
  RunResult r =
      box.Run({"setup"}, env, "2\ngroq\n\ngsk-secret-1\nllama-3.3-70b-versatile, llama-3.1-8b-instant\n\n\n\n\n");
  EXPECT_EQ(r.status, 0);
  // Standard output stays empty because every prompt and message of the wizard goes to standard
  // error.
  EXPECT_EQ(r.out, "");
  const std::string user = box.home() + "/.tarnvik";
  // The models map comes out sorted by name, so llama-3.1 is listed before llama-3.3 even though
  // it was typed second. The first model typed becomes both default_model and defaults.model.
  EXPECT_EQ(Sandbox::ReadFile(user + "/setup.yaml"),
            "defaults:\n"
            "    backend: groq\n"
            "    model: llama-3.3-70b-versatile\n"
            "    lang: go\n"
            "backend:\n"
            "    groq:\n"
            "        type: openai\n"
            "        base_url: https://api.groq.com/openai/v1\n"
            "        default_model: llama-3.3-70b-versatile\n"
            "        models:\n"
            "            llama-3.1-8b-instant: llama-3.1-8b-instant\n"
            "            llama-3.3-70b-versatile: llama-3.3-70b-versatile\n");
  // The key goes only into keys.yaml and never into setup.yaml.
  EXPECT_EQ(Sandbox::ReadFile(user + "/keys.yaml"), "groq: gsk-secret-1\n");
  EXPECT_EQ(ModeOf(user + "/keys.yaml"), 0600u);
  EXPECT_EQ(Sandbox::ReadFile(user + "/profile.yaml"), "name: me\n");
  EXPECT_EQ(Sandbox::ReadFile(user + "/system_prompt.md"), "# Be brief\n");
  // The key is typed on standard input, but the prompts must not echo it back into standard error.
  EXPECT_EQ(r.err.find("gsk-secret-1"), std::string::npos) << "the key is never printed";
  // The search position moves forward after each match, so the chunks below must appear in this
  // order. Other text, such as repeated prompts, may still sit between them.
  size_t at = 0;
  for (const std::string& want : {
           "wrote " + user + "/profile.yaml\n",
           "wrote " + user + "/system_prompt.md\n",
           std::string("\n=== Tarnvik Setup ===\n\nWhich LLM backends do you want to configure?\n"
                       "1) Local (Ollama)\n2) OpenAI-compatible API (OpenAI, OpenRouter, etc)\n3) Both\n\n"
                       "Choice (1-3): "),
           std::string("\n--- OpenAI-compatible API Service ---\n"
                       "Examples: groq, openrouter, openai, deepseek, deepinfra\n\n"
                       "Service name (empty to finish): "),
           std::string("Base URL [https://api.groq.com/openai/v1]: API Key: \n"
                       "Models (one or more, comma-separated):\n"),
           std::string("Models: \n✓ API key saved to ~/.tarnvik/keys.yaml\n  (with 0600 permissions for security)\n"),
           std::string("\n--- Defaults ---\nAvailable backends: groq\nDefault backend [groq]: "
                       "Default model [llama-3.3-70b-versatile]: Default language [go]: "
                       "\nTarnvik: setup complete → ~/.tarnvik\n"),
       }) {
    // Searching from the end of the last match rather than from zero is what enforces the order of
    // the chunks.
    const size_t found = r.err.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << "\nin:\n" << r.err;
    at = found + want.size();
  }
}

TEST(Setup, WizardForALocalOllamaAndARerunThatKeepsEverything) {
  Sandbox box;
  const std::map<std::string, std::string> env{{"TARNVIK_TEMPLATES_DIR", templatesIn(box)}};
  const std::string user = box.home() + "/.tarnvik";
  // A profile.yaml that already exists must survive setup. The expected text after the run still
  // reads "name: mine" rather than the template's "name: me".
  Sandbox::WriteFile(user + "/profile.yaml", "name: mine\n");
  // "1" picks Ollama, and the typed URL replaces the offered localhost one. The empty line at the
  // Models prompt triggers "At least one model is required" and the prompt again. "qwen3-coder,
  // gpt-oss," then gives two models, with the trailing comma and the spaces dropped. Two empty
  // lines keep the default backend and model, and "python" sets the language.
  RunResult r = box.Run({"setup"}, env, "1\nhttp://127.0.0.1:11434\n\nqwen3-coder, gpt-oss,\n\n\npython\n");
  EXPECT_EQ(r.status, 0);
  const std::string setup =
      "defaults:\n"
      "    backend: ollama\n"
      "    model: qwen3-coder\n"
      "    lang: python\n"
      "backend:\n"
      "    ollama:\n"
      "        type: ollama\n"
      "        base_url: http://127.0.0.1:11434\n"
      "        default_model: qwen3-coder\n"
      "        models:\n"
      "            gpt-oss: gpt-oss\n"
      "            qwen3-coder: qwen3-coder\n";
  EXPECT_EQ(Sandbox::ReadFile(user + "/setup.yaml"), setup);
  // An Ollama backend has no key question in this run, so keys.yaml is not created.
  EXPECT_FALSE(std::filesystem::exists(user + "/keys.yaml"));
  EXPECT_EQ(Sandbox::ReadFile(user + "/profile.yaml"), "name: mine\n");
  EXPECT_NE(r.err.find("keeping existing " + user + "/profile.yaml\n"), std::string::npos) << r.err;
  // The empty answer is not echoed, so the required-model message follows "Models: " on the same
  // line.
  EXPECT_NE(r.err.find("Base URL [http://localhost:11434]: \nModels (one or more, comma-separated):\n"
                       "  Examples: qwen3-coder,gpt-oss\nModels: At least one model is required\n"),
            std::string::npos)
      << r.err;

  // Four answers that all decline the reconfigure question: "n" followed by a whole answer script,
  // no input at all, "no", and an empty line followed by "1". Standard error must match exactly,
  // so after the decline nothing more is read or asked, and setup.yaml keeps its bytes.
  for (const std::string input : {"n\n2\ngroq\n\n\nm\n\n\n\n", "", "no\n", "\n1\n"}) {
    SCOPED_TRACE(input);
    RunResult again = box.Run({"setup"}, env, input);
    EXPECT_EQ(again.status, 0);
    // Both templates now exist from the first run, so each is reported as kept before the
    // reconfigure question.
    EXPECT_EQ(again.err,
              "keeping existing " + user + "/profile.yaml\n" + "keeping existing " + user + "/system_prompt.md\n" +
                  "\nsetup.yaml already exists.\nReconfigure? (y/N): " + "Tarnvik: setup complete → ~/.tarnvik\n");
    EXPECT_EQ(Sandbox::ReadFile(user + "/setup.yaml"), setup);
  }

  // "Yes" with a capital starts reconfiguring. Only an openai service is configured this time.
  RunResult redo = box.Run({"setup"}, env, "Yes\n2\nopenai\n\n\ngpt-4o\n\n\n\n\n");
  EXPECT_EQ(redo.status, 0);
  EXPECT_NE(Sandbox::ReadFile(user + "/setup.yaml").find("    openai:\n"), std::string::npos);
  // The old ollama backend is gone entirely, so a reconfigure replaces setup.yaml rather than
  // merging into it.
  EXPECT_EQ(Sandbox::ReadFile(user + "/setup.yaml").find("ollama"), std::string::npos);
}

// Both failures below are reported on standard error, yet the exit status stays zero.
TEST(Setup, ReportsFailuresAndStillEndsWithZero) {
  {
    Sandbox box;
    // A regular file sits where the ~/.tarnvik directory should go, so creating the directory
    // fails.
    Sandbox::WriteFile(box.home() + "/.tarnvik", "not a directory");
    RunResult r = box.Run({"setup"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.starts_with("Tarnvik: failed to create ~/.tarnvik: ")) << r.err;
  }
  {
    Sandbox box;
    // A template that is there but cannot be read is reported; the wizard goes on.
    std::filesystem::create_directories(box.project() + "/odd/profile.yaml");
    std::filesystem::create_directories(box.project() + "/odd/system_prompt.md");
    // With empty input the wizard meets end of input at its first question.
    RunResult r = box.Run({"setup"}, {{"TARNVIK_TEMPLATES_DIR", box.project() + "/odd"}}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.starts_with("could not read template " + box.project() + "/odd/profile.yaml : ")) << r.err;
    EXPECT_NE(r.err.find("could not read template " + box.project() + "/odd/system_prompt.md : "), std::string::npos);
    // End of input runs through the questions but saves nothing.
    EXPECT_TRUE(
        r.err.ends_with("Default language [go]: \n"
                        "Tarnvik: setup not saved: input ended before every question was answered\n"))
        << r.err;
    // An interrupted wizard must not leave a partial setup.yaml behind.
    EXPECT_FALSE(std::filesystem::exists(box.home() + "/.tarnvik/setup.yaml"));
  }
}

TEST(Setup, BuiltInTemplatesWhenNoTemplateDirectoryHasThem) {
  // The source tree is found through this variable so that the built-in templates can be read and
  // compared byte for byte.
  const char* source = std::getenv("TARNVIK_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string templates = std::string(source) + "/internal/prompt/templates";
  // Two cases, the variable unset and the variable pointing at a missing directory. Both must fall
  // back to the built-in templates without any read error.
  for (const std::map<std::string, std::string>& env :
       {std::map<std::string, std::string>{}, {{"TARNVIK_TEMPLATES_DIR", "/nonexistent/templates"}}}) {
    Sandbox box;
    RunResult r = box.Run({"setup"}, env, "");
    EXPECT_EQ(r.status, 0);
    const std::string user = box.home() + "/.tarnvik";
    EXPECT_TRUE(r.err.starts_with("wrote " + user + "/profile.yaml\nwrote " + user + "/system_prompt.md\n")) << r.err;
    EXPECT_EQ(r.err.find("could not read template"), std::string::npos) << r.err;
    for (const std::string name : {"profile.yaml", "system_prompt.md"}) {
      const std::string builtin = Sandbox::ReadFile(templates + "/" + name);
      EXPECT_FALSE(builtin.empty()) << name;
      EXPECT_EQ(Sandbox::ReadFile(user + "/" + name), builtin) << name;
      // Copied templates get mode 0644, while keys.yaml gets 0600.
      EXPECT_EQ(ModeOf(user + "/" + name), 0644u) << name;
    }
  }
}

// Shared starting file for the command tests. groq is the default backend; it has a "fast" model
// alias, an editor agent model, and a "fast" profile with a query agent. ollama has an empty
// default_model and no models. defaults.model and defaults.profile are absent, which many expected
// outputs depend on, for example "groq/default" as the current profile.
const std::string kWizardSetup =
    "defaults:\n"
    "    backend: groq\n"
    "    lang: go\n"
    "backend:\n"
    "    groq:\n"
    "        type: openai\n"
    "        base_url: https://api.groq.com/openai/v1\n"
    "        default_model: llama\n"
    "        models:\n"
    "            fast: llama-fast\n"
    "        agent_models:\n"
    "            editor: m-edit\n"
    "        profiles:\n"
    "            fast:\n"
    "                agent_models:\n"
    "                    query: m-q\n"
    "    ollama:\n"
    "        type: ollama\n"
    "        base_url: http://localhost:11434\n"
    "        default_model: \"\"\n"
    "        models: {}\n";

// One command run and what to expect from it. Cases use positional brace initialisation, so the
// field order here fixes the meaning of each value in those lists.
struct Step {
  std::vector<std::string> args;
  // Expected exit status. Any non-zero value also makes the run check that setup.yaml is
  // unchanged.
  int status;
  // Exact expected standard output.
  std::string out;
  std::string err_prefix = "";  // standard error starts with this
  bool unchanged = false;       // setup.yaml is byte for byte what it was
  // Text given to the program as standard input.
  std::string stdin_text = "";
};

// Runs the steps in one sandbox that starts with the setup file (or none).
void runSteps(const std::vector<Step>& steps, const std::string* setup = &kWizardSetup) {
  Sandbox box;
  // Every step reads and writes this one file in the sandbox home.
  const std::string path = box.home() + "/.tarnvik/setup.yaml";
  // With a null setup no file is written, so the steps run against a home that has no setup at
  // all.
  if (setup) Sandbox::WriteFile(path, *setup);
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::PrintToString(s.args));
    // A snapshot taken before each step, so a failed or read-only step can be checked against it.
    const std::string before = Sandbox::ReadFile(path);
    RunResult r = box.Run(s.args, {}, s.stdin_text);
    EXPECT_EQ(r.status, s.status) << r.err;
    EXPECT_EQ(r.out, s.out);
    EXPECT_TRUE(r.err.starts_with(s.err_prefix)) << "stderr:\n" << r.err;
    // Successful steps that change the file are not checked here. Later steps in the same case
    // observe their effect instead, for example a "use" followed by a "list".
    if (s.status != 0 || s.unchanged) {
      EXPECT_EQ(Sandbox::ReadFile(path), before);
    }
  }
  // Without a setup file, failing commands must not create ~/.tarnvik or any file under home.
  if (!setup) {
    EXPECT_EQ(Sandbox::Tree(box.home()), std::vector<std::string>{});
  }
}

TEST(Key, StoresTheKeyOfAConfiguredBackend) {
  Sandbox box;
  const std::string user = box.home() + "/.tarnvik";
  Sandbox::WriteFile(user + "/setup.yaml", kWizardSetup);
  Sandbox::WriteFile(user + "/keys.yaml", "ollama: o1\n");
  // The extra argument is ignored. The surrounding spaces are trimmed, so "  gsk-2  " is stored as
  // "gsk-2".
  RunResult r = box.Run({"key", "groq", "extra"}, {}, "  gsk-2  \n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Enter API key for groq: \n✓ API key saved to ~/.tarnvik/keys.yaml\n"
            "  (with 0600 permissions for security)\n");
  // The existing ollama key survives the write, and entries are written sorted by name.
  EXPECT_EQ(Sandbox::ReadFile(user + "/keys.yaml"), "groq: gsk-2\nollama: o1\n");
  EXPECT_EQ(ModeOf(user + "/keys.yaml"), 0600u);
}

// Types the key at a pseudo-terminal once the prompt is shown and prints
// everything the terminal showed.
// Runs the program on a new pseudo-terminal, types the answer once the prompt
// shows and prints everything the terminal showed. The driver holds the
// terminal's other end open itself, so the program's last lines are still
// there to read after it ends (no hang-up to race with), and it reads until
// the program's closing line has arrived rather than for a time.
constexpr std::string_view kTypeAtTerminal = R"py(
import fcntl, os, select, sys, termios, time
master, slave = os.openpty()
pid = os.fork()
if pid == 0:
    os.close(master)
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    for fd in (0, 1, 2):
        os.dup2(slave, fd)
    os.execv(sys.argv[1], sys.argv[1:])
out = b""
typed = False
status = None
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    if status is not None and b"permissions for security)" in out:
        break
    ready, _, _ = select.select([master], [], [], 0.5)
    if ready:
        out += os.read(master, 4096)
        if not typed and out.endswith(b": "):
            os.write(master, b"typed-secret\n")
            typed = True
    if status is None:
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = st
            if os.waitstatus_to_exitcode(st) != 0:
                break
sys.stdout.write(out.decode())
sys.exit(1 if status is None else os.waitstatus_to_exitcode(status))
)py";

TEST(Key, TypedAtATerminalIsNotEchoed) {
  Sandbox box;
  Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml", kWizardSetup);
  // env looks up python3, which runs the driver script. The binary's path becomes the script's
  // first argument, so the script execs it with "key groq" on the pseudo-terminal.
  RunResult r =
      box.RunProgram("/usr/bin/env", {"python3", "-c", std::string(kTypeAtTerminal), Binary(), "key", "groq"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Enter API key for groq: ")) << r.out;
  EXPECT_NE(r.out.find("API key saved"), std::string::npos) << r.out;
  // The secret was typed at the terminal but does not show in its output, so echo was off while
  // the key was read.
  EXPECT_EQ(r.out.find("typed-secret"), std::string::npos) << r.out;
  EXPECT_EQ(Sandbox::ReadFile(box.home() + "/.tarnvik/keys.yaml"), "groq: typed-secret\n");
}

TEST(Key, Refusals) {
  for (const Step& s : {
           // "box" is not in setup.yaml, so the key is refused before any prompt. The error lists
           // the configured backends sorted in brackets.
           Step{{"key", "box"},
                1,
                "",
                "Error: backend \"box\" not found in setup. Available: [groq ollama]\n",
                true,
                "k\n"},
           Step{{"key", "groq"}, 1, "", "Enter API key for groq: Error: API key cannot be empty\n", true, "\n"},
           Step{{"key", "groq"}, 1, "", "Enter API key for groq: Error: API key cannot be empty\n", true, ""},
       }) {
    Sandbox box;
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml", kWizardSetup);
    RunResult r = box.Run(s.args, {}, s.stdin_text);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(s.err_prefix)) << r.err;
    // No refusal may create keys.yaml.
    EXPECT_FALSE(std::filesystem::exists(box.home() + "/.tarnvik/keys.yaml"));
  }
}

TEST(Backend, Commands) {
  const std::string groqShown = "  Type: openai\n  URL: https://api.groq.com/openai/v1\n  Default model: llama\n";
  // Each inner list runs in a fresh sandbox seeded with kWizardSetup, and its steps share that
  // sandbox. An unknown subcommand such as "ignored" behaves like plain "backend" and shows the
  // current one. Deleting groq works only after "use" moves the default to ollama. "config get
  // backend" prints the names in brackets. Backend types are case-sensitive, so "Ollama" is
  // refused. Only an openai backend gets a key step in its next steps.
  const std::vector<std::vector<Step>> cases = {
      {{{"backend", "ignored"}, 0, "Current: groq\n" + groqShown}},
      {{{"backend", "list"}, 0, "groq (default)\nollama\n"}},
      {{{"backend", "show"}, 0, "groq\n" + groqShown + "  Models:\n    fast: llama-fast\n"}},
      {{{"backend", "show", "ollama"}, 0, "ollama\n  Type: ollama\n  URL: http://localhost:11434\n"}},
      {{{"backend", "show", "box"}, 1, "", "Error: backend box not found\n"}},
      {{{"backend", "use", "ollama"}, 0, "[OK] Switched to ollama\n"},
       {{"backend", "list"}, 0, "groq\nollama (default)\n"},
       {{"backend"}, 0, "Current: ollama\n  Type: ollama\n  URL: http://localhost:11434\n"},
       {{"backend", "delete", "groq"}, 0, "[OK] Deleted backend: groq\n"},
       {{"config", "get", "backend"}, 0, "[ollama]\n"}},
      {{{"backend", "use", "box"}, 1, "", "Error: failed to set backend: backend box does not exist\n"}},
      {{{"backend", "create", "local", "Ollama", "http://x"}, 1, "", "Error: type must be 'openai' or 'ollama'\n"}},
      {{{"backend", "create", "together", "openai", "https://api.together.xyz/v1"},
        0,
        "[OK] Created backend: together\n\nNext steps:\n"
        "  tarnvik key together                    # Set API key\n"
        "  tarnvik config set backend.together.default_model <model>\n"
        "  tarnvik backend use together            # Switch to this backend\n"},
       {{"backend", "show", "together"}, 0, "together\n  Type: openai\n  URL: https://api.together.xyz/v1\n"}},
      {{{"backend", "create", "box", "ollama", "http://gpu:11434"},
        0,
        "[OK] Created backend: box\n\nNext steps:\n"
        "  tarnvik config set backend.box.default_model <model>\n"
        "  tarnvik backend use box            # Switch to this backend\n"}},
      {{{"backend", "create", "groq", "openai", "http://x"}, 1, "", "Error: backend groq already exists\n"}},
      {{{"backend", "delete", "groq"}, 1, "", "Error: cannot delete backend groq: it is set as default\n"},
       {{"backend", "delete", "box"}, 1, "", "Error: backend box does not exist\n"},
       {{"backend", "delete", "ollama"}, 0, "[OK] Deleted backend: ollama\n"},
       {{"backend", "list"}, 0, "groq (default)\n"}},
  };
  // A fresh sandbox runs for each case, so no case depends on another.
  for (const auto& steps : cases) runSteps(steps);

  // A file without a backend section: no default, nothing listed, the first
  // backend creates the section.
  const std::string bare = "defaults:\n    lang: go\n";
  // With no default backend the name is empty, which produces the two spaces in "backend  not
  // found". Creating the first backend adds the backend section.
  runSteps({{{"backend", "list"}, 0, ""},
            {{"backend"}, 1, "", "Error: backend  not found\n"},
            {{"backend", "show"}, 1, "", "Error: backend  not found\n"},
            {{"backend", "create", "box", "ollama", "http://gpu:11434"},
             0,
             "[OK] Created backend: box\n\nNext steps:\n"
             "  tarnvik config set backend.box.default_model <model>\n"
             "  tarnvik backend use box            # Switch to this backend\n"},
            {{"backend", "list"}, 0, "box\n"}},
           &bare);
}

TEST(Config, GetAndSet) {
  // Path parts after the field are ignored, as in "type.extra". Unset defaults print as "", false
  // and 0. graph_max_files reads "0x10" as 16 and "5files" as 5, while the confirmation echoes the
  // raw text; the accepted range is 1 to 20 inclusive. "--" keeps "-1" and "-inf" from being taken
  // as options. monthly_budget 1000000 prints as 1e+06 and is kept through the rejected sets that
  // follow. budget_mode takes "yes" but not "TRUE". mode and field names are case-sensitive.
  // defaults.profile accepts a name that does not exist.
  const std::vector<std::vector<Step>> cases = {
      {{{"config", "get", "backend"}, 0, "[groq ollama]\n"}},
      {{{"config", "get", "backend.groq.type.extra"}, 0, "openai\n"}},
      {{{"config", "get", "defaults.lang.extra"}, 0, "go\n"}},
      {{{"config", "get", "defaults.profile"}, 0, "\n"}},
      {{{"config", "get", "defaults.budget_mode"}, 0, "false\n"}},
      {{{"config", "get", "defaults.monthly_budget"}, 0, "0\n"}},
      {{{"config", "get", "backend.groq"}, 1, "", "Error: backend key requires: backend.<name>.<field>\n"}},
      {{{"config", "get", "backend.box.type"}, 1, "", "Error: backend box not found\n"}},
      {{{"config", "get", "e2e.timeout"}, 1, "", "Error: unknown config section: e2e\n"}},
      {{{"config", "set", "defaults.graph_max_files", "0x10"}, 0, "[OK] Set defaults.graph_max_files = 0x10\n"},
       {{"config", "get", "defaults.graph_max_files"}, 0, "16\n"},
       {{"config", "set", "defaults.graph_max_files", "5files"}, 0, "[OK] Set defaults.graph_max_files = 5files\n"},
       {{"config", "get", "defaults.graph_max_files"}, 0, "5\n"},
       {{"config", "set", "defaults.graph_max_files", "21"},
        1,
        "",
        "Error: graph_max_files must be between 1 and 20\n"},
       {{"config", "set", "defaults.graph_max_files", "0"}, 1, "", "Error: graph_max_files must be between 1 and 20\n"},
       {{"config", "set", "defaults.graph_max_files", "20"}, 0, "[OK] Set defaults.graph_max_files = 20\n"}},
      {{{"config", "set", "defaults.monthly_budget", "1000000"}, 0, "[OK] Set defaults.monthly_budget = 1000000\n"},
       {{"config", "get", "defaults.monthly_budget"}, 0, "1e+06\n"},
       {{"config", "set", "--", "defaults.monthly_budget", "-1"},
        1,
        "",
        "Error: monthly_budget must be non-negative\n"},
       {{"config", "set", "defaults.monthly_budget", "nan"},
        1,
        "",
        "Error: invalid float value for monthly_budget: nan\n"},
       {{"config", "set", "--", "defaults.max_cost_per_task", "-inf"},
        1,
        "",
        "Error: invalid float value for max_cost_per_task: -inf\n"},
       {{"config", "get", "defaults.monthly_budget"}, 0, "1e+06\n"}},
      {{{"config", "set", "defaults.budget_mode", "TRUE"},
        1,
        "",
        "Error: invalid boolean value for budget_mode: TRUE\n"},
       {{"config", "set", "defaults.budget_mode", "yes"}, 0, "[OK] Set defaults.budget_mode = yes\n"},
       {{"config", "get", "defaults.budget_mode"}, 0, "true\n"}},
      {{{"config", "set", "defaults.mode", "Cloud"}, 1, "", "Error: mode must be 'cloud' or 'local'\n"}},
      {{{"config", "set", "defaults.backend", "box"}, 1, "", "Error: backend box does not exist\n"}},
      {{{"config", "set", "defaults.profile", "nosuch"}, 0, "[OK] Set defaults.profile = nosuch\n"},
       {{"config", "get", "defaults.profile"}, 0, "nosuch\n"}},
      {{{"config", "set", "backend", "x"}, 1, "", "Error: backend key requires: backend.<name>.<field>\n"}},
      {{{"config", "set", "backend.box.type", "x"},
        1,
        "",
        "Error: backend box not found. Use 'tarnvik backend create box' first\n"}},
      {{{"config", "set", "backend.groq.models", "x"}, 1, "", "Error: unknown backend field: models\n"}},
      {{{"config", "set", "backend.groq.default_model", "llama-big"},
        0,
        "[OK] Set backend.groq.default_model = llama-big\n"},
       {{"config", "get", "backend.groq.default_model"}, 0, "llama-big\n"}},
      {{{"config", "set", "defaults", "x"}, 1, "", "Error: defaults key requires subfield (e.g., defaults.backend)\n"}},
      {{{"config", "set", "defaults.Lang", "x"}, 1, "", "Error: unknown defaults field: Lang\n"}},
  };
  // Every case starts again from kWizardSetup.
  for (const auto& steps : cases) runSteps(steps);
}

TEST(Profile, Commands) {
  // An unknown "profile" subcommand shows the current profile, which is groq/default while
  // defaults.profile is unset. "list" names every backend.profile pair, including each backend's
  // implicit default. A filter that matches nothing prints nothing and succeeds. "use" needs
  // exactly one dot. "groq." switches to an empty profile name, which then reads back as default.
  // "use" checks the backend but not the profile, so "groq.nosuch" is accepted and only the next
  // read fails. Switching to ollama.fast also makes groq/fast inactive, so it can then be deleted.
  const std::vector<std::vector<Step>> cases = {
      {{{"profile", "x"}, 0, "Current: groq/default\n  editor: m-edit\n"},
       {{"profile", "list"}, 0, "groq.default\ngroq.fast\nollama.default\n"},
       {{"profile", "show"}, 0, "groq/default\n  editor: m-edit\n"}},
      {{{"profile", "list", "ollama"}, 0, "ollama.default\n"}},
      {{{"profile", "list", "nosuch"}, 0, ""}},
      {{{"profile", "show", "groq.fast"}, 0, "groq/fast\n  query: m-q\n"}},
      {{{"profile", "show", "groq"}, 1, "", "Error: format must be <backend>.<profile> (e.g., openrouter.free)\n"}},
      {{{"profile", "show", "groq.nosuch"},
        1,
        "",
        "Error: failed to get profile: profile nosuch not found in backend groq\n"}},
      {{{"profile", "use", "groq.fast"}, 0, "[OK] Switched to groq/fast\n"},
       {{"profile"}, 0, "Current: groq/fast\n  query: m-q\n"},
       {{"profile", "list"}, 0, "groq.default\ngroq.fast (current)\nollama.default\n"},
       {{"profiles", "delete", "groq", "fast"},
        1,
        "",
        "Error: failed to delete profile: cannot delete profile fast: it is currently active\n"}},
      {{{"profile", "use", "groq.fast.x"},
        1,
        "",
        "Error: format must be <backend>.<profile> (e.g., openrouter.free)\n"},
       {{"profile", "use", "groq"}, 1, "", "Error: format must be <backend>.<profile> (e.g., openrouter.free)\n"},
       {{"profile", "use", "groq."}, 0, "[OK] Switched to groq/\n"},
       {{"profile"}, 0, "Current: groq/default\n  editor: m-edit\n"}},
      {{{"profiles", "use", "nosuch.free"}, 1, "", "Error: failed to set backend: backend nosuch does not exist\n"}},
      {{{"profiles", "use", "groq.nosuch"}, 0, "[OK] Switched to groq/nosuch\n"},
       {{"profile"}, 1, "", "Error: failed to get profile: profile nosuch not found in backend groq\n"}},
      {{{"profiles", "use", "ollama.fast"}, 0, "[OK] Switched to ollama/fast\n"},
       {{"profiles", "delete", "groq", "fast"}, 0, "[OK] Deleted profile: groq/fast\n"},
       {{"profiles", "list", "groq"}, 0, "[\"default\"]\n"}},
  };
  // Every case starts again from kWizardSetup.
  for (const auto& steps : cases) runSteps(steps);
}

TEST(Profiles, Commands) {
  // "profiles" takes backend and profile as separate arguments and lists names as a sorted JSON
  // array that always includes "default". Setting an agent on the default profile changes that
  // backend's agent_models, leaves default_model alone and adds no profile entry. An unknown
  // profile is reported before an invalid agent type, as in "slow" with "planner". The default
  // profile cannot be deleted.
  const std::vector<std::vector<Step>> cases = {
      {{{"profiles", "list", "groq"}, 0, "[\"default\",\"fast\"]\n"}},
      {{{"profiles", "list", "ollama"}, 0, "[\"default\"]\n"}},
      {{{"profiles", "list", "box"}, 1, "", "Error: failed to list profiles: backend box not found\n"}},
      {{{"profiles", "show", "groq", "default"}, 0, "Profile: groq/default\n  editor: m-edit\n"}},
      {{{"profiles", "show", "ollama", "default"}, 0, "Profile: ollama/default\n  (no agent models configured)\n"}},
      {{{"profiles", "show", "groq", "nosuch"},
        1,
        "",
        "Error: failed to get profile: profile nosuch not found in backend groq\n"}},
      {{{"profiles", "create", "groq", "cheap"},
        0,
        "[OK] Created profile: groq/cheap\n\nConfigure agent models using:\n"
        "  tarnvik profiles set-agent groq cheap router <model>\n"
        "  tarnvik profiles set-agent groq cheap query <model>\n"
        "  tarnvik profiles set-agent groq cheap editor <model>\n"
        "  tarnvik profiles set-agent groq cheap research <model>\n"},
       {{"profiles", "show", "groq", "cheap"}, 0, "Profile: groq/cheap\n  (no agent models configured)\n"},
       {{"profiles", "set-agent", "groq", "cheap", "research", "m-r"}, 0, "[OK] Set groq/cheap research = m-r\n"},
       {{"profiles", "show", "groq", "cheap"}, 0, "Profile: groq/cheap\n  research: m-r\n"},
       {{"profiles", "list", "groq"}, 0, "[\"cheap\",\"default\",\"fast\"]\n"}},
      {{{"profiles", "create", "groq", "fast"},
        1,
        "",
        "Error: failed to create profile: profile fast already exists\n"}},
      {{{"profiles", "create", "box", "fast"}, 1, "", "Error: failed to create profile: backend box not found\n"}},
      {{{"profiles", "set-agent", "groq", "default", "editor", "m1"}, 0, "[OK] Set groq/default editor = m1\n"},
       {{"config", "get", "backend.groq.default_model"}, 0, "llama\n"},
       {{"profile"}, 0, "Current: groq/default\n  editor: m1\n"}},
      {{{"profiles", "set-agent", "ollama", "default", "query", "q1"}, 0, "[OK] Set ollama/default query = q1\n"},
       {{"profiles", "list", "ollama"}, 0, "[\"default\"]\n"},
       {{"profiles", "show", "ollama", "default"}, 0, "Profile: ollama/default\n  query: q1\n"}},
      {{{"profiles", "set-agent", "groq", "fast", "planner", "m1"},
        1,
        "",
        "Error: failed to set agent model: invalid agent type: planner\n"}},
      {{{"profiles", "set-agent", "groq", "slow", "planner", "m1"},
        1,
        "",
        "Error: failed to set agent model: profile slow not found\n"}},
      {{{"profiles", "delete", "groq", "default"},
        1,
        "",
        "Error: failed to delete profile: cannot delete default profile\n"}},
      {{{"profiles", "delete", "groq", "slow"}, 1, "", "Error: failed to delete profile: profile slow not found\n"}},
      {{{"profiles", "delete", "groq", "fast"}, 0, "[OK] Deleted profile: groq/fast\n"},
       {{"profiles", "list", "groq"}, 0, "[\"default\"]\n"}},
  };
  // Every case starts again from kWizardSetup.
  for (const auto& steps : cases) runSteps(steps);
}

TEST(Commands, WithoutASetupFile) {
  // The operating system's wording for a missing file is checked once, at the end, because the
  // step prefixes only reach "open ".
  const std::string missing = "no such file or directory";
  for (const Step& s : {
           // Each step runs alone against a home with no setup file. The bad "Ollama" type and
           // deleting a default profile are refused before the file is read, so their messages
           // carry no "open" error.
           Step{{"backend"}, 1, "", "Error: failed to load setup: open "},
           Step{{"backend", "list"}, 1, "", "Error: failed to list backends: open "},
           Step{{"backend", "show", "groq"}, 1, "", "Error: failed to load setup: open "},
           Step{{"backend", "create", "local", "Ollama", "http://x"},
                1,
                "",
                "Error: type must be 'openai' or 'ollama'\n"},
           Step{{"backend", "create", "box", "ollama", "http://x"}, 1, "", "Error: open "},
           Step{{"backend", "use", "groq"}, 1, "", "Error: failed to set backend: open "},
           Step{{"config", "get", "defaults.lang"}, 1, "", "Error: open "},
           Step{{"config", "set", "defaults.lang", "go"}, 1, "", "Error: open "},
           Step{{"key", "groq"}, 1, "", "Error: could not load setup: open ", false, "k\n"},
           Step{{"profile"}, 1, "", "Error: failed to load setup: open "},
           Step{{"profile", "list"}, 1, "", "Error: failed to load setup: open "},
           Step{{"profiles", "list", "groq"}, 1, "", "Error: failed to list profiles: open "},
           Step{{"profiles", "delete", "groq", "default"},
                1,
                "",
                "Error: failed to delete profile: cannot delete default profile\n"},
       }) {
    // A null setup also makes runSteps check that home is still empty afterwards.
    runSteps({s}, nullptr);
  }
  Sandbox box;
  RunResult r = box.Run({"config", "get", "defaults.lang"});
  // The load error passes on the operating system's message for the missing file.
  EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
}

TEST(Commands, UndecodableSetupIsNeverOverwritten) {
  // "lots" is not a number for graph_max_files, so the file cannot be decoded.
  const std::string broken = "defaults:\n    graph_max_files: lots\nbackend: {}\n";
  for (const Step& s : {
           // Each writing command must fail. Because the status is non-zero, runSteps also checks
           // that the broken file keeps its exact bytes.
           Step{{"config", "set", "defaults.lang", "go"}, 1, "", "Error: "},
           Step{{"backend", "create", "box", "ollama", "http://x"}, 1, "", "Error: "},
           Step{{"profiles", "set-agent", "groq", "default", "editor", "m"},
                1,
                "",
                "Error: failed to set agent model: "},
       }) {
    runSteps({s}, &broken);
  }
}

}  // namespace
}  // namespace tarnvik::e2e
