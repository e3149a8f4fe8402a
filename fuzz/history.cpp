// The execution history line decoder (~/.tarnvik/history.jsonl), against
// the JSON library's reading of the same line, and read in pieces.

#include <algorithm>

#include "fuzz/fuzz_support.hpp"
#include "internal/base/json.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/intelligence/history.hpp"

namespace {

using namespace tarnvik;
using base::json;
using intelligence::TaskExecution;

// The same rules as the decoder's own test: the line as the library's
// document, field by field.
std::optional<TaskExecution> decodeWithDocument(std::string_view line) {
  json v = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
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

bool same(const std::optional<TaskExecution>& a, const std::optional<TaskExecution>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->task == b->task && a->backend == b->backend && a->model == b->model && a->success == b->success &&
         a->error == b->error && a->latency_ms == b->latency_ms && a->features == b->features;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view line = fuzz::Bytes(data + 1, size - 1);
  const auto got = intelligence::DecodeExecution(line);
  size_t at = 0;
  const auto inPieces = intelligence::DecodeExecution(
      [&]() -> std::string_view {
        const std::string_view p = line.substr(std::min(at, line.size()), piece);
        at += piece;
        return p;
      },
      intelligence::DecodeFields::All);
  fuzz::Check(same(got, inPieces), "pieces read as the whole line");
  // Past the nesting bound the library's own copy of the features would
  // recurse without end; the decoder refuses such a line by itself.
  if (!base::CheckJSONDepth(line)) return 0;
  fuzz::Check(same(got, decodeWithDocument(line)), "decoder agrees with the JSON library");
  return 0;
}
