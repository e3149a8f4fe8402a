/*
 * Runs one research request: it reports a progress line, then sends the whole conversation with
 * the research system prompt to the orchestrator in a single call, with no tool loop of its own.
 */
#include "internal/agents/research.hpp"

namespace tarnvik::agents {

const std::string_view kResearchSystemPrompt =
    "You are a research assistant with access to external information sources. "
    "You can use web_search to find current information, documentation and answers to questions. "
    "Be concise and cite your sources when possible.";

ResearchAgent NewResearch(llm::OrchestratorProvider orchestrator) { return ResearchAgent{std::move(orchestrator)}; }

Result<std::string> ResearchAgent::Execute(Context& ctx, const std::vector<llm::ChatMessage>& messages,
                                           const ProgressCallback& progress) {
  if (progress) progress("Research: Searching/Summarizing...");
  // No trimming is done here, so every message of the conversation reaches the orchestrator.
  auto reply = llm::AskOn(ctx, orchestrator, "", kResearchSystemPrompt, messages);
  if (!reply) return Fail(reply.error());
  return reply->Text;
}

}  // namespace tarnvik::agents
