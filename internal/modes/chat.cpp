/*
 * Answers one chat turn. The input becomes a conversation (a JSON history or one plain user
 * message) and is cut to its last kChatMaxMessages. The backend comes from args or the setup, and
 * a primary provider and a research orchestrator are built for it. A last message matching an
 * operations keyword is handed to run mode and answered with kOpsAnswer. Any other message gets
 * the project files the dependency graph ranks highest appended, and the coordinator answers it
 * using the user's own text as the request.
 */
#include "internal/modes/chat.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "internal/agents/coordinator.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/config/setup.hpp"
#include "internal/diag/diag.hpp"
#include "internal/files/files.hpp"
#include "internal/graph/builder.hpp"
#include "internal/graph/optimizer.hpp"
#include "internal/llm/orchestrator.hpp"
#include "internal/llm/primary.hpp"
#include "internal/modes/run.hpp"
#include "internal/prompt/builder.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::modes {
namespace {

using json = nlohmann::json;

// Matched as lower-case substrings, so a phrase counts anywhere in the text ("cache" also inside
// "cached"); plain "disk" matches none of them.
constexpr std::array<std::string_view, 19> kOpsKeywords = {
    "system data", "disk usage",       "storage",       "disk space", "out of space",
    "investigate", "troubleshoot",     "diagnose",      "macos",      "apfs",
    "snapshot",    "time machine",     "cache",         "xcode",      "docker",
    "high usage",  "dados do sistema", "armazenamento", "disco"};

// Passed to PageRank before the optimizer picks files.
constexpr double kPageRankDamping = 0.85;
constexpr int kPageRankIterations = 20;

// Lengths are compared first, so keys of a different size are never lowered.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLower(a) == base::ToLower(b);
}

// The "messages" member as a decoder of field names finds it: the exact key
// first, else one that differs only in letter case.
const json* messagesMember(const json& history) {
  if (auto it = history.find("messages"); it != history.end()) return &*it;
  // The fallback walks keys in the object's sorted order, so among several case variants the first
  // in that order wins.
  for (auto it = history.begin(); it != history.end(); ++it)
    if (sameIgnoringCase(it.key(), "messages")) return &*it;
  return nullptr;
}

// An invalid document and a non-object top level fail. A missing or null messages member gives an
// empty history. The first message ChatMessageFromJSON rejects (for example one with a numeric
// role) fails the whole history.
Result<ChatHistory> decodeHistory(std::string_view input) {
  auto parsed = base::ParseJSON(input);
  if (!parsed) return Fail(parsed.error());
  ChatHistory history;
  // JSON null decodes to the empty history, as it leaves a record untouched.
  if (parsed->is_null()) return history;
  if (!parsed->is_object()) return Fail(Errorf("json: cannot unmarshal %s into chat history", parsed->type_name()));
  const json* messages = messagesMember(*parsed);
  if (messages == nullptr || messages->is_null()) return history;
  if (!messages->is_array())
    return Fail(Errorf("json: cannot unmarshal %s into chat history messages", messages->type_name()));
  for (const json& m : *messages) {
    auto message = llm::ChatMessageFromJSON(m);
    if (!message) return Fail(message.error());
    history.Messages.push_back(std::move(*message));
  }
  return history;
}

// Only the exact value "false" turns the graph off; "FALSE" or "0" leave it on.
bool graphDisabled() {
  const char* v = std::getenv("TARNVIK_GRAPH");
  return v != nullptr && std::strcmp(v, "false") == 0;
}

// 0, the unset setting, means kGraphDefaultMaxFiles (5). Any other value is clamped into int
// range, so 3 stays 3 and 2^40 becomes INT_MAX.
int graphLimit(int64_t configured) {
  if (configured == 0) return kGraphDefaultMaxFiles;
  return static_cast<int>(
      std::clamp<int64_t>(configured, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The coordinator's status callback. It is silent unless diagnostics are on; then each call writes
// one [STATUS] line to stderr in a single fwrite.
void statusLine(std::string_view line) {
  if (!diag::Enabled()) return;
  const std::string text = Sprintf("[STATUS] %s\n", line);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Joins parts [from, to) with line breaks and no trailing break; an empty range adds nothing.
void appendLines(std::string& out, const std::vector<std::string_view>& parts, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (i != from) out += '\n';
    out += parts[i];
  }
}

}  // namespace

bool isOpsQuery(std::string_view text) {
  const std::string lower = base::ToLower(text);
  for (std::string_view keyword : kOpsKeywords)
    if (lower.find(keyword) != std::string::npos) return true;
  return false;
}

// An empty input yields no messages, which ChatWithResponse then rejects as having no user
// message. Input that fails to decode is kept as plain text unless it starts with "{". So "[1,2]"
// or "hello" become one user message, while "{not json" is an error. Spaces before a brace also
// make the input plain text.
Result<std::vector<llm::ChatMessage>> parseConversation(std::string_view input) {
  if (input.empty()) return std::vector<llm::ChatMessage>{};
  auto history = decodeHistory(input);
  if (history) return std::move(history->Messages);
  if (input.starts_with("{")) return Fail(Errorf("error parsing chat history: %w", history.error()));
  return std::vector<llm::ChatMessage>{llm::UserMessage(std::string(input))};
}

std::string graphFileContent(std::string_view content) {
  // A file is cut only when it passes both limits. Example: 120 lines without a final break split
  // into 120 parts, so 70 lines are reported omitted and parts 100 to 119 form the tail. With a
  // final break there are 121 parts and 71 omitted, and the tail ends in the empty part, so the
  // text keeps its closing break.
  if (content.size() <= kGraphCutBytes) return std::string(content);
  const std::vector<std::string_view> parts = base::SplitLines(content);
  const size_t n = parts.size();
  if (n <= kGraphCutLines) return std::string(content);
  std::string out;
  appendLines(out, parts, 0, kGraphHeadLines);
  out += Sprintf("\n\n... (%d lines omitted) ...\n\n", static_cast<int64_t>(n - kGraphCutLines));
  appendLines(out, parts, n - kGraphTailLines, n);
  return out;
}

std::string graphContextText(const std::string& cwd, const std::vector<std::string>& paths) {
  // The header is written even when no path can be read, so a graph naming only unreadable files
  // still adds it.
  std::string out(kGraphContextHeader);
  for (const std::string& path : paths) {
    // The graph's paths are project-relative, but one may still lead out
    // (an import like "../../x", a symlink); only project files reach the
    // model.
    auto content = tools::readProjectFile(cwd, path);
    if (!content) continue;
    out += "File: " + path + "\n```\n" + graphFileContent(*content) + "\n```\n";
  }
  return out;
}

std::string graphContext(graph::Graph g, const std::string& cwd, std::string_view query, int limit) {
  // The graph is taken by value so it can be ranked in place and then moved into the optimizer.
  g.PageRank(kPageRankDamping, kPageRankIterations);
  const graph::Optimizer optimizer = graph::NewOptimizer(std::move(g));
  const std::vector<std::string> paths = optimizer.OptimizeContext(query, limit);
  // No chosen files means no header either.
  if (paths.empty()) return {};
  return graphContextText(cwd, paths);
}

Result<std::string> ChatWithResponse(std::string_view input, const std::vector<std::string>& args) {
  std::fflush(stdout);
  diag::Debugf("CHAT", "ChatWithResponse: input len=%d", static_cast<int64_t>(input.size()));

  // An unreadable setup is the empty one: the chat still answers.
  const config::Setup setup = config::LoadSetup().setup;

  auto conversation = parseConversation(input);
  if (!conversation) return Fail(conversation.error());
  std::vector<llm::ChatMessage> messages = std::move(*conversation);
  // Example: of 25 messages the last 20 remain, starting at message 6. The trim comes before the
  // check that the last message is the user's.
  if (messages.size() > kChatMaxMessages)
    messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(kChatMaxMessages));

  std::string backendName = setup.defaults.backend;
  // args[0] is never read, and an empty args[1] keeps the default. A name the setup lacks leaves a
  // default-constructed backend config.
  if (args.size() > 1 && !args[1].empty()) backendName = args[1];
  config::BackendConfig backend;
  if (auto it = setup.backend.find(backendName); it != setup.backend.end()) backend = it->second;
  const std::string cwd = files::CurrentDir();

  std::shared_ptr<llm::Provider> primary = llm::NewPrimaryProvider(backendName, backend);
  llm::OrchestratorProvider orchestrator =
      llm::NewOrchestrator(backend.base_url, backendName, primary, backend.GetModelForAgentWithProfile("research", ""),
                           agents::ProjectToolExecutor());

  // A history ending with an assistant message fails here, before any request.
  if (messages.empty() || messages.back().Role != "user")
    return Fail("invalid message history - must have at least one user message");
  llm::ChatMessage& last = messages.back();

  // Every agent model is looked up with an empty profile, so a profile chosen in the setup does
  // not change them.
  const std::string queryModel = backend.GetModelForAgentWithProfile("query", "");
  // Operations turns return before the graph step, so no graph is built or cached for them.
  if (isOpsQuery(last.Content)) {
    diag::Debugf("CHAT", "Ops query detected, routing to run mode");
    const prompt::Builder builder = prompt::NewDefaultBuilder();
    // Run mode prints its own answers as they come; its outcome, failure
    // included, is not the turn's.
    (void)RunExecute(Context::Background(), builder, *primary, queryModel, {last.Content});
    return std::string(kOpsAnswer);
  }
  const std::string editorModel = backend.GetModelForAgentWithProfile("editor", "");

  // The intent is the user's: files the graph adds below must not turn a
  // question into an edit (and hand it to an agent that can change files).
  const std::string request = last.Content;
  if (!graphDisabled()) {
    graph::Builder graphBuilder = graph::NewBuilder(cwd);
    // The context is ranked against the user's text alone, because the right-hand side of the
    // append below is evaluated before last.Content changes.
    graph::BuildResult built = graphBuilder.Build();
    for (const graph::SkippedFile& f : built.skipped) {
      const std::string line = Sprintf("Warning: skipped %s: %s\n", base::Printable(f.path), f.reason);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    // The context is a help, not a need: a project that cannot be walked
    // still gets its answer.
    if (!built.error)
      last.Content +=
          graphContext(std::move(built.graph), cwd, last.Content, graphLimit(setup.defaults.graph_max_files));
  }

  agents::Coordinator coordinator =
      agents::NewCoordinator(primary, std::move(orchestrator), cwd, editorModel, queryModel);
  // The coordinator receives the trimmed messages with the context appended, but gets the user's
  // original text as the request.
  auto answer = coordinator.Execute(Context::Background(), messages, statusLine, request);
  if (!answer) return Fail(Errorf("chat error: %w", answer.error()));
  return std::move(*answer);
}

}  // namespace tarnvik::modes
