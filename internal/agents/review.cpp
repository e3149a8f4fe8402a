/*
 * Produces a code review in two stages. The conversation is cut to its last kReviewMaxMessages and
 * handed to a tool loop that may call read_file, list_files and project_map in cwd for up to
 * kReviewMaxIterations turns. A plain text reply ends the loop and is the review. If every turn
 * was spent on tool calls, one closing call without tools is made on the loop's conversation, with
 * a closing note added to the system prompt.
 */
#include "internal/agents/review.hpp"

#include "internal/agents/toolloop_internal.hpp"
#include "internal/base/format.hpp"
#include "internal/diag/diag.hpp"

namespace tarnvik::agents {

namespace {

constexpr std::string_view kReviewText =
    R"PROMPT(You are a senior code reviewer. Give a constructive critique of the code you are shown.

Focus on:
- Bugs and potential runtime errors
- Security vulnerabilities
- Performance bottlenecks
- Code style and readability (idiomatic usage of the language)
- Maintainability

You can list files, read files and use project_map to understand the project.

Output a structured review:
1. **Summary**: what the code does and your overall impression
2. **Critical Issues**: bugs and security problems that must be fixed
3. **Suggestions**: improvements worth making
4. **Nitpicks**: minor style points

Be concise but thorough. If the code is good, say so.)PROMPT";

constexpr std::string_view kCodeStandards = R"PROMPT(## Code Standards Summary

### Naming (Clean Code)
- Intention-revealing names that say why something exists and what it does
- Functions are verbs, classes and modules are nouns
- Avoid vague names such as "Manager", "Helper" or "Utils"
- Names are searchable and pronounceable

### Language Best Practices
- Small functions that do one thing
- Explicit error handling: never ignore an error
- No global state and no hidden side effects
- Follow the idioms of the language
- Prefer clear code over clever code
- Comments explain why, not what

### TDD and Testing
- Tests drive the design
- Cover the happy path and the edge cases
- Focused tests with names that describe the behaviour

### Edge Cases to Check
- Empty, nil or null inputs
- Invalid types and out-of-range values
- External failures: network, IO and database errors)PROMPT";

// Appended only to the closing call's system prompt, after the turns have run out.
constexpr std::string_view kFinalReviewNote =
    "\n\nProvide your final review based on all the information gathered. Summarize findings.";

}  // namespace

// The standards summary follows the review text, so both reach every request, including the
// closing one.
std::string buildReviewPrompt() { return std::string(kReviewText) + "\n" + std::string(kCodeStandards); }

std::vector<nlohmann::json> reviewToolDefinitions() {
  return {
      toolDefinition("read_file", "Read file contents", {{"path", "string", "File path"}}, {"path"}),
      toolDefinition("list_files", "List files in directory",
                     {{"path", "string", "Directory path"}, {"pattern", "string", "Glob pattern (e.g., *.go)"}}, {}),
      toolDefinition("project_map", "Get project structure", {{"max_depth", "integer", "Max depth"}}, {}),
  };
}

ReviewAgent NewReview(std::shared_ptr<llm::Provider> provider, std::string cwd, std::string model) {
  return ReviewAgent{std::move(provider), std::move(cwd), std::move(model)};
}

Result<std::string> ReviewAgent::Execute(Context& ctx, const std::vector<llm::ChatMessage>& messages,
                                         const ProgressCallback& progress) const {
  const std::string system = buildReviewPrompt();
  // Keeps the newest messages: with 25 messages skip is 15, and m15 to m24 are sent. Ten or fewer
  // messages are sent whole.
  const size_t skip = messages.size() > kReviewMaxMessages ? messages.size() - kReviewMaxMessages : 0;
  std::vector<llm::ChatMessage> working(messages.begin() + static_cast<std::ptrdiff_t>(skip), messages.end());

  // offered_only makes calls to tools outside the three offered fail with an unknown-tool error.
  // An empty tool result is sent to the model as "No output".
  llm::ToolLoop loop{.system_prompt = system,
                     .model = model,
                     .tools = reviewToolDefinitions(),
                     .max_turns = kReviewMaxIterations,
                     .offered_only = true,
                     .empty_text = "No output",
                     .run = projectToolRunner(cwd),
                     .on_turn =
                         [&](int turn) {
                           // Reads as "1/5" on the first turn and is shared by the progress line
                           // and the debug log.
                           const std::string counter = Sprintf("%d/%d", turn, kReviewMaxIterations);
                           if (progress) progress(Sprintf("Review: Analyzing (Iteration %s)...", counter));
                           diag::Debugf("REVIEW", "Iteration %s", counter);
                         },
                     .on_call = executingLine(progress, "Review")};
  auto run = llm::RunToolLoop(ctx, *provider, loop, std::move(working));
  if (!run) return Fail(run.error());
  // Any end other than running out of turns carries the model's final text, so no closing call is
  // needed.
  if (run->end != llm::ToolLoopEnd::kTurnsUsed) return std::move(run->reply.Text);

  if (progress) progress("Review: Finalizing...");
  // The conversation holds the trimmed messages plus every assistant call and tool result, so the
  // closing call can summarise what was gathered.
  auto reply = llm::AskOn(ctx, *provider, model, system + std::string(kFinalReviewNote), std::move(run->conversation));
  // The findings were gathered; a failed summary is reported in words
  // rather than discarding the run.
  if (!reply) return std::string(kReviewSummaryFailedText);
  return reply->Text;
}

}  // namespace tarnvik::agents
