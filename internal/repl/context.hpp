// The chat REPL's conversation store: messages kept under a token and a
// message limit, the small project files of the working directory, and the
// conversation saved to and loaded from a JSON file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/timefmt.hpp"

namespace tarnvik::repl {

struct Message {
  std::string Role;
  std::string Content;
  // None for a loaded message that had no time; written as the zero time.
  std::optional<base::TimePoint> Timestamp;
  int64_t TokenCount = 0;
};

// The byte length divided by 4, rounded down.
int64_t estimateTokens(std::string_view text);

// "User", "Assistant", else the role with its first byte upper-cased.
std::string displayRole(std::string_view role);

// Files of these sizes and above are never put in the context.
inline constexpr size_t kDocFileLimit = 10000;
inline constexpr size_t kSourceFileLimit = 1000;
inline constexpr size_t kFileContextCut = 500;

class ContextManager {
 public:
  ContextManager(int maxTokens, int maxMessages);

  void AddMessage(std::string role, std::string content, int64_t tokenCount);
  int64_t getTotalTokens() const;
  std::string GetContext() const;
  std::vector<Message> GetRecentMessages(size_t n) const;
  void Clear() { messages_.clear(); }

  // Reads README*/LICENSE* files under 10000 bytes and source files under
  // 1000 bytes of the working directory itself. Only regular files are read,
  // and only after their size passed, so a pipe or a huge file never stalls.
  Result<void> UpdateFileContext();
  std::string GetFileContext() const;
  std::string GetStatus() const;

  Result<void> SaveConversation(const std::string& path) const;
  // On error the conversation is left as it was.
  Result<void> LoadConversation(const std::string& path);

  const std::vector<Message>& messages() const { return messages_; }
  const std::map<std::string, std::string>& fileContext() const { return fileContext_; }

 private:
  void enforceLimits();

  std::vector<Message> messages_;
  int maxTokens_;
  int maxMessages_;
  std::string currentDir_;
  std::map<std::string, std::string> fileContext_;
};

ContextManager NewContextManager(int maxTokens, int maxMessages);

// One of the 17 source extensions, letter case counting.
bool isSourceFile(std::string_view name);

}  // namespace tarnvik::repl
