// Files built into the executable at build time (see tarnvik_embed in cmake/).
#pragma once

#include <span>
#include <string_view>

namespace tarnvik::base {

struct EmbeddedFile {
  std::string_view name;  // path relative to the embedded directory
  std::string_view data;
};

// The file of that name in the table, or nullptr.
inline const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const auto& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace tarnvik::base
