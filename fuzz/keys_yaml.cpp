// The keys file (~/.tarnvik/keys.yaml) under a scratch home: the input is a
// keys file; once a key is stored next to its entries, every entry reads
// back as it was. Then the entries, written by the YAML writer alone, read
// back as the same map.

#include <stdlib.h>

#include <fstream>
#include <map>
#include <optional>

#include "internal/base/strings.hpp"
#include "internal/config/keys.hpp"
#include "internal/config/yamlio.hpp"

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace tarnvik;

// The keys file as the key store reads it.
std::optional<std::map<std::string, std::string>> decodeKeys(std::string_view text) {
  auto doc = config::ParseYaml(text);
  if (!doc) return std::nullopt;
  std::map<std::string, std::string> keys;
  config::YamlDecoder d;
  try {
    d.TextMap(*doc, keys);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  if (d.err) return std::nullopt;
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string home = [] {
    const std::string h = fuzz::ScratchDir() + "/home";
    std::filesystem::create_directories(h + "/.tarnvik");
    ::setenv("HOME", h.c_str(), 1);
    return h;
  }();
  const std::string_view text = fuzz::Bytes(data, size);
  const auto before = decodeKeys(text);
  if (!before) return 0;
  // Names whose variable is set answer from the environment instead.
  for (const auto& [name, key] : *before)
    if (std::getenv((base::ToUpper(name) + "_API_KEY").c_str()) != nullptr) return 0;
  std::ofstream(home + "/.tarnvik/keys.yaml", std::ios::binary | std::ios::trunc) << text;
  auto saved = config::saveAPIKeyToKeysFile("fuzzbackend", "fuzz-key");
  if (!saved) fuzz::Broken("storing next to a readable file failed: " + saved.error().message());
  for (const auto& [name, key] : *before)
    if (name != "fuzzbackend") fuzz::Check(config::GetAPIKey(name) == key, "stored entry reads back: " + name);
  fuzz::Check(config::GetAPIKey("fuzzbackend") == "fuzz-key", "new entry reads back");

  config::YamlValue doc = config::YamlValue::Map();
  for (const auto& [name, key] : *before) doc.Add(name, config::YamlValue::Text(key));
  const std::string written = doc.Emit();
  const auto after = decodeKeys(written);
  fuzz::Check(after.has_value() && *after == *before, "keys round trip:\n" + written);
  return 0;
}
