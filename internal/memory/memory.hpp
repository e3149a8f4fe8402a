// Remembered snippets for the system prompt: the JSON Lines file
// ~/.tarnvik/memories.jsonl, read whole at every lookup and never written.
#pragma once

#include <string>
#include <string_view>

namespace tarnvik::memory {

// What the prompt builder asks of a memory: a short text of the snippets that
// matter for a language, empty when there are none. Never fails.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::string LastRelevant(std::string_view language) const = 0;
};

// One line of memories.jsonl; "kind" is decoded and not used.
struct Entry {
  std::string timestamp;
  std::string kind;
  std::string language;
  std::string file;
  std::string snippet;
};

class JSONLMemStore : public Store {
 public:
  std::string Path;
  int MaxEntries = 5;
  int GlobalMaxLen = 4000;  // bytes of produced text, tested before each record

  // The last MaxEntries records whose language equals the given one ignoring
  // case (every record when none does), each as a bullet line and its
  // snippet. A missing or unreadable file, bad lines and an over-long line
  // leave records out; nothing is ever raised.
  std::string LastRelevant(std::string_view language) const override;
};

// A store over ~/.tarnvik/memories.jsonl (.tarnvik/memories.jsonl under the
// working directory when no home directory is known).
JSONLMemStore NewJSONLMemStore();

}  // namespace tarnvik::memory
