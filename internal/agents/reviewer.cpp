/*
 * Validates the editor's work against a plan. Review sends one user message, built from the plan
 * and the modified files, into a tool loop that may read files and run shell commands in cwd for
 * up to kValidatorMaxIterations turns. Running out of turns gives a fixed failing result.
 * Otherwise the final text is classified by keyword matching, first with containsSuccess and, when
 * that says no, with extractIssues pulling out the problem lines. The whole answer is kept as
 * Suggestions either way.
 */
#include "internal/agents/reviewer.hpp"

#include <algorithm>
#include <cctype>

#include "internal/agents/toolloop_internal.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/diag/diag.hpp"

namespace tarnvik::agents {

const std::string_view kReviewerSystemPrompt =
    R"PROMPT(You are a STRICT code reviewer. Your job is to verify whether the changes EXACTLY meet ALL success criteria of the plan.

WORKFLOW:
1. Read the modified files with read_file
2. Check each success criterion one by one
3. Run commands to verify when needed (build, test, lint) with run_command
4. Report PASS or FAIL strictly

SPECIAL CASE - QUERY AND READ-ONLY TASKS:
If no files were modified and the read-only command succeeded (for example git status, listing files, showing information), report SUCCESS immediately. There is nothing to validate and no build is needed.
Example: the plan asks to show the current branch, no files were modified, and git branch --show-current printed "main". Report: Result: SUCCESS

CRITICAL RULES:
- ALL criteria must pass. One failing criterion means FAIL.
- Verify each criterion explicitly: check that the files exist and contain what the criteria say.
- Read every modified file before judging it; do not assume a change is there because the editor said so.
- A criterion such as "file contains BOTH old and new content" requires checking both parts.
- When an append was asked for, check that the new content appears exactly once.
- Do not change any file yourself: you only read files and run commands.
- Do not run commands that change the project, such as git commit or package installs.
- ALWAYS run the build commands that the criteria name.
- Skip the build ONLY when no files were modified or only documentation (.md, .txt, .json) was changed.
- Build checks per language:
  - Go: go build ./...
  - Elixir: mix compile
  - TypeScript/JavaScript: npm run build or tsc
  - Python: python -m py_compile <file>
- When a build fails, copy the EXACT error with file and line.
- Say exactly WHAT is missing or wrong and WHERE.
- Say SUCCESS only if ALL criteria pass.
- Judge the requirements, not the style. Do not fail a change for formatting or naming preferences.

VERSION VALIDATION FLEXIBILITY:
A criterion that names a plain version is met by the usual version operators of its ecosystem. The semantic version matters, not the operator.
- Elixir mix.exs: {:phoenix, "~> 1.7.0"} meets "phoenix 1.7.0"
- Node package.json: "express": "^4.18.0" or "~4.18.0" meets "express 4.18.0"
- Python requirements.txt: requests==2.31.0 or requests>=2.31.0 meets "requests 2.31.0"
- Go go.mod: github.com/gin-gonic/gin v1.9.1 meets "gin 1.9.1"
- Ruby Gemfile: gem 'rails', '~> 7.1.0' meets "rails 7.1.0"

EXAMPLES:

Example 1 - Validation that passes:
Criteria:
1. File config.yaml exists
2. config.yaml contains "port: 8080"
3. go build ./... succeeds

Checks:
- read_file(path="config.yaml"): file exists and contains "port: 8080"
- run_command(command="go build ./..."): no errors

Result: SUCCESS

Example 2 - Validation that fails:
Criteria:
1. handler.go returns http.StatusOK
2. No secrets are hard-coded
3. go build ./... succeeds

Issues found:
- FAIL: handler.go line 14 still returns 200 instead of http.StatusOK
- FAIL: config.go line 8 hard-codes the API key "sk-test-123"

Result: FAIL
Issues:
- handler.go:14 returns the literal 200, criterion 1 requires http.StatusOK
- config.go:8 contains a hard-coded secret, criterion 2 requires reading it from the environment

Example 3 - Compilation error:
run_command(command="go build ./...") printed:
./server.go:27:2: undefined: NewRouter

Result: FAIL
Issues:
- Build failed: ./server.go:27:2: undefined: NewRouter

Example 4 - Wording of issues:
BAD: "The code has problems"
BAD: "Build is broken"
GOOD: "main.go:42: missing return statement in func Load"
GOOD: "README.md has no "## Usage" section, required by criterion 2"

Example 5 - Documentation only:
Criteria:
1. README.md has a "## Usage" section
read_file(path="README.md"): the section exists with two examples
No code files changed, so no build is needed.

Result: SUCCESS

Every issue names the file, the line when there is one, and the exact problem.

Report what you checked, then the result line.
Be direct and precise.)PROMPT";

namespace {

// Removes every occurrence of what from s. After an erase the search restarts at the same index,
// because the following text has shifted into it; "not not met" with what "not met" becomes "not
// ".
void eraseAll(std::string& s, std::string_view what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

// Only read_file and run_command are offered. With offered_only set in Review, any other call,
// write_file included, is answered with an unknown-tool error.
std::vector<nlohmann::json> reviewerToolDefinitions() {
  return {
      toolDefinition("read_file", "Read file contents", {{"path", "string", "File path"}}, {"path"}),
      toolDefinition("run_command", "Run shell command to verify build, tests, linter, etc",
                     {{"command", "string", "Command to execute (e.g. 'go build', 'npm test')"}}, {"command"}),
  };
}

std::string validationMessage(std::string_view plan, const std::vector<std::string>& modified_files) {
  // With no modified files the slot is empty, which leaves four line feeds between the closing ---
  // and TASK. Otherwise it reads "Files that were modified: [a.go b.go]".
  const std::string files =
      modified_files.empty() ? std::string() : Sprintf("Files that were modified: %v", modified_files);
  return Sprintf(
      "Validate if the implementation meets the requirements.\n"
      "\n"
      "Plan and Success Criteria:\n"
      "---\n"
      "%s\n"
      "---\n"
      "\n"
      "%s\n"
      "\n"
      "TASK:\n"
      "1. Read the modified files to see what changed\n"
      "2. Run build commands ONLY if code files (.go, .py, .js, .ts, etc.) were modified\n"
      "3. Skip the build if no files were modified (read-only task like git status) or only docs "
      "(.md, .txt, .json, .yaml) were modified\n"
      "4. Check if the changes meet the success criteria in the plan\n"
      "5. Report: say \"SUCCESS\" if all criteria are met, \"FAIL\" with the specific errors if a required build "
      "failed, or list the specific issues if requirements are not met\n"
      "\n"
      "Do NOT run go build if this is not a Go project or no Go files were modified.\n"
      "Be precise and specific.",
      plan, files);
}

ReviewerAgent NewReviewer(std::shared_ptr<llm::Provider> provider, std::string cwd, std::string model) {
  return ReviewerAgent{std::move(provider), std::move(cwd), std::move(model)};
}

// Strong phrases decide first and win over any failure word: "success, though the build failed;
// the task is complete" is true. Lowercasing makes every match case-blind.
bool containsSuccess(std::string_view answer) {
  const std::string t = base::ToLower(answer);
  if (base::ContainsAny(t, {"task is complete", "task was completed", "success criteria are met",
                            "all criteria are met", "requirements are met", "successfully completed",
                            "executed successfully", "completed successfully", "ran successfully", "no errors"})) {
    return true;
  }
  // Otherwise the word success must appear and no failure marker may: "SUCCESS for step 1, but
  // step 2 failed" is false. " fail" and " error" carry a leading space, so those two only count
  // after a space.
  if (t.find("success") == std::string::npos) return false;
  return !base::ContainsAny(t, {" fail", "failed", " error", "not met"});
}

std::vector<std::string> extractIssues(std::string_view answer) {
  std::vector<std::string> issues;
  size_t start = 0;
  // The bound is <= so text after the last line feed is still read. When the answer ends in a line
  // feed, the final pass sees an empty line and skips it.
  while (start <= answer.size()) {
    size_t nl = answer.find('\n', start);
    if (nl == std::string_view::npos) nl = answer.size();
    std::string line(base::TrimSpace(answer.substr(start, nl - start)));
    start = nl + 1;
    // Lines ending in a colon, such as "Issues found:", are headings and are never issues.
    if (line.empty() || line.back() == ':') continue;
    std::string l = base::ToLower(line);
    // A line must first name a problem through one of these substrings.
    if (!base::ContainsAny(l, {"fail", "error", "not met", "missing", "incorrect", "invalid", "does not", "did not",
                               "no such", "cannot"})) {
      continue;
    }
    // "not met" and "incorrect" must not pass for the positive "met" and "correct".
    eraseAll(l, "not met");
    eraseAll(l, "incorrect");
    // A line that still names something positive is taken as a pass. "- Criterion 2 not met,
    // criterion 3 met" keeps "met" after the erase and is dropped, while "- Criterion 2 not met:
    // README has no usage section" is kept. Matching is by substring, so "met" and "show" also
    // match inside longer words.
    if (base::ContainsAny(l, {"success", "complete", "correct", "includes", "met", "display", "show",
                              "executed successfully", "no errors"})) {
      continue;
    }
    // The trimmed line is kept in its original case, not the lowered copy.
    issues.push_back(std::move(line));
  }
  return issues;
}

Result<ReviewResult> ReviewerAgent::Review(Context& ctx, std::string_view plan,
                                           const std::vector<std::string>& modified_files,
                                           const ProgressCallback& progress) const {
  // The loop has no on_call, so no per-tool progress lines follow this one.
  if (progress) progress("Reviewer: Analyzing changes...");
  // A validator only looks: write_file or apply_patch, never offered,
  // cannot change the project it is judging.
  llm::ToolLoop loop{
      .system_prompt = std::string(kReviewerSystemPrompt),
      .model = model,
      .tools = reviewerToolDefinitions(),
      .max_turns = kValidatorMaxIterations,
      .offered_only = true,
      .empty_text = "Success",
      .cut_long = true,
      .run = projectToolRunner(cwd),
      .on_turn = [](int turn) { diag::Debugf("VALIDATOR", "Iteration %d/%d", turn, kValidatorMaxIterations); }};
  // The loop starts from this single message, so earlier chat never reaches the validator. Empty
  // tool output comes back as "Success", and cut_long shortens long outputs, keeping the head and
  // noting how many lines were left out.
  auto run = llm::RunToolLoop(ctx, *provider, loop, {llm::UserMessage(validationMessage(plan, modified_files))});
  if (!run) return Fail(run.error());
  // Using every turn on tool calls is a failed review, not an error, so callers get a result with
  // a single issue.
  if (run->end == llm::ToolLoopEnd::kTurnsUsed)
    return ReviewResult{false, {"Validator reached max iterations"}, "Unable to complete review"};

  ReviewResult r;
  r.Suggestions = std::move(run->reply.Text);
  // Issues are only extracted on failure, so a successful result always has none.
  r.Success = containsSuccess(r.Suggestions);
  if (!r.Success) r.Issues = extractIssues(r.Suggestions);
  diag::Debugf("VALIDATOR", "Result: success=%v, issues=%v", r.Success, r.Issues);
  return r;
}

}  // namespace tarnvik::agents
