/*
 * Carries out the review and TDD modes. RunReview loads the setup, picks the backend and its
 * model, and turns the target into an absolute path. It stats that path to choose file or
 * directory wording for the prompt, prints a header, and runs the review agent with its status
 * lines sent to io.err. The agent's answer is then printed under the banner. RunTDD makes one
 * llm::Ask call, passing the task through kTDDPrompt, and prints the trimmed reply.
 */
#include "internal/modes/review.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "internal/agents/review.hpp"
#include "internal/base/format.hpp"
#include "internal/base/terminal.hpp"
#include "internal/base/unicode.hpp"
#include "internal/config/setup.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::modes {
namespace {

// The %s is filled by Sprintf with the task. The leading newline makes the user message begin with
// "\nTask:".
constexpr std::string_view kTDDPrompt = R"(
Task:
Generate tests first, then the minimum implementation to pass them.

Format:
- Use standard Markdown code blocks, opened by three backquotes and the language name (for example ```python or ```go).
- Put the file path in a comment at the top of each block.

Details:
%s
)";

// Lookup order: alias, then raw name, then backend default. With models {fast: m-fast}, "fast"
// gives "m-fast", "plain-name" is used as it stands, and an empty alias gives default_model.
std::string reviewModel(const config::Setup& setup, const config::BackendConfig& backend) {
  const std::string& alias = setup.defaults.model;
  if (auto it = backend.models.find(alias); it != backend.models.end()) return it->second;
  if (!alias.empty()) return alias;
  return backend.default_model;
}

// The working directory joined with a relative target, "." and ".." resolved,
// so "." reviews the directory itself.
std::string joinClean(const std::string& dir, const std::string& rel) {
  // lexically_normal works on the text alone. For example, "/p" and "." give "/p/", and the loop
  // below trims that to "/p". The size check keeps a lone "/" intact.
  std::string p = (std::filesystem::path(dir) / rel).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

// Directory prompts steer the model to the project_map tool, and file prompts ask for a full read.
// The focus line appears only when focus is non-empty. The four-part structure always comes last.
std::string buildReviewPrompt(std::string_view path, bool is_dir, std::string_view focus) {
  std::string p = is_dir ? Sprintf("Review the code in directory: %s\n\n", path) +
                               "Use project_map to get an overview, then examine key files.\n"
                         : Sprintf("Review the code in file: %s\n\n", path) + "Read and analyze the file thoroughly.\n";
  if (!focus.empty()) p += Sprintf("\nSpecial focus: %s\n", focus);
  p += "\nProvide a structured review covering:\n"
       "1. Summary: Overall assessment\n"
       "2. Critical Issues: Bugs, security risks, or breaking problems\n"
       "3. Suggestions: Quality, performance, or maintainability improvements\n"
       "4. Nitpicks: Style, naming, or minor preferences\n";
  return p;
}

Result<void> RunReview(const std::string& target, const std::string& focus, const ModeIO& io) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  const config::Setup& setup = loaded.setup;
  const std::string& backendName = setup.defaults.backend;
  config::BackendConfig backend;
  // An unknown backend name leaves a default BackendConfig, so the model falls back to the alias
  // or an empty default_model.
  if (auto it = setup.backend.find(backendName); it != setup.backend.end()) backend = it->second;
  const std::string model = reviewModel(setup, backend);
  auto provider = llm::NewPrimaryProvider(backendName, backend);

  const std::string cwd = files::CurrentDir();
  // An empty result is taken as failure, and errno is read straight after that call.
  if (cwd.empty()) return Failf("failed to get working directory: %w", ErrnoError("getwd", errno));

  // shown is what the user typed and goes into the header. path is absolute and goes into the
  // prompt.
  const std::string shown = target.empty() ? "." : target;
  // Absolute targets skip joinClean, so they are used without normalising.
  const std::string path = shown.starts_with('/') ? shown : joinClean(cwd, shown);
  struct stat st {};
  // The stat comes before any request, so a missing target costs no model call.
  if (::stat(path.c_str(), &st) != 0) {
    return Failf("target not found: %w", ErrnoError(Sprintf("stat %s", path), errno));
  }
  const std::string prompt = buildReviewPrompt(path, S_ISDIR(st.st_mode), focus);

  std::string head = Sprintf("Reviewing: %s\n", shown);
  if (!focus.empty()) head += Sprintf("Focus: %s\n", focus);
  // The header is flushed before the agent starts, so it appears ahead of any status line.
  writeText(io.out, head + "\n");

  const agents::ReviewAgent agent = agents::NewReview(provider, cwd, model);
  // The conversation starts with just the user prompt. Each status the agent reports becomes one
  // "[STATUS]" line on io.err.
  auto review = agent.Execute(Context::Background(), {llm::UserMessage(prompt)},
                              [&](std::string_view status) { writeText(io.err, Sprintf("[STATUS] %s\n", status)); });
  if (!review) return Failf("review failed: %w", review.error());

  const std::string banner(80, '=');
  // The banner is 80 '=' characters above and below "CODE REVIEW". The review text is passed
  // through base::Printable before it is written.
  writeText(io.out, "\n" + banner + "\nCODE REVIEW\n" + banner + "\n\n" + base::Printable(*review) + "\n\n");
  return Ok();
}

Result<void> RunTDD(const prompt::Builder& builder, llm::Provider& provider, const std::string& model,
                    const std::string& task, const ModeIO& io) {
  // The system prompt is built for the "tdd" mode with the task. The user message is kTDDPrompt
  // with the task substituted in, and no tools are offered.
  auto reply = llm::Ask(Context::Background(), provider, model, builder.BuildSystemPrompt("", "tdd", task, ""),
                        Sprintf(kTDDPrompt, task));
  if (!reply) return Failf("chat error: %w", reply.error());
  // Surrounding Unicode whitespace is trimmed first, and then exactly one newline is added.
  writeText(io.out, base::Printable(base::TrimUnicodeSpace(reply->Text)) + "\n");
  return Ok();
}

}  // namespace tarnvik::modes
