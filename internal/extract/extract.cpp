#include "internal/extract/extract.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"

namespace tarnvik::extract {
namespace {

constexpr std::string_view kFence = "```";

std::string_view trim(std::string_view s) { return base::TrimUnicodeSpace(s); }

std::string joinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool isFenceLine(std::string_view line) { return trim(line).starts_with(kFence); }

// A line that can close a fence: backticks alone, three or more. An opener
// with a tag ("```go") inside the code opens an example, it closes nothing.
bool isClosingFence(std::string_view line) {
  const std::string_view t = trim(line);
  return t.size() >= kFence.size() && t.find_first_not_of('`') == std::string_view::npos;
}

// A fenced answer's code: what stands between its opening fence line and
// its LAST closing fence, so that a file holding fenced examples of its own
// (in a comment, a heredoc, a README's code) comes out whole.
struct Fenced {
  enum class Shape { kEmpty, kCloses, kOpen };
  // kEmpty: nothing but white space after the opener line.
  // kOpen: no closing fence after the opener: the shape of a cut answer.
  Shape shape = Shape::kOpen;
  // For kCloses, exactly the text between the opener's line end and the
  // closing fence line (the line feed before it included), or before a
  // final "```" at the end of the last line.
  std::string_view code = {};
};

// text begins with its opener line.
Fenced fencedCode(std::string_view text) {
  using Shape = Fenced::Shape;
  const size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return {.shape = Shape::kEmpty};
  const std::string_view rest = text.substr(eol + 1);
  const std::string_view trimmed = trim(rest);
  if (trimmed.empty()) return {.shape = Shape::kEmpty};
  std::optional<size_t> closing;
  for (size_t at = 0; at <= rest.size();) {
    const size_t end = std::min(rest.find('\n', at), rest.size());
    if (isClosingFence(rest.substr(at, end - at))) closing = at;
    at = end + 1;
  }
  if (closing) return {.shape = Shape::kCloses, .code = rest.substr(0, *closing)};
  if (trimmed.ends_with(kFence)) {
    const size_t last = static_cast<size_t>(trimmed.data() - rest.data()) + trimmed.size();
    return {.shape = Shape::kCloses, .code = rest.substr(0, last - kFence.size())};
  }
  return {.shape = Shape::kOpen};
}

// The code of a text that opens with a fence that closes (empty for an
// opener with nothing after it); none when it opens with none or never
// closes.
std::optional<std::string_view> openingFencedCode(std::string_view text) {
  if (!text.starts_with(kFence)) return std::nullopt;
  const Fenced f = fencedCode(text);
  if (f.shape == Fenced::Shape::kOpen) return std::nullopt;
  return f.code;
}

}  // namespace

bool OpensWithoutClosing(std::string_view answer) {
  const std::string_view text = trim(answer);
  return text.starts_with(kFence) && fencedCode(text).shape == Fenced::Shape::kOpen;
}

std::string StripListedOpener(std::string_view answer, std::span<const std::string_view>) {
  const std::string_view text = trim(answer);
  if (auto code = openingFencedCode(text)) return std::string(trim(*code));
  return std::string(text);
}

std::string StripTaggedFence(std::string_view answer, std::string_view) {
  const std::string_view text = trim(answer);
  if (auto code = openingFencedCode(text)) return std::string(trim(*code));
  return std::string(text);
}

std::string FirstFencedBlock(std::string_view answer) {
  std::vector<std::string_view> block;
  bool open = false, closed = false;
  for (std::string_view line : base::SplitLines(answer)) {
    if (isFenceLine(line)) {
      if (open) {
        closed = true;
        break;
      }
      open = true;
    } else if (open) {
      block.push_back(line);
    }
  }
  if (!closed || block.empty()) return std::string(answer);
  return joinLines(block);
}

std::optional<std::string> ClosedFencedBlock(std::string_view answer) {
  for (size_t at = 0; at < answer.size();) {
    const size_t end = std::min(answer.find('\n', at), answer.size());
    if (isFenceLine(answer.substr(at, end - at))) {
      const Fenced f = fencedCode(answer.substr(answer.find(kFence, at)));
      if (f.shape != Fenced::Shape::kCloses) return std::nullopt;
      return std::string(trim(f.code));
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::string ClosedBlockOrTaggedFence(std::string_view answer, std::string_view tag) {
  if (auto block = ClosedFencedBlock(answer)) return std::move(*block);
  return StripTaggedFence(answer, tag);
}

std::string FirstFencedBlockOrEmpty(std::string_view answer) {
  if (auto block = ClosedFencedBlock(answer); block && block->empty()) return "";
  return FirstFencedBlock(answer);
}

std::string ClosedBlockOrListedOpener(std::string_view answer, std::span<const std::string_view> openers) {
  if (auto block = ClosedFencedBlock(answer)) return std::move(*block);
  return StripListedOpener(answer, openers);
}

std::string ClosedBlockOrDroppedFences(std::string_view answer) {
  if (auto block = ClosedFencedBlock(answer)) return std::move(*block);
  return std::string(trim(DropFenceLines(answer)));
}

std::string DropFenceLines(std::string_view answer) {
  std::vector<std::string_view> kept;
  // Where the block that is still open began in kept, so that an opener
  // never closed stays and the answer shows itself cut off.
  std::optional<size_t> openAt;
  std::string_view opener;
  for (std::string_view line : base::SplitLines(answer)) {
    if (!isFenceLine(line)) {
      kept.push_back(line);
    } else if (openAt) {
      openAt.reset();
    } else {
      openAt = kept.size();
      opener = line;
    }
  }
  if (openAt && *openAt < kept.size()) kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(*openAt), opener);
  return joinLines(kept);
}

PathBlock PathHeadedBlock(std::string_view answer, std::string_view name) {
  constexpr std::string_view kMarker = "# path:";
  const std::string opener = std::string(kFence) + std::string(name);
  size_t start = answer.find(opener);
  if (start == std::string_view::npos) return {};
  start += opener.size();
  size_t end = answer.find(kFence, start);
  if (end == std::string_view::npos) return {};

  PathBlock block;
  std::vector<std::string_view> kept;
  for (std::string_view line : base::SplitLines(answer.substr(start, end - start))) {
    std::string_view trimmed = trim(line);
    if (block.path.empty() && trimmed.starts_with(kMarker)) {
      block.path = std::string(trim(trimmed.substr(kMarker.size())));
      continue;
    }
    if (line.empty() && kept.empty()) continue;
    kept.push_back(line);
  }
  block.content = std::string(trim(joinLines(kept)));
  return block;
}

std::string StripOpeners(std::string_view answer) {
  const std::string_view text = trim(answer);
  if (auto code = openingFencedCode(text)) return std::string(trim(*code));
  return std::string(text);
}

std::string StripOpenersShort(std::string_view answer) {
  const std::string_view text = trim(answer);
  if (auto code = openingFencedCode(text)) return std::string(*code);
  return std::string(text);
}

}  // namespace tarnvik::extract
