// The lines of a stream that comes in pieces (a pipe's reads, a transfer's
// chunks), cut at line feeds, with a bound on what an unfinished line may
// hold: a stream that never ends its line costs no more memory than the
// bound, and what a line longer than that becomes is the reader's choice.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnvik::base {

class LineSplitter {
 public:
  // What becomes of a line longer than the cap.
  enum class LongLine {
    // It ends the splitting: neither it nor anything after it is handed on.
    // It is found as soon as the part of it held passes the cap.
    kStop,
    // It is handed on in pieces: the part held, each time that has passed
    // the cap at the end of a piece fed, and at last the rest up to its line
    // feed. A line that ends within the piece that takes it past the cap
    // goes on whole.
    kPieces,
  };

  // A line, without its line feed; under kPieces maybe a piece of one.
  struct Line {
    std::string_view text;
    bool begins = true;  // text is the start of its line
    bool ends = true;    // text is the end of its line
    bool whole() const { return begins && ends; }
  };

  explicit LineSplitter(size_t cap, LongLine longLine = LongLine::kStop) : cap_(cap), longLine_(longLine) {}

  // Hands fn (called with a const Line&, returning whether to go on) every
  // line that piece completes, in order. A carriage return stays on its
  // line. False once the splitting has ended: fn said so, or under kStop a
  // line was longer than the cap (Overlong tells); nothing is handed on
  // after that.
  template <typename Fn>
  bool Feed(std::string_view piece, Fn&& fn);

  // The end of the stream: hands fn the last line when the stream did not
  // end with a line feed (under kPieces also the empty end of a line whose
  // pieces went before). False when the splitting had ended or fn says so.
  template <typename Fn>
  bool Finish(Fn&& fn);

  // Whether a line longer than the cap ended the splitting.
  bool Overlong() const { return overlong_seen_; }

 private:
  bool end(bool overlong) {
    ended_ = true;
    overlong_seen_ = overlong;
    held_.clear();
    return false;
  }

  size_t cap_;
  LongLine longLine_;
  std::string held_;      // the start of a line whose end has not come
  bool partial_ = false;  // pieces of the held line went on already
  bool ended_ = false;
  bool overlong_seen_ = false;
};

template <typename Fn>
bool LineSplitter::Feed(std::string_view piece, Fn&& fn) {
  if (ended_) return false;
  for (size_t nl = piece.find('\n'); nl != std::string_view::npos; nl = piece.find('\n')) {
    if (longLine_ == LongLine::kStop && held_.size() + nl > cap_) return end(true);
    std::string_view text = piece.substr(0, nl);
    if (!held_.empty()) {
      held_.append(text);
      text = held_;
    }
    const bool more = fn(Line{text, !partial_, true});
    held_.clear();
    partial_ = false;
    piece.remove_prefix(nl + 1);
    if (!more) return end(false);
  }
  if (longLine_ == LongLine::kStop && held_.size() + piece.size() > cap_) return end(true);
  held_.append(piece);
  if (longLine_ == LongLine::kPieces && held_.size() > cap_) {
    const bool more = fn(Line{held_, !partial_, false});
    held_.clear();
    partial_ = true;
    if (!more) return end(false);
  }
  return true;
}

template <typename Fn>
bool LineSplitter::Finish(Fn&& fn) {
  if (ended_) return false;
  ended_ = true;
  if (held_.empty() && !partial_) return true;
  const bool more = fn(Line{held_, !partial_, true});
  held_.clear();
  partial_ = false;
  return more;
}

// Reads fd through splitter to the end of the file, a read error or the
// end of the splitting; true at the end of the file, where the caller
// decides whether the last line counts (splitter.Finish). A read error
// leaves errno.
template <typename Fn>
bool ReadLines(int fd, LineSplitter& splitter, Fn&& fn) {
  std::string buf(size_t{64} << 10, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!splitter.Feed(std::string_view(buf.data(), static_cast<size_t>(n)), fn)) return false;
  }
}

}  // namespace tarnvik::base
