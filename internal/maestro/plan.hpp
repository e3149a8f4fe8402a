// The Markdown plan grammar: "## " headings open phases, "### " headings
// open sub-steps, and a phase with sub-steps becomes one step per sub-step.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik::maestro {

struct PlanStep {
  std::string Title{};               // the heading text after its marker, untrimmed
  std::string Content{};             // the lines under the heading, each with its line feed
  std::vector<PlanStep> SubSteps{};  // only while parsing; empty in returned steps
  // For a step made from a sub-step: its phase (title and introduction),
  // one copy shared by all the phase's steps.
  std::shared_ptr<const PlanStep> Phase{};

  // The step as it is shown and run: "phase / sub-step" and the phase's
  // introduction, an empty line and the sub-step's lines. Built when asked
  // for, so a long introduction is not repeated into every sub-step.
  std::string FullTitle() const;
  std::string FullContent() const;
};

// The steps of a plan, in the order of the text; never fails.
std::vector<PlanStep> ParsePlan(std::string_view plan);

// Phases with their sub-steps -> the list of steps.
std::vector<PlanStep> flattenSteps(const std::vector<PlanStep>& phases);

}  // namespace tarnvik::maestro
