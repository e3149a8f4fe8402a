/*
 * Reads and stores backend API keys. GetAPIKey tries the environment variable first, then reads
 * the keys file under a size limit and decodes it into a map from name to key; any failure along
 * the way gives "". saveAPIKeyToKeysFile rewrites the file through files::Update. It decodes the
 * existing map, replaces one entry and emits the whole map again, with the secret file mode.
 * UpdateAPIKey checks the backend against the loaded setup before it asks for a key.
 */
#include "internal/config/keys.hpp"

#include <cstdlib>
#include <iostream>
#include <map>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/prompt.hpp"
#include "internal/config/setup.hpp"
#include "internal/config/yamlio.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::config {
namespace {

constexpr std::string_view kKeysFile = "keys.yaml";

Result<std::map<std::string, std::string>> decodeKeys(std::string_view text) {
  auto doc = ParseYaml(text);
  if (!doc) return Fail(doc.error());
  std::map<std::string, std::string> keys;
  YamlDecoder d;
  d.hide_values = true;
  try {
    d.TextMap(*doc, keys);
  } catch (const YAML::Exception& e) {
    return Fail(Sprintf("yaml: %s", e.what()), ErrorCode::kInvalid);
  }
  if (d.err) return Fail(d.err);
  return keys;
}

}  // namespace

std::string GetAPIKey(std::string_view backend) {
  // Only the variable name is upper-cased ("my-llm" looks up MY-LLM_API_KEY). The keys file is
  // searched under the name exactly as given.
  const std::string var = base::ToUpper(backend) + "_API_KEY";
  if (const char* v = std::getenv(var.c_str()); v && *v) return v;
  auto path = files::RequireUserPath(kKeysFile);
  // A missing user path, an unreadable or too-large file, and undecodable text each give ""
  // instead of an error.
  if (!path) return "";
  auto data = files::ReadRegularFile(*path, files::kStateFileLimit);
  if (!data) return "";
  auto keys = decodeKeys(*data);
  if (!keys) return "";
  auto it = keys->find(std::string(backend));
  return it == keys->end() ? "" : it->second;
}

Result<void> saveAPIKeyToKeysFile(std::string_view backend, std::string_view key) {
  auto keysPath = files::RequireUserPath(kKeysFile);
  if (!keysPath) return Fail(keysPath.error());
  const std::string& path = *keysPath;
  return files::Update(
      path,
      [&](Result<std::string> data) -> Result<std::string> {
        std::map<std::string, std::string> keys;
        // Only kNotFound starts a fresh map. Any other read error, or text that does not decode,
        // aborts the update, so the existing file is not overwritten.
        if (data) {
          auto decoded = decodeKeys(*data);
          if (!decoded) return Failf("failed to parse %s: %w", path, decoded.error());
          keys = std::move(*decoded);
        } else if (!data.error().Is(ErrorCode::kNotFound)) {
          return Fail(data.error());
        }
        keys[std::string(backend)] = std::string(key);
        YamlValue doc = YamlValue::Map();
        // std::map iterates in name order, so the file is rewritten sorted by name, whatever order
        // it had before.
        for (const auto& [name, value] : keys) doc.Add(name, YamlValue::Text(value));
        return doc.Emit();
      },
      files::kSecretMode);
}

Result<void> UpdateAPIKey(std::string_view backend, std::istream& in, std::ostream& err) {
  auto loaded = LoadSetup();
  if (loaded.error) return Failf("could not load setup: %w", loaded.error);
  if (!loaded.setup.backend.contains(std::string(backend))) {
    std::vector<std::string> names;
    for (const auto& [name, b] : loaded.setup.backend) names.push_back(name);
    // The names come from the map, so the Available list is sorted.
    return Failf("backend %q not found in setup. Available: %v", backend, names);
  }
  // A failed read becomes "", and so does a blank line, as the test shows. Both are then refused
  // as empty.
  std::string key = ReadSecretAnswer(in, err, Sprintf("Enter API key for %s: ", backend)).value_or("");
  if (key.empty()) return Fail("API key cannot be empty", ErrorCode::kInvalid);
  if (auto r = saveAPIKeyToKeysFile(backend, key); !r) return Failf("failed to save API key: %w", r.error());
  err << "\n✓ API key saved to ~/.tarnvik/keys.yaml\n"
      << "  (with 0600 permissions for security)\n";
  return Ok();
}

Result<void> UpdateAPIKey(std::string_view backend) { return UpdateAPIKey(backend, std::cin, std::cerr); }

}  // namespace tarnvik::config
