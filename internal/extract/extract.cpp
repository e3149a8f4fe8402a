#include "internal/extract/extract.hpp"

#include <cstddef>
#include <vector>

#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"

namespace tarnvik::extract {
namespace {

constexpr std::string_view kFence = "```";

std::string_view trim(std::string_view s) { return base::TrimUnicodeSpace(s); }

void removePrefix(std::string_view& s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}

void removeSuffix(std::string_view& s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
}

std::string joinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool isFenceLine(std::string_view line) { return trim(line).starts_with(kFence); }

}  // namespace

bool OpensWithoutClosing(std::string_view answer) {
  const std::string_view text = trim(answer);
  if (!text.starts_with(kFence)) return false;
  const size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return false;
  const std::string_view rest = text.substr(eol + 1);
  if (trim(rest).empty() || rest.ends_with(kFence)) return false;
  for (std::string_view line : base::SplitLines(rest))
    if (isFenceLine(line)) return false;
  return true;
}

std::string StripListedOpener(std::string_view answer, std::span<const std::string_view> openers) {
  std::string_view text = trim(answer);
  if (OpensWithoutClosing(text)) return std::string(text);
  for (std::string_view opener : openers) {
    if (!text.starts_with(opener)) continue;
    text.remove_prefix(opener.size());
    removePrefix(text, "\n");
    removeSuffix(text, kFence);
    return std::string(trim(text));
  }
  return std::string(text);
}

std::string StripTaggedFence(std::string_view answer, std::string_view tag) {
  std::string_view text = trim(answer);
  const std::string opener = std::string(kFence) + std::string(tag);
  if (OpensWithoutClosing(text)) return std::string(text);
  if (text.starts_with(opener)) {
    removePrefix(text, opener + "\n");
    removeSuffix(text, kFence);
  } else if (text.starts_with(kFence)) {
    removePrefix(text, "```\n");
    removeSuffix(text, kFence);
  }
  return std::string(trim(text));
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
  std::vector<std::string_view> block;
  bool open = false;
  for (std::string_view line : base::SplitLines(answer)) {
    if (isFenceLine(line)) {
      if (open) return std::string(base::TrimUnicodeSpace(joinLines(block)));
      open = true;
    } else if (open) {
      block.push_back(line);
    }
  }
  return std::nullopt;
}

std::string ClosedBlockOrTaggedFence(std::string_view answer, std::string_view tag) {
  if (auto block = ClosedFencedBlock(answer)) return std::move(*block);
  return StripTaggedFence(answer, tag);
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
  std::string_view text = trim(answer);
  if (text.starts_with(kFence) && !OpensWithoutClosing(text)) {
    for (std::string_view prefix : {"```go\n", "```typescript\n", "```python\n", "```javascript\n", "```\n"}) {
      removePrefix(text, prefix);
    }
    removeSuffix(text, "\n```");
    removeSuffix(text, kFence);
  }
  return std::string(trim(text));
}

std::string StripOpenersShort(std::string_view answer) {
  std::string_view text = trim(answer);
  if (text.starts_with(kFence) && !OpensWithoutClosing(text)) {
    removePrefix(text, "```go\n");
    removePrefix(text, "```\n");
    removeSuffix(text, kFence);
  }
  return std::string(text);
}

}  // namespace tarnvik::extract
