/*
 * Names JSON kinds in message words and reads optional typed members out of record objects. Each
 * ReadField looks up its key through member, which treats a non-object, a missing key and a null
 * value alike as absent. It then leaves out untouched, assigns it, or fails with a FieldTypeError
 * whose wording comes from JSONKind.
 */
#include "internal/base/jsonrecord.hpp"

namespace tarnvik::base {
namespace {

using nlohmann::json;

// Returns null in all three absent cases, so callers cannot tell them apart.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string_view JSONKind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // Any other type, such as binary, is named "binary data".
    default: return "binary data";
  }
}

Error TypeError(std::string_view want, const json& got) {
  return Error("expected " + std::string(want) + ", got " + std::string(JSONKind(got)), ErrorCode::kInvalid);
}

Error FieldTypeError(std::string_view field, std::string_view want, const json& got) {
  return Error(
      "field " + std::string(field) + ": expected " + std::string(want) + ", got " + std::string(JSONKind(got)),
      ErrorCode::kInvalid);
}

Result<void> ReadField(const json& obj, std::string_view key, std::string_view field, std::string& out) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(FieldTypeError(field, "string", *v));
  out = v->get<std::string>();
  return Ok();
}

Result<void> ReadField(const json& obj, std::string_view key, std::string_view field, int64_t& out) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  // Signed and unsigned integers pass; a float such as 1.5 or a parsed 2.0 fails and is named a
  // number.
  if (!v->is_number_integer()) return Fail(FieldTypeError(field, "integer", *v));
  out = v->get<int64_t>();
  return Ok();
}

Result<void> ReadField(const json& obj, std::string_view key, std::string_view field, double& out) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  // Any number passes, so an integer 3 reads as 3.0.
  if (!v->is_number()) return Fail(FieldTypeError(field, "number", *v));
  out = v->get<double>();
  return Ok();
}

Result<void> ReadField(const json& obj, std::string_view key, std::string_view field, bool& out) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  if (!v->is_boolean()) return Fail(FieldTypeError(field, "boolean", *v));
  out = v->get<bool>();
  return Ok();
}

Result<void> ReadField(const json& obj, std::string_view key, std::string_view field, std::vector<std::string>& out) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(FieldTypeError(field, "list of strings", *v));
  // Items go into a local list, so out changes only when every item is a string or null.
  std::vector<std::string> items;
  for (const json& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    // The error names the kind of the bad item, not of the list: [1] gives "got number".
    if (!item.is_string()) return Fail(FieldTypeError(field, "list of strings", item));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return Ok();
}

}  // namespace tarnvik::base
