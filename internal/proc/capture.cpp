/*
 * Appends fill the head first and send the rest to a tail allowed to grow to twice its limit; Take
 * trims that tail, notes what fell between and resets.
 */
#include "internal/proc/capture.hpp"

#include "internal/base/format.hpp"

namespace tarnvik::proc {

// An odd limit gives the tail the extra byte: 5 keeps 2 and 3.
BoundedText::BoundedText(size_t limit) : head_limit_(limit / 2), tail_limit_(limit - limit / 2) {}

void BoundedText::Append(std::string_view data) {
  seen_ += data.size();
  if (head_.size() < head_limit_) {
    const size_t take = std::min(data.size(), head_limit_ - head_.size());
    head_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  if (data.empty()) return;
  if (data.size() >= tail_limit_) {
    tail_.assign(data.substr(data.size() - tail_limit_));
    return;
  }
  // Dropping the front only once the tail has doubled keeps the copying
  // linear in what comes.
  if (tail_.size() + data.size() > 2 * tail_limit_) tail_.erase(0, tail_.size() - (tail_limit_ - data.size()));
  tail_.append(data);
}

std::string BoundedText::Take() {
  if (tail_.size() > tail_limit_) tail_.erase(0, tail_.size() - tail_limit_);
  const uint64_t dropped = seen_ - head_.size() - tail_.size();
  std::string out = std::move(head_);
  if (dropped > 0) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += Sprintf("... [%d bytes left out] ...\n", dropped);
  }
  out += tail_;
  head_.clear();
  tail_.clear();
  seen_ = 0;
  return out;
}

}  // namespace tarnvik::proc
