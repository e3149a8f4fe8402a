/*
 * Turns Markdown plan text into a flat list of steps: "## " lines open a phase, "### " lines open
 * a sub-step of it, and other lines go to whichever is open. flattenSteps makes each phase without
 * sub-steps one step, and each sub-step of another phase its own step sharing that phase through
 * Phase, which FullTitle and FullContent prepend.
 */
#include "internal/maestro/plan.hpp"

#include <optional>

namespace tarnvik::maestro {

std::vector<PlanStep> ParsePlan(std::string_view plan) {
  std::vector<PlanStep> phases;
  std::optional<PlanStep> phase;
  std::optional<PlanStep> sub;
  auto closePhase = [&]() {
    if (!phase) return;
    if (sub) phase->SubSteps.push_back(std::move(*sub));
    sub.reset();
    phases.push_back(std::move(*phase));
    phase.reset();
  };

  // Every line, including the empty one after a trailing newline, is appended with a newline: "##
  // A\nx\n" gives A the content "x\n\n".
  size_t start = 0;
  while (true) {
    const size_t nl = plan.find('\n', start);
    const std::string_view line =
        plan.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Lines before the first "## ", such as a "# Plan" title, match no branch and are dropped.
    if (line.starts_with("## ")) {
      closePhase();
      sub.reset();
      phase = PlanStep{std::string(line.substr(3))};
    } else if (line.starts_with("### ")) {
      // A sub-step before any phase belongs to nothing and is dropped with
      // its lines when the next heading replaces it.
      if (sub && phase) phase->SubSteps.push_back(std::move(*sub));
      sub = PlanStep{std::string(line.substr(4))};
    } else if (sub) {
      sub->Content.append(line).push_back('\n');
    } else if (phase) {
      phase->Content.append(line).push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  closePhase();
  return flattenSteps(phases);
}

// Phase "Setup" with sub-step "Deps" gives "Setup / Deps".
std::string PlanStep::FullTitle() const { return Phase ? Phase->Title + " / " + Title : Title; }

std::string PlanStep::FullContent() const { return Phase ? Phase->Content + "\n" + Content : Content; }

std::vector<PlanStep> flattenSteps(const std::vector<PlanStep>& phases) {
  std::vector<PlanStep> steps;
  for (const PlanStep& phase : phases) {
    if (phase.SubSteps.empty()) {
      steps.push_back(PlanStep{phase.Title, phase.Content});
      continue;
    }
    auto shared = std::make_shared<const PlanStep>(PlanStep{phase.Title, phase.Content});
    for (const PlanStep& sub : phase.SubSteps) steps.push_back(PlanStep{sub.Title, sub.Content, {}, shared});
  }
  return steps;
}

}  // namespace tarnvik::maestro
