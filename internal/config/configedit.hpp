// Single settings of setup.yaml by dotted key ("defaults.backend",
// "backend.groq.default_model"), and the backend table as a whole. Each
// operation loads the file afresh, checks the request and writes the whole
// file back; a refused request writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/config/setup.hpp"

namespace tarnvik::config {

// The value under a dotted key: a text, a boolean, a number, a whole number
// or (for the key "backend") the list of backend names.
using ConfigValue = std::variant<std::string, bool, double, int64_t, std::vector<std::string>>;

// The value in its printed form: "true", "12.5", "1e+06", "[groq ollama]".
std::string FormatConfigValue(const ConfigValue& value);

Result<std::string> GetConfig(std::string_view key);
Result<void> SetConfig(std::string_view key, std::string_view value);

// The two halves of GetConfig and SetConfig, on a loaded record.
Result<ConfigValue> getNestedValue(const Setup& setup, std::string_view key);
Result<void> setNestedValue(Setup& setup, std::string_view key, std::string_view value);

// Number values as setNestedValue reads them: from the start of the text
// after leading blanks, anything after the number ignored. Only finite
// floats are numbers ("nan" and "inf" are not). Integers are read like
// source-code literals (0x, 0o, 0b, a leading 0 for octal, underscores
// between digits).
Result<double> parseFloatPrefix(std::string_view text);
Result<int64_t> parseIntPrefix(std::string_view text);

// Backend names in the order of the table.
Result<std::vector<std::string>> ListBackends();
Result<void> CreateBackend(std::string_view name, std::string_view type, std::string_view base_url);
Result<void> DeleteBackend(std::string_view name);

}  // namespace tarnvik::config
