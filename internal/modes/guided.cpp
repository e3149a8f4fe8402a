/*
 * Turns a task into a draft plan and then a detailed plan with two model requests, saves both
 * under the user's plans directory, and then carries a plan out through the editor agent and the
 * reviewer agent. ExecuteAndReturnPlan runs draft, save, detailed plan and save in that order, and
 * stops at the first failure with the failed step named. Implement takes the returned plan text
 * and limits the editor to the files extractFilesFromPlan finds in it. It then loops editor and
 * reviewer until a review passes or the attempts run out. Progress leaves only through emit, whose
 * failures are ignored.
 */
#include "internal/modes/guided.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <re2/re2.h>

#include "internal/agents/editor.hpp"
#include "internal/agents/research.hpp"
#include "internal/agents/reviewer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/diag/diag.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/orchestrator.hpp"

namespace tarnvik::modes {
namespace {

// These two system prompts also identify the request role in the test, which compares first
// messages with exact copies, so a change here must be made there too.
constexpr std::string_view kDraftSystemPrompt = "You create concise technical plans.";
constexpr std::string_view kPlanSystemPrompt =
    "You create MINIMAL, DIRECT plans. Focus ONLY on what's asked. NO extra features.";
// Sent in place of research when the plan provider cannot research or the research fails, so the
// detailed-plan prompt always has a research section.
constexpr std::string_view kNoResearch = "No research available";

// Without a home directory the plans stay beside the project, as the event
// log does.
std::string userDir() { return files::UserDirOrLocal(); }

std::string plansDir() { return files::Join(userDir(), "plans"); }

// Built once on first use and kept for the life of the process. A match is an optional run of
// non-space characters ending in a slash, then a name without spaces or slashes, a dot and a
// listed extension. Nothing checks what follows the extension, so 'Program.cs' yields 'Program.c'
// and 'notes.mdx' yields 'notes.md'.
const RE2& planFileRE() {
  static const RE2* re = [] {
    std::vector<std::string> exts = {"go",   "md",   "ts",  "tsx", "js",  "jsx",  "py",   "rb",
                                     "java", "c",    "cpp", "h",   "hpp", "rs",   "yaml", "yml",
                                     "json", "toml", "txt", "sh",  "sql", "html", "css",  "scss"};
    // Alternatives are tried in order, so the longer of two extensions that
    // share a beginning ("tsx" and "ts", "json" and "js") must come first.
    std::stable_sort(exts.begin(), exts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string alt;
    for (const auto& e : exts) alt += (alt.empty() ? "" : "|") + e;
    return new RE2("((?:\\S*/)?[^\\s/]+\\.(?:" + alt + "))");
  }();
  return *re;
}

// Strips backticks, colons and asterisks from both ends, since plans wrap file names in Markdown
// marks: '**main.go' gives b = 2 and e = 8, so substr(2, 7) is 'main.go'. A string of marks alone
// gives an empty string, which extractFilesFromPlan drops.
std::string trimMarks(std::string_view s) {
  constexpr std::string_view kMarks = "`:*";
  const size_t b = s.find_first_not_of(kMarks);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kMarks);
  return std::string(s.substr(b, e - b + 1));
}

std::string implementationPrompt(std::string_view plan) {
  return Sprintf(
      "Implement EXACTLY what this plan says - NOTHING MORE:\n"
      "\n"
      "---\n"
      "%s\n"
      "---\n"
      "\n"
      "RULES:\n"
      "- ONLY modify files explicitly listed in the plan\n"
      "- ONLY make the specific changes described in the plan\n"
      "- Do NOT create extra files (scripts, tests, configs) unless the plan says so\n"
      "- Do NOT add features the plan does not mention\n"
      "- Do NOT create a file that does not exist unless it is explicitly requested\n"
      "- STOP when you are done; do not keep iterating\n"
      "\n"
      "Execute the plan directly and minimally.",
      plan);
}

std::string validationFeedback(const std::vector<std::string>& issues) {
  std::string out = "VALIDATION FAILED. Issues found:\n";
  for (const auto& issue : issues) out += "- " + issue + "\n";
  out += "\nFix these issues and try again.";
  return out;
}

}  // namespace

// FindAndConsume moves input past each match, so the plan is scanned once from left to right; the
// set only filters repeats while the vector keeps first-appearance order. A plan naming no known
// file gives an empty list, which Implement reads as no file restriction.
std::vector<std::string> extractFilesFromPlan(std::string_view plan) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  re2::StringPiece input(plan.data(), plan.size());
  std::string match;
  while (RE2::FindAndConsume(&input, planFileRE(), &match)) {
    std::string name = trimMarks(match);
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

void GuidedMode::emit(std::string_view type, std::string_view key, std::string_view value) {
  // Events are progress reports: losing one must not stop the work.
  if (emitter) (void)emitter->Emit(type, {{std::string(key), value}});
}

// One request with no history, the task wrapped in an outline request; a model error is passed
// back as it is, and ExecuteAndReturnPlan adds the step name.
Result<std::string> GuidedMode::createDraftPlan(Context& ctx, std::string_view task) {
  auto reply = llm::Ask(ctx, *planProvider, model, kDraftSystemPrompt,
                        Sprintf("Create a DRAFT implementation plan for this task.\n"
                                "\n"
                                "Task: %s\n"
                                "\n"
                                "Provide a brief outline:\n"
                                "1. Overview (2-3 sentences)\n"
                                "2. Key steps (3-5 bullet points)\n"
                                "3. Files likely affected\n"
                                "\n"
                                "Keep it concise - this is only a draft for the user's approval.",
                                task));
  if (!reply) return Fail(reply.error());
  return reply->Text;
}

// Only an orchestrator plan provider can research, found by dynamic_cast; any other provider goes
// straight to the plan request with kNoResearch. A research failure is only logged, so the plan is
// still written without it.
Result<std::string> GuidedMode::createDetailedPlan(Context& ctx, std::string_view task, std::string_view draft) {
  std::string research(kNoResearch);
  if (auto* orchestrator = dynamic_cast<llm::OrchestratorProvider*>(planProvider.get())) {
    agents::ResearchAgent agent = agents::NewResearch(*orchestrator);
    auto found = agent.Execute(ctx, {llm::UserMessage(Sprintf("Research this codebase for: %s", task))},
                               [this](std::string_view s) { emit("status", "status", s); });
    if (found) research = *found;
    else diag::Debugf("GUIDED", "Research failed: %v", found.error());
  }

  // The reply text is returned unchanged; it is what Implement later scans for file names.
  auto reply = llm::Ask(ctx, *planProvider, model, kPlanSystemPrompt,
                        Sprintf("Create a SIMPLE, DIRECT implementation plan for this task.\n"
                                "\n"
                                "Task: %s\n"
                                "\n"
                                "Draft outline:\n"
                                "%s\n"
                                "\n"
                                "Codebase research:\n"
                                "%s\n"
                                "\n"
                                "IMPORTANT CONSTRAINTS:\n"
                                "- Keep it MINIMAL: only what the task asks for\n"
                                "- NO extra features\n"
                                "- NO tests unless explicitly requested\n"
                                "- NO scripts or automation unless asked\n"
                                "- ONLY modify files that already exist or are explicitly requested\n"
                                "- Focus on the EXACT task\n"
                                "\n"
                                "Answer in this format:\n"
                                "# Plan\n"
                                "\n"
                                "## What to do\n"
                                "(one or two sentences)\n"
                                "\n"
                                "## Files to modify\n"
                                "(only files that exist or are explicitly requested)\n"
                                "\n"
                                "## Changes\n"
                                "(specific, minimal changes)",
                                task, draft, research));
  if (!reply) return Fail(reply.error());
  return reply->Text;
}

Result<std::string> GuidedMode::saveDraft(std::string_view draft) {
  (void)files::MkdirAll(plansDir(), files::kDirMode);
  // A failed MkdirAll shows up as a failed write, whose error is returned. Each run overwrites the
  // same draft.md, so only the latest draft is kept.
  const std::string path = files::Join(plansDir(), "draft.md");
  if (auto w = files::WriteFileAtomic(path, draft, files::kFileMode); !w) return Fail(w.error());
  return path;
}

Result<std::string> GuidedMode::savePlan(std::string_view plan) {
  (void)files::MkdirAll(plansDir(), files::kDirMode);
  // The name is the local time to the second plus -plan.md; a second write in the same second gets
  // -2 before -plan.md, a third -3, and so on.
  const std::string stamp = base::FormatLocal(std::chrono::system_clock::now(), "%Y-%m-%d-%H%M%S");
  // Every detailed plan keeps a file of its own, also two made in one
  // second by two runs at once: the name is taken by the write itself.
  auto path = files::WriteNew(
      plansDir(), [&](int n) { return n == 1 ? stamp + "-plan.md" : Sprintf("%s-%d-plan.md", stamp, n); }, plan,
      files::kFileMode);
  // current_plan.txt is rewritten only after the time-stamped file exists, and its own failure is
  // ignored: the returned path is what the caller opens.
  if (!path) return Fail(path.error());
  (void)files::WriteFileAtomic(files::Join(userDir(), "current_plan.txt"), plan, files::kFileMode);
  return *path;
}

// The draft is saved and announced before the detailed plan is requested, so a later failure still
// leaves draft.md on disk. Each failure is wrapped with the name of its step and nothing after it
// runs.
Result<std::string> GuidedMode::ExecuteAndReturnPlan(Context& ctx, std::string_view task) {
  emit("status", "status", "Analyzing task...");
  auto draft = createDraftPlan(ctx, task);
  if (!draft) return Failf("failed to create draft: %w", draft.error());
  auto draftPath = saveDraft(*draft);
  if (!draftPath) return Failf("failed to save draft: %w", draftPath.error());
  emit("open_plan", "path", *draftPath);
  emit("message", "content", "Draft plan created.");

  emit("status", "status", "Creating detailed plan...");
  auto plan = createDetailedPlan(ctx, task, *draft);
  if (!plan) return Failf("failed to create plan: %w", plan.error());
  auto planPath = savePlan(*plan);
  if (!planPath) return Failf("failed to save plan: %w", planPath.error());
  emit("open_plan", "path", *planPath);
  emit("message", "content", "Detailed plan ready. Send 'implement' to start implementation.");
  return *plan;
}

Result<void> GuidedMode::Implement(Context& ctx, std::string_view plan) {
  // An empty list means the plan named no known file, and the editor then runs without file
  // validation.
  const std::vector<std::string> allowed = extractFilesFromPlan(plan);
  if (!allowed.empty()) diag::Debugf("IMPLEMENT", "Allowed files: %v", allowed);
  // A new editor is built for each attempt, so nothing from a rejected attempt carries over except
  // the feedback message.
  auto newEditor = [&] {
    agents::EditorAgent editor = allowed.empty()
                                     ? agents::NewEditor(provider, cwd, editorModel)
                                     : agents::NewEditorWithFileValidation(provider, cwd, editorModel, allowed);
    // The plan asks for changes: a read must never stand in for them.
    editor.SetAllowEarlyReturn(false);
    return editor;
  };
  const agents::ReviewerAgent reviewer = agents::NewReviewer(provider, cwd, model);
  const agents::ProgressCallback progress = [this](std::string_view s) { emit("status", "status", s); };
  const std::string prompt = implementationPrompt(plan);

  // Holds only the latest review's issues: each retry sends the implementation prompt plus this
  // one message, not the history of earlier attempts.
  std::string feedback;
  for (int attempt = 1; attempt <= kGuidedMaxAttempts; ++attempt) {
    diag::Debugf("IMPLEMENT", "Attempt %d/%d", attempt, kGuidedMaxAttempts);
    std::vector<llm::ChatMessage> messages{llm::UserMessage(prompt)};
    if (attempt > 1) messages.push_back(llm::UserMessage(feedback));

    auto edited = newEditor().Execute(ctx, messages, progress);
    // An editor error ends the run at once with the error unchanged; it is not retried and no
    // review takes place.
    if (!edited) return Fail(edited.error());
    diag::Debugf("IMPLEMENT", "Editor result: %s", edited->Text);
    // Recognized only by this phrase in the editor's reply text; the run stops without a review.
    if (edited->Text.find("reached max iterations") != std::string::npos)
      return Failf("editor reached max iterations without completing task");

    // When the editor reports no changed files the reviewer is pointed at the plan's files
    // instead; with both lists empty it gets an empty list.
    const std::vector<std::string>& changed = edited->ModifiedFiles.empty() ? allowed : edited->ModifiedFiles;
    auto verdict = reviewer.Review(ctx, plan, changed, progress);
    if (!verdict) {
      diag::Debugf("IMPLEMENT", "Validation failed: %v", verdict.error());
      return Fail(verdict.error());
    }
    if (verdict->Success) {
      emit("message", "content", "Implementation validated successfully.");
      return Ok();
    }
    // On the last attempt each issue goes out as its own event and all are folded into the error,
    // e.g. 'review failed: [FAIL: main.go is unchanged]'.
    if (attempt == kGuidedMaxAttempts) {
      emit("message", "content", "Implementation completed but review failed after max retries.");
      for (const auto& issue : verdict->Issues) emit("message", "content", "  - " + issue);
      return Failf("review failed: %v", verdict->Issues);
    }
    // Names the attempt about to start, so after the ninth rejection it reads 'attempt 10/10'.
    emit("message", "content",
         Sprintf("Validation failed. Retrying... (attempt %d/%d)", attempt + 1, kGuidedMaxAttempts));
    feedback = validationFeedback(verdict->Issues);
    diag::Debugf("IMPLEMENT", "Feedback: %s", feedback);
  }
  return Ok();  // not reached: the last attempt returns above
}

}  // namespace tarnvik::modes
