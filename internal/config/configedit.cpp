/*
 * Reads and edits setup settings through dotted keys such as "defaults.backend" or
 * "backend.<name>.base_url", and creates or removes named backends. getNestedValue and
 * setNestedValue split the key and map its parts onto Setup fields through small lookup helpers.
 * setNestedValue checks each value against its field's rules and parses numbers with the prefix
 * parsers, which take a leading number and ignore what follows. GetConfig and ListBackends read
 * through LoadSetup, while SetConfig, CreateBackend and DeleteBackend make their changes inside
 * updateSetupConfig callbacks.
 */
#include "internal/config/configedit.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/base/address.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/setup_internal.hpp"

namespace tarnvik::config {
namespace {

// Splits on every dot and keeps empty parts: "" gives [""] and "backend." gives ["backend", ""].
// The result therefore always has a first element, which callers read as parts[0].
std::vector<std::string> splitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::vector<std::string> backendNames(const Setup& setup) {
  std::vector<std::string> names;
  for (const auto& [name, b] : setup.backend) names.push_back(name);
  return names;
}

// Returns a pointer into the given config, so callers can read or assign the field. An unlisted
// name gives nullptr, which callers report as an unknown field.
std::string* backendField(BackendConfig& b, std::string_view field) {
  if (field == "type") return &b.type;
  if (field == "base_url") return &b.base_url;
  if (field == "default_model") return &b.default_model;
  return nullptr;
}

std::string* defaultsText(Defaults& d, std::string_view field) {
  if (field == "mode") return &d.mode;
  if (field == "backend") return &d.backend;
  if (field == "profile") return &d.profile;
  if (field == "model") return &d.model;
  if (field == "lang") return &d.lang;
  if (field == "system_prompt_file") return &d.system_prompt_file;
  return nullptr;
}

double* defaultsFloat(Defaults& d, std::string_view field) {
  if (field == "monthly_budget") return &d.monthly_budget;
  if (field == "max_cost_per_task") return &d.max_cost_per_task;
  if (field == "ml_intent_threshold") return &d.ml_intent_threshold;
  if (field == "ml_complex_threshold") return &d.ml_complex_threshold;
  return nullptr;
}

// Any character other than a digit or an ASCII letter maps to 99, which is above every base used,
// so the digit loop in parseIntPrefix stops there.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

Error notANumber() { return Error("not a number", ErrorCode::kInvalid); }

}  // namespace

std::string FormatConfigValue(const ConfigValue& value) {
  return std::visit([](const auto& v) { return Sprintf("%v", v); }, value);
}

// Example: "  -1.5e3kg" skips the spaces, takes "-1.5e3" and returns -1500, and the rest is
// ignored. "." or "+" alone has no digits and fails.
Result<double> parseFloatPrefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && base::IsSpace(text[i])) ++i;
  const size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && base::IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && base::IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return Fail(notANumber());
  // An exponent counts only when digits follow it: "5e" is 5 and a stray "e".
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && base::IsDigit(text[j])) {
      while (j < text.size() && base::IsDigit(text[j])) ++j;
      i = j;
    }
  }
  const std::string token(text.substr(start, i - start));
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(token.c_str(), &end);
  // Overflow gives an infinity, which no setting can hold.
  if (end != token.c_str() + token.size() || !std::isfinite(v)) return Fail(notANumber());
  return v;
}

// Parsing stops at the first character that is not a digit of the base, so "12px" gives 12 and
// "0x1F!" gives 31.
Result<int64_t> parseIntPrefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && base::IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  bool have_digit = false;  // the leading 0 of an octal literal is a digit
  if (i < text.size() && text[i] == '0') {
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (next == 'x' || next == 'X') base = 16, i += 2;
    else if (next == 'o' || next == 'O') base = 8, i += 2;
    else if (next == 'b' || next == 'B') base = 2, i += 2;
    else base = 8, have_digit = true, ++i;
  }
  // Underscores may stand between digits, and after a base prefix.
  bool after_prefix = base != 10 && !have_digit;
  bool last_underscore = false;
  uint64_t magnitude = 0;
  // A negative number may reach 2^63, so that the int64 minimum can be read. Any other number is
  // capped at the int64 maximum.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      // "1_000" and "0x_ff" pass. "_1" and "1__0" fail here, and "10_" fails after the loop.
      if (last_underscore || (!have_digit && !after_prefix)) return Fail(notANumber());
      last_underscore = true;
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) break;
    // Tests magnitude*base+d against limit before computing it, so the uint64 arithmetic never
    // wraps. "9223372036854775808" fails, while the same digits with a leading "-" pass.
    if (magnitude > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return Fail(Error("integer overflow", ErrorCode::kInvalid));
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    have_digit = true;
    last_underscore = false;
  }
  if (!have_digit || last_underscore) return Fail(notANumber());
  if (negative)
    return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// The backend and defaults are read from copies because the field helpers take non-const
// references. "backend" alone lists the backend names.
Result<ConfigValue> getNestedValue(const Setup& setup, std::string_view key) {
  const std::vector<std::string> parts = splitKey(key);
  if (parts[0] == "backend") {
    if (parts.size() == 1) return ConfigValue(backendNames(setup));
    if (parts.size() == 2) return Fail("backend key requires: backend.<name>.<field>", ErrorCode::kInvalid);
    auto it = setup.backend.find(parts[1]);
    if (it == setup.backend.end()) return Failf("backend %s not found", parts[1]);
    BackendConfig b = it->second;
    const std::string* field = backendField(b, parts[2]);
    if (!field) return Failf("unknown backend field: %s", parts[2]);
    return ConfigValue(*field);
  }
  if (parts[0] == "defaults") {
    if (parts.size() == 1) return Fail("defaults key requires subfield (e.g., defaults.backend)", ErrorCode::kInvalid);
    Defaults d = setup.defaults;
    const std::string& field = parts[1];
    if (const std::string* text = defaultsText(d, field)) return ConfigValue(*text);
    if (const double* number = defaultsFloat(d, field)) return ConfigValue(*number);
    if (field == "budget_mode") return ConfigValue(d.budget_mode);
    if (field == "graph_max_files") return ConfigValue(d.graph_max_files);
    return Failf("unknown defaults field: %s", field);
  }
  return Failf("unknown config section: %s", parts[0]);
}

Result<void> setNestedValue(Setup& setup, std::string_view key, std::string_view value) {
  const std::vector<std::string> parts = splitKey(key);
  if (parts[0] == "backend") {
    if (parts.size() < 3) return Fail("backend key requires: backend.<name>.<field>", ErrorCode::kInvalid);
    auto it = setup.backend.find(parts[1]);
    if (it == setup.backend.end()) {
      return Failf("backend %s not found. Use 'tarnvik backend create %s' first", parts[1], parts[1]);
    }
    std::string* field = backendField(it->second, parts[2]);
    if (!field) return Failf("unknown backend field: %s", parts[2]);
    // Only base_url is checked, by CheckHTTPScheme, before it is stored. The other backend fields
    // take the value as given.
    if (parts[2] == "base_url")
      if (Error bad = base::CheckHTTPScheme(value, "base_url")) return Fail(bad);
    *field = std::string(value);
    return Ok();
  }
  if (parts[0] != "defaults") return Failf("unknown config section: %s", parts[0]);
  if (parts.size() == 1) return Fail("defaults key requires subfield (e.g., defaults.backend)", ErrorCode::kInvalid);

  Defaults& d = setup.defaults;
  const std::string& field = parts[1];
  // These four take any text. defaultsText resolves each of them, so the dereference has a target.
  if (field == "lang" || field == "model" || field == "profile" || field == "system_prompt_file") {
    *defaultsText(d, field) = std::string(value);
  } else if (field == "mode") {
    if (value != "cloud" && value != "local") return Fail("mode must be 'cloud' or 'local'", ErrorCode::kInvalid);
    d.mode = std::string(value);
  } else if (field == "backend") {
    // The default must name a configured backend, and DeleteBackend refuses to remove it.
    if (!setup.backend.contains(std::string(value))) return Failf("backend %s does not exist", value);
    d.backend = std::string(value);
  } else if (field == "budget_mode") {
    if (value == "1" || value == "true" || value == "yes") d.budget_mode = true;
    else if (value == "0" || value == "false" || value == "no") d.budget_mode = false;
    else return Failf("invalid boolean value for budget_mode: %s", value);
  } else if (double* target = defaultsFloat(d, field)) {
    auto number = parseFloatPrefix(value);
    if (!number) return Failf("invalid float value for %s: %s", field, value);
    // Only the two budget fields must be non-negative, while the ml thresholds take any finite
    // number. Because the prefix is parsed, "5x" stores 5.
    const bool budget = field == "monthly_budget" || field == "max_cost_per_task";
    if (budget && *number < 0) return Failf("%s must be non-negative", field);
    *target = *number;
  } else if (field == "graph_max_files") {
    auto number = parseIntPrefix(value);
    if (!number) return Failf("invalid int value for graph_max_files: %s", value);
    // The range is checked after parsing, so "21" and "0" parse but are refused.
    if (*number < 1 || *number > 20) return Fail("graph_max_files must be between 1 and 20", ErrorCode::kInvalid);
    d.graph_max_files = *number;
  } else {
    return Failf("unknown defaults field: %s", field);
  }
  return Ok();
}

Result<std::string> GetConfig(std::string_view key) {
  auto loaded = LoadSetup();
  // A setup that cannot be loaded is reported here instead of being read as empty.
  if (loaded.error) return Fail(loaded.error);
  auto value = getNestedValue(loaded.setup, key);
  if (!value) return Fail(value.error());
  return FormatConfigValue(*value);
}

Result<void> SetConfig(std::string_view key, std::string_view value) {
  return updateSetupConfig([&](Setup& setup) { return setNestedValue(setup, key, value); });
}

Result<std::vector<std::string>> ListBackends() {
  auto loaded = LoadSetup();
  if (loaded.error) return Fail(loaded.error);
  return backendNames(loaded.setup);
}

Result<void> CreateBackend(std::string_view name, std::string_view type, std::string_view base_url) {
  // The URL is checked before the setup is touched. The new backend's default_model is left empty.
  if (Error bad = base::CheckHTTPScheme(base_url, "base_url")) return Fail(bad);
  return updateSetupConfig([&](Setup& setup) -> Result<void> {
    const std::string key(name);
    // An existing name is refused with kExists instead of being overwritten.
    if (setup.backend.contains(key)) return Fail(Sprintf("backend %s already exists", name), ErrorCode::kExists);
    BackendConfig b;
    b.type = std::string(type);
    b.base_url = std::string(base_url);
    setup.backend.emplace(key, std::move(b));
    return Ok();
  });
}

Result<void> DeleteBackend(std::string_view name) {
  return updateSetupConfig([&](Setup& setup) -> Result<void> {
    auto it = setup.backend.find(std::string(name));
    if (it == setup.backend.end()) return Failf("backend %s does not exist", name);
    // The backend named by defaults.backend is refused, so this call does not leave that setting
    // naming a removed backend.
    if (setup.defaults.backend == name) return Failf("cannot delete backend %s: it is set as default", name);
    setup.backend.erase(it);
    return Ok();
  });
}

}  // namespace tarnvik::config
