/*
 * Writes nlohmann JSON values in the layout the header describes, and parses outside text into
 * them with bounded nesting. write walks a value with an explicit stack of frames, handing strings
 * and keys to writeString and floats to writeFloat. The four Marshal functions only choose compact
 * output (indent 0) or indented output, for either json flavour. Every parser first runs
 * CheckJSONDepth over the raw text, so the library's recursive parse never sees deeper input.
 * Library exceptions then become Fail results, worded per entry point.
 */
#include "internal/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

#include <fmt/core.h>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"

namespace tarnvik::base {
namespace {

// Quotes s into out. ASCII controls, the quote, backslash, <, > and & are escaped. Well-formed
// multi-byte sequences are copied, except two that become escapes; any byte UTF8Length rejects is
// replaced.
void writeString(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = UTF8Length(s, i);
      // A reader of the file must be able to decode it: a byte outside a
      // well-formed sequence becomes the replacement character.
      if (n == 0) {
        out += "\\ufffd";
        continue;
      }
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s, i, n);
      }
      // Skip the rest of the sequence; the loop's ++i steps past its first byte.
      i += n - 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Go's float64 encoding: shortest digits, plain notation between 1e-6 and
// 1e21, exponent form outside with a minimal exponent ("1e-07" -> "1e-7").
void writeFloat(std::string& out, double d) {
  // NaN and infinities have no JSON form and are written as null; CheckEncodable is where they are
  // refused.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  double a = std::fabs(d);
  char buf[64];
  // Zero takes the fixed branch, so it prints 0 rather than in exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    char sign = s[e + 1];
    std::string digits = s.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    out += mant + "e" + (sign == '-' ? "-" : "+") + digits;
    return;
  }
  // With no precision given, to_chars writes the shortest digits that read back exactly, so 1.0
  // prints 1 and 0.5 prints 0.5.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Iterative, so a value built by other means than the bounded parser is
// still written whatever its depth.
template <typename J>
void write(std::string& out, const J& root, int indent) {
  // One open container and the iterator to its next child; the container closes when the iterator
  // reaches cend.
  struct Frame {
    const J* v;
    typename J::const_iterator it;
  };
  std::vector<Frame> stack;
  // Starts a new line indented indent spaces per open level; with indent 0 the output stays on one
  // line.
  auto newline = [&](size_t d) {
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent) * d, ' ');
  };
  // Writes a scalar or an empty container whole, or opens a container.
  auto begin = [&](const J& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::null: out += "null"; break;
      case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
      case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
      case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
      case nlohmann::json::value_t::number_float: writeFloat(out, v.template get<double>()); break;
      case nlohmann::json::value_t::string: writeString(out, v.template get_ref<const std::string&>()); break;
      case nlohmann::json::value_t::array:
      case nlohmann::json::value_t::object: {
        const bool array = v.is_array();
        if (v.empty()) {
          out += array ? "[]" : "{}";
          break;
        }
        out += array ? '[' : '{';
        stack.push_back(Frame{&v, v.cbegin()});
        break;
      }
      // Any other type, such as binary data, is written as null.
      default: out += "null"; break;
    }
  };
  begin(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const J& container = *f.v;
    // The closing bracket goes on a line at the parent's depth. With indent 2, the array in
    // {"a":[1,2]} closes as a newline, two spaces and ], and then the object closes as a newline
    // and }.
    if (f.it == container.cend()) {
      stack.pop_back();
      newline(stack.size());
      out += container.is_array() ? ']' : '}';
      continue;
    }
    // A comma precedes every child but the first.
    if (f.it != container.cbegin()) out += ',';
    newline(stack.size());
    // begin may grow the stack, which moves f: step past the item first.
    const auto item = f.it++;
    if (container.is_object()) {
      writeString(out, item.key());
      out += indent > 0 ? ": " : ":";
    }
    begin(*item);
  }
}

// Returns the first non-finite float found anywhere in root. It walks with an explicit list of
// pending values, so depth does not matter; when several floats are bad, the one reported depends
// on that walk order.
template <typename J>
Result<void> checkEncodable(const J& root) {
  std::vector<const J*> pending{&root};
  while (!pending.empty()) {
    const J& v = *pending.back();
    pending.pop_back();
    if (v.is_number_float()) {
      double d = v.template get<double>();
      if (!std::isfinite(d)) {
        return Fail(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
      }
    }
    // Iterating an object yields its values only, so keys are never checked; only floats can fail.
    if (v.is_structured()) {
      for (const auto& item : v) pending.push_back(&item);
    }
  }
  return Ok();
}

}  // namespace

Result<void> CheckEncodable(const ordered_json& v) { return checkEncodable(v); }
Result<void> CheckEncodable(const json& v) { return checkEncodable(v); }

std::string MarshalJSON(const ordered_json& v) {
  std::string out;
  write(out, v, 0);
  return out;
}
std::string MarshalJSON(const json& v) {
  std::string out;
  write(out, v, 0);
  return out;
}
std::string MarshalIndentJSON(const ordered_json& v, int indent) {
  std::string out;
  write(out, v, indent);
  return out;
}
std::string MarshalIndentJSON(const json& v, int indent) {
  std::string out;
  write(out, v, indent);
  return out;
}

// Counts openers outside strings in one pass and fails as soon as the count passes kMaxJSONDepth,
// for example at the 1001st of 1001 consecutive [ characters.
Result<void> CheckJSONDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash skips the next byte, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > kMaxJSONDepth) return Fail(fmt::format("json: nesting deeper than {} levels", kMaxJSONDepth));
        break;
      case ']':
      case '}':
        // Stray closers never drive the count below zero, so they cannot buy extra depth for later
        // openers.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return Ok();
}

Result<json> ParseJSON(std::string_view text) {
  // Depth is checked before the library parses, because the library recurses once per level.
  if (auto deep = CheckJSONDepth(text); !deep) return Fail(deep.error());
  try {
    return json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The library quotes the token it stopped in, which may be a whole
    // unterminated string of megabytes.
    return Fail(Excerpt(e.what()));
  }
}

Result<std::vector<json>> ParseJSONSequence(std::string_view text) {
  if (auto deep = CheckJSONDepth(text); !deep) return Fail(deep.error());
  std::vector<json> values;
  try {
    // The stream form reads one value and leaves the reader just after it.
    std::istringstream in{std::string(text)};
    // Skip white space first; eof then means every value has been read, so trailing blank lines
    // and an empty text add nothing.
    while (!(in >> std::ws).eof()) {
      json value;
      in >> value;
      values.push_back(std::move(value));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Excerpt(e.what()));
  }
  return values;
}

Result<json> ParseJSONWithComments(std::string_view text) {
  if (auto deep = CheckJSONDepth(text); !deep) return Fail(deep.error());
  try {
    return json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/true);
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte is the library's byte position of the failure.
    return Fail(Sprintf("syntax error at byte %d", static_cast<long long>(e.byte)));
  } catch (const nlohmann::json::exception& e) {
    // A number past the double range, say; the library's text names it
    // after a bracketed tag of its own.
    std::string_view what = e.what();
    // Only a message shaped "[tag] text" loses its tag; any other message is kept whole.
    if (const size_t tag = what.find("] "); what.starts_with('[') && tag != std::string_view::npos)
      what.remove_prefix(tag + 2);
    return Fail(std::string(what));
  }
}

Result<json> DecodeJSON(std::string_view text) {
  // The depth error keeps its text but is recoded as kInvalid, like the syntax errors below.
  if (auto deep = CheckJSONDepth(text); !deep) return Fail(deep.error().message(), ErrorCode::kInvalid);
  try {
    return json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts from 1 and points at the byte the parser stopped on;
    // past the end, the text ran out.
    if (e.byte == 0 || e.byte > text.size()) return Fail("unexpected end of JSON input", ErrorCode::kInvalid);
    const size_t at = e.byte - 1;
    const std::string_view before = text.substr(0, at);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t lineStart = before.rfind('\n');
    const size_t column = lineStart == std::string_view::npos ? at + 1 : at - lineStart;
    return Fail(Sprintf("invalid character %q at line %d, column %d", std::string(1, text[at]), line, column),
                ErrorCode::kInvalid);
  } catch (const nlohmann::json::exception& e) {
    // Other library errors keep the library's own text.
    return Fail(e.what(), ErrorCode::kInvalid);
  }
}

Result<ordered_json> ParseOrderedJSON(std::string_view text) {
  if (auto deep = CheckJSONDepth(text); !deep) return Fail(deep.error());
  try {
    // ordered_json keeps object members in the order the text gives them.
    return ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace tarnvik::base
