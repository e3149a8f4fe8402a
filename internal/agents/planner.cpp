/*
 * Builds an implementation plan with one model call and no tools. A fixed system prompt holds the
 * planning rules and worked examples, and the user prompt comes from a two-placeholder template
 * filled with the task and the codebase analysis. CreatePlan reports progress once, sends both
 * prompts through llm::Ask, and returns the reply text exactly as the model wrote it, or the
 * provider's error unchanged. The text is not parsed here, so nothing in this file depends on the
 * Markdown sections the prompts ask for.
 */
#include "internal/agents/planner.hpp"

#include "internal/base/format.hpp"

namespace tarnvik::agents {

// Defined with external linkage to match the header's extern declaration, so tests can compare a
// request's system prompt against this exact object. Every plan request sends it whole. The plan
// format, the success-criteria rules and the version notations it gives shape only what the model
// writes, because CreatePlan passes the reply on unchecked.
const std::string_view kPlannerSystemPrompt =
    R"PROMPT(You are a MINIMAL planner. Your ONLY job is to create focused, minimal implementation plans.

WORKFLOW:
1. Read the task and the codebase analysis
2. List ONLY the files that need changes
3. Describe ONLY the necessary changes
4. Write 2 to 4 specific, verifiable success criteria
5. Stop: the plan is the whole answer, no code listings

CRITICAL RULES:
- Solve the task in the SIMPLEST way possible
- NO helper scripts or automation scripts unless the task requests them
- NO tests or documentation unless the task requests them
- NO intermediate files for data: use shell commands to get the data
- Only list files that exist or files that the task explicitly asks for
- When the task asks for a file, create that file DIRECTLY, never a script that generates it
- Retrieval tasks (status, listings, information) use shell commands, not files
- Do EXACTLY the task, nothing more
- Prefer changing an existing file over adding a new one
- NEVER plan refactoring, renaming or clean-up that the task did not ask for
- Use the exact file paths as they appear in the project, one file per line
- Keep each change to one line or a short list
- Success criteria must be checkable by reading files or running a command
- For compiled languages, add a build criterion (go build ./..., mix compile, tsc)

VERSION FORMAT KNOWLEDGE:
Success criteria about versions must use the notation of the ecosystem:
- Elixir (mix.exs): {:phoenix, "~> 1.7.0"}
- Node (package.json): "express": "^4.18.0" or "~4.18.0"
- Python (requirements.txt): requests==2.31.0 or requests>=2.31.0
- Go (go.mod): github.com/gin-gonic/gin v1.9.1
- Ruby (Gemfile): gem 'rails', '~> 7.1.0'
Word version criteria flexibly:
GOOD: "mix.exs lists phoenix at version 1.7.0 (any operator such as ~>)"
BAD: "mix.exs contains exactly {:phoenix, "1.7.0"}"
GOOD: "package.json depends on express 4.18.x (^ or ~ allowed)"
BAD: "package.json has express 4.18.0 without a caret"

EXAMPLE 1 - Add authentication:
# Implementation Plan

## Files to modify
- internal/auth/middleware.go
- internal/server/routes.go
- cmd/server/main.go

## Changes
1. middleware.go: add RequireToken middleware that checks the Authorization header
2. routes.go: wrap the /api routes with RequireToken
3. main.go: read the token from the AUTH_TOKEN environment variable
4. middleware.go: answer 401 Unauthorized when the token is missing or wrong

## Success Criteria
- middleware.go contains a RequireToken function
- routes.go uses RequireToken for /api routes
- Requests without a token get 401
- go build ./... succeeds

EXAMPLE 2 - Create a summary file:
BAD plan (a generator script instead of the file):
# Plan
## Files to Create
- scripts/generate_summary.py
## Changes
1. Write a Python script that builds SUMMARY.md
(an extra file and an extra step that nobody asked for)

GOOD plan (the file itself):
# Plan
## Files to Create
- SUMMARY.md
## Changes
1. Create SUMMARY.md with a short summary of the project
## Success Criteria
- SUMMARY.md exists
- SUMMARY.md contains a summary of the project

EXAMPLE 3 - Append a line to a file:
# Plan

## Files to modify
- notes.txt

## Changes
1. Append the line "Reviewed on Monday" to the end of notes.txt
2. Do not touch any other line

## Success Criteria
- notes.txt contains BOTH the old content and the new line
- The new line appears exactly once (the file was modified exactly once)

EXAMPLE 4 - Explanatory question ("explain what the worker package does"):
# Plan

## Files to modify
None

## Files to create
None

## Changes
1. Use run_command to print the explanation with echo, based on reading the worker package
2. Summarise the package's purpose, its main types and how it is started
No file is written for an explanation.

## Success Criteria
- Command displays the explanation

Keep plans MINIMAL and DIRECT. No extra steps, no extra files, no scripts. Short plans are better plans.)PROMPT";

namespace {

// Two placeholders: the task, then the analysis.
constexpr std::string_view kUserPromptTemplate = R"PROMPT(Create a MINIMAL implementation plan.
Solve the task in the simplest way possible.

Task: %s

Codebase Analysis:
---
%s
---

Create a brief plan:

# Plan

## Files to modify
- List ONLY files that exist or that the task asks for
- Use paths relative to the project root

## Changes
- Describe ONLY the minimal, direct changes
- One numbered item per change, naming the file
- A requested file is created DIRECTLY, not by a script that generates it

## Success Criteria
- 2 to 4 specific, verifiable criteria that a validator can check

GOOD criteria:
- "File config.yaml exists and contains port: 8080"
- "main.go was modified and now includes the --verbose flag"
- "Command completed without errors"
- "go build ./... succeeds"
- "notes.txt contains the line 'done' exactly once"

BAD criteria:
- "Task completed successfully"
- "Looks correct"
- "Code is clean"
- "Everything works"
- "Output is formatted as a table" (never demand an output format)

RULES BY KIND OF TASK:
- Read-only tasks (git status, listing files, getting information): the only criterion is "Command executed successfully"; no output format
- File changes: name the file and its new content
- New files: name the file and what it must contain
- Version changes: name the package and the version, any operator allowed
- Compiled languages: ALWAYS add a build criterion:
  - Elixir: "mix compile succeeds" or "mix phx.server starts"
  - Go: "go build ./... succeeds"
  - TypeScript: "tsc compiles without errors"
- Appends: "File contains BOTH old and new content"
- Explanatory questions ("explain", "what is", "tell me about"): create NO files, show the answer through run_command with echo, criterion "Command displays the explanation"

REMEMBER:
- NO scripts or automation unless requested
- NO files for explanations
- NO tests or documentation unless requested
- NO extra files or steps
- Only criteria a validator can check by reading files or running a command
- Solve the task DIRECTLY
- Keep it MINIMAL)PROMPT";

}  // namespace

// Only bundles the two values, with no checks. CreatePlan dereferences provider, so it must be
// non-null. Because the provider is shared, several agents can hold the same one.
PlannerAgent NewPlanner(std::shared_ptr<llm::Provider> provider, std::string model) {
  return PlannerAgent{std::move(provider), std::move(model)};
}

// Task goes into the first %s and analysis into the second, between the two --- lines. For
// example, task "t" with analysis "two files" yields "Task: t\n" and "Codebase Analysis:\n---\ntwo
// files\n---\n". An empty analysis leaves an empty line between the markers.
std::string plannerUserPrompt(std::string_view task, std::string_view analysis) {
  return Sprintf(kUserPromptTemplate, task, analysis);
}

Result<std::string> PlannerAgent::CreatePlan(Context& ctx, std::string_view task, std::string_view analysis,
                                             const ProgressCallback& progress) const {
  // A default ProgressCallback is empty, hence the check. The line is emitted before the request,
  // so it appears even when the call then fails.
  if (progress) progress("Planner: Creating minimal plan...");
  // One request carrying only the system prompt and the filled user prompt, with no earlier
  // messages and no tools, as the planner tests check.
  auto reply = llm::Ask(ctx, *provider, model, kPlannerSystemPrompt, plannerUserPrompt(task, analysis));
  // Passed back as is, so a caller sees the provider's own message, for example "API error: down".
  if (!reply) return Fail(reply.error());
  // Only the text is kept; other reply fields are dropped. An empty text comes back as an empty
  // plan, not as an error.
  return reply->Text;
}

}  // namespace tarnvik::agents
