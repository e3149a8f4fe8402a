// The project context layer's configuration, .tarnvik/config.yml, in the
// YAML of this package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::config {

// The content of .tarnvik/config.yml. A key missing from the file reads as
// false or empty.
struct ContextConfig {
  struct Paths {
    std::string shared, next, roadmap;
  } context;
  std::vector<std::string> auto_load;
  struct Warp {
    bool enabled = false;
    std::string rule_path;
  };
  struct Cursor {
    bool enabled = false;
    std::string doc_path;
  };
  struct Integrations {
    Warp warp;
    Cursor cursor;
  } integrations;
};

// What `context init` writes.
ContextConfig DefaultContextConfig();
std::string EncodeContextConfig(const ContextConfig& config);
Result<ContextConfig> DecodeContextConfig(std::string_view text);

}  // namespace tarnvik::config
