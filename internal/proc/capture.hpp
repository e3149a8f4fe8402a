// Bounded keeping of a child's output: a tool may print without end, and
// what a caller reads of it (a parser's summary at the end, an excerpt for a
// message) lies at its start and its end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnvik::proc {

// What the program keeps of a tool's output for messages and excerpts (as
// Command::keep_bytes): its first and last half MiB. The rest of a tool that
// prints without end is read, counted where a caller counts, and let go.
inline constexpr size_t kKeptToolOutput = 1 << 20;

// Keeps at most limit bytes of all that is appended: the first half and the
// last half. Once bytes fall between them, Take puts the line
// "... [N bytes left out] ..." there. Memory stays under twice the limit,
// however much comes.
class BoundedText {
 public:
  explicit BoundedText(size_t limit);

  void Append(std::string_view data);
  // What was kept, the note included; the text is empty afterwards.
  std::string Take();
  // Every byte appended so far.
  uint64_t seen() const { return seen_; }

 private:
  size_t head_limit_, tail_limit_;
  std::string head_, tail_;
  uint64_t seen_ = 0;
};

}  // namespace tarnvik::proc
