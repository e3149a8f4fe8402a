// Decoding the fields of JSON records (catalog, usage, feedback, model
// replies): one wording for a value of the wrong kind, "field X: expected T,
// got U", and readers for the optional fields most records hold. A loader
// that knows its file wraps the error with the file's path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"

namespace tarnvik::base {

// The kind of a JSON value as a message names it: "null", "boolean",
// "number", "string", "array" or "object".
std::string_view JSONKind(const nlohmann::json& v);

// "expected <want>, got <kind of got>", code kInvalid: a whole document or
// value of the wrong kind.
Error TypeError(std::string_view want, const nlohmann::json& got);

// "field <field>: expected <want>, got <kind of got>", code kInvalid.
Error FieldTypeError(std::string_view field, std::string_view want, const nlohmann::json& got);

// Readers of one optional member of an object: a missing or null member
// leaves out unchanged; a member of another kind is a FieldTypeError naming
// field (the member's path in the record, "models.name"). An integer field
// takes whole numbers only; a number field takes any number.
Result<void> ReadField(const nlohmann::json& obj, std::string_view key, std::string_view field, std::string& out);
Result<void> ReadField(const nlohmann::json& obj, std::string_view key, std::string_view field, int64_t& out);
Result<void> ReadField(const nlohmann::json& obj, std::string_view key, std::string_view field, double& out);
Result<void> ReadField(const nlohmann::json& obj, std::string_view key, std::string_view field, bool& out);
// A list of texts; null items become empty texts.
Result<void> ReadField(const nlohmann::json& obj, std::string_view key, std::string_view field,
                       std::vector<std::string>& out);

}  // namespace tarnvik::base
