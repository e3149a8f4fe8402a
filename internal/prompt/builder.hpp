// The system prompt of the one-shot modes and the chat: the user's system
// text and profile, remembered snippets, the built-in skills guides that
// match the language, task and mode, and the session context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/memory/memory.hpp"

namespace tarnvik::prompt {

// The memory a builder consults; memory::JSONLMemStore is one.
using MemoryStore = memory::Store;

// Reads the 20 guides built into the executable ("skills/<file>").
struct SkillsLoader {
  // The guide of the language table for the lower-cased language; empty when
  // the language is not in the table.
  std::string LoadForLanguage(std::string_view language) const;
  // "skills/<name>.md", else "skills/<name>" when the first is missing or
  // empty, else empty.
  std::string LoadByName(std::string_view name) const;
  // The guides whose keywords occur in the lower-cased task: product guides
  // first, then workflow guides, each table in its own order, each guide once.
  std::vector<std::string> LoadProductSkillsForTask(std::string_view task) const;
};

struct Builder {
  std::string ProfilePath;                           // free YAML text, inserted as it stands
  std::string SystemPath;                            // the user's own system text
  std::shared_ptr<const MemoryStore> Store;          // none: the memory section stays empty
  std::optional<prompt::SkillsLoader> SkillsLoader;  // none: no skills section

  // The whole prompt; every heading is present even when its part is empty.
  // Unreadable files leave their part empty. Never fails, never writes.
  std::string BuildSystemPrompt(std::string_view language, std::string_view mode, std::string_view hint,
                                std::string_view task) const;
};

// A builder over ~/.tarnvik/profile.yaml and ~/.tarnvik/system_prompt.md
// (.tarnvik/... under the working directory when no home directory is
// known), with the built-in guides and the given store, or none.
Builder NewDefaultBuilder(std::shared_ptr<const MemoryStore> store = nullptr);
Builder NewDefaultBuilder(memory::JSONLMemStore store);

}  // namespace tarnvik::prompt
