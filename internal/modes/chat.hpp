// The chat turn: answers one turn of the chat REPL. Questions about the
// machine's own state go to run mode; every other turn gets the project
// files the dependency graph ranks as most relevant and is routed by the
// coordinator to the editor, query, review or research agent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/graph/graph.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::modes {

// Older messages are dropped, so a long chat does not grow every request.
inline constexpr size_t kChatMaxMessages = 20;
inline constexpr int kGraphDefaultMaxFiles = 5;
// A graph file over this many bytes and with more than kGraphCutLines
// lines keeps only its first kGraphHeadLines and last kGraphTailLines.
inline constexpr size_t kGraphCutBytes = 3000;
inline constexpr size_t kGraphCutLines = 50;
inline constexpr size_t kGraphHeadLines = 30;
inline constexpr size_t kGraphTailLines = 20;

inline constexpr std::string_view kOpsAnswer = "[Executed operational command]";
inline constexpr std::string_view kGraphContextHeader = "\n\n[Context from Dependency Graph]\n";

// The JSON form of a conversation: {"messages": [...]}.
struct ChatHistory {
  std::vector<llm::ChatMessage> Messages;
};

// One turn. input is a JSON history or plain text; args[1], when present
// and not empty, names the backend instead of the setup's default. Errors:
// "error parsing chat history: <cause>", "invalid message history - must
// have at least one user message" and "chat error: <cause>". The operations
// route answers kOpsAnswer whatever run mode does.
Result<std::string> ChatWithResponse(std::string_view input, const std::vector<std::string>& args);

// True when the lower-cased text contains one of the operations keywords.
bool isOpsQuery(std::string_view text);

// The conversation of an input: a decoded history (keys in any letter
// case), else, unless the input begins with "{", one user message holding
// it all. An empty input is an empty conversation.
Result<std::vector<llm::ChatMessage>> parseConversation(std::string_view input);

// The graph context for a question: ranks the graph, asks the optimizer for
// at most limit files and formats them with graphContextText; empty when the
// optimizer names none.
std::string graphContext(graph::Graph graph, const std::string& cwd, std::string_view query, int limit);

// The header and, for each path that can be read inside cwd, its "File: "
// line and fenced content. Paths leading outside cwd (also through a
// symlink) are skipped like unreadable ones.
std::string graphContextText(const std::string& cwd, const std::vector<std::string>& paths);

// A file's content as the context carries it: whole up to kGraphCutBytes
// bytes or kGraphCutLines lines, else its head, a note of the lines left
// out and its tail.
std::string graphFileContent(std::string_view content);

}  // namespace tarnvik::modes
