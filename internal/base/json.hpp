// JSON as this program writes it: the layout of Go's encoding/json, so the
// record files read the same whatever wrote them. Record fields keep their
// declared order (use ordered_json); <, > and & inside strings are written as
// \u003c, \u003e and \u0026; whole floats print without a fraction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"

namespace tarnvik::base {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// Compact form, one line: {"a":1,"b":[1,2]}.
std::string MarshalJSON(const ordered_json& v);
std::string MarshalJSON(const json& v);

// Indented form (two spaces for record files), no trailing newline.
std::string MarshalIndentJSON(const ordered_json& v, int indent = 2);
std::string MarshalIndentJSON(const json& v, int indent = 2);

// Numbers JSON cannot hold (NaN, infinities) are refused, as the standard
// encoder refuses them: "json: unsupported value: NaN". MarshalJSON itself
// writes them as null.
Result<void> CheckEncodable(const ordered_json& v);
Result<void> CheckEncodable(const json& v);

// The deepest nesting of arrays and objects the program takes from outside
// (a model reply, a tool's output, a record file). Real documents stay within
// a few dozen levels; past the bound the library's own copy, comparison and
// conversion, which recurse once per level, would run out of stack.
inline constexpr int kMaxJSONDepth = 1000;

// Refuses text whose arrays and objects nest deeper than kMaxJSONDepth:
// "json: nesting deeper than 1000 levels". Brackets inside strings do not
// count; the text need not be valid JSON.
Result<void> CheckJSONDepth(std::string_view text);

// Parses JSON text; a syntax error, or nesting past kMaxJSONDepth, becomes an
// Error value.
Result<json> ParseJSON(std::string_view text);
Result<ordered_json> ParseOrderedJSON(std::string_view text);
// As ParseJSON, for a text of JSON values one after another with only white
// space between them, as tools that stream a report write it; an empty
// text holds no value.
Result<std::vector<json>> ParseJSONSequence(std::string_view text);
// As ParseJSON, with comments allowed (tsconfig.json and friends carry
// them); a syntax error reads "syntax error at byte N".
Result<json> ParseJSONWithComments(std::string_view text);

// As ParseJSON, for the files and inputs a user can mend, with the syntax
// error in this program's words (code kInvalid): "unexpected end of JSON
// input" for a text that is empty or cut short, else "invalid character
// \"x\" at line L, column C"; nesting past kMaxJSONDepth is refused as
// ParseJSON refuses it. Callers name the file or input.
Result<json> DecodeJSON(std::string_view text);

}  // namespace tarnvik::base
