// Test scaffolding for the history decoder: the same line read through the
// JSON library's document, which the single-pass decoder must agree with on
// every input (its unit test and its fuzz target both hold it to that).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/intelligence/history.hpp"

namespace tarnvik::intelligence::testutil {

// A history line read through the JSON library's document, field by field:
// what the single-pass decoder must match on every input.
inline std::optional<TaskExecution> decodeWithDocument(std::string_view line) {
  base::json v = base::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  TaskExecution e;
  if (v.is_null()) return e;
  if (!v.is_object()) return std::nullopt;
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) continue;
    std::string* text = nullptr;
    if (key == "task") text = &e.task;
    else if (key == "backend") text = &e.backend;
    else if (key == "model") text = &e.model;
    else if (key == "error") text = &e.error;
    if (text) {
      if (!value.is_string()) return std::nullopt;
      *text = value.get<std::string>();
    } else if (key == "success") {
      if (!value.is_boolean()) return std::nullopt;
      e.success = value.get<bool>();
    } else if (key == "latency_ms") {
      if (!value.is_number_integer()) return std::nullopt;
      e.latency_ms = value.get<int64_t>();
    } else if (key == "features") {
      if (!value.is_object()) return std::nullopt;
      e.features = value;
    } else if (key == "timestamp") {
      if (!value.is_string()) return std::nullopt;
      std::string t = value.get<std::string>();
      if (t.size() >= 4 && std::all_of(t.begin(), t.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
        int year = std::stoi(t.substr(0, 4));
        if (year < 1678 || year > 2261) t.replace(0, 4, "2000");
      }
      if (!base::ParseRFC3339(t)) return std::nullopt;
    }
  }
  return e;
}

inline bool same(const std::optional<TaskExecution>& a, const std::optional<TaskExecution>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->task == b->task && a->backend == b->backend && a->model == b->model && a->success == b->success &&
         a->error == b->error && a->latency_ms == b->latency_ms && a->features == b->features;
}

}  // namespace tarnvik::intelligence::testutil
