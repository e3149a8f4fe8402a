// YAML as this package writes and reads it: block style with four-space
// indentation, map keys ascending, texts quoted only when YAML would read
// them as something else. Reading goes through yaml-cpp with the decoding
// rules of the files' first writers (a plain "yes" is a boolean, "~" is
// nothing, a word where a number belongs fails the whole file).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "internal/base/error.hpp"

namespace tarnvik::config {

// One value to write: a scalar already rendered, a map in insertion order,
// or a list of scalars.
class YamlValue {
 public:
  static YamlValue Text(std::string_view s);
  static YamlValue Int(int64_t v);
  static YamlValue Float(double v);
  static YamlValue Bool(bool v);
  static YamlValue Map();
  static YamlValue List();

  // For maps: appends an entry (callers add keys in the order they want).
  YamlValue& Add(std::string key, YamlValue value);
  // For lists: appends a scalar item.
  YamlValue& Push(YamlValue item);

  // The document text; an empty top-level map is "{}".
  std::string Emit() const;

 private:
  enum class Kind { kScalar, kMap, kList };
  void emitInto(std::string& out, int indent) const;
  Kind kind_ = Kind::kScalar;
  std::string scalar_;
  std::vector<std::pair<std::string, YamlValue>> entries_;
  std::vector<YamlValue> items_;
};

// A text as a YAML scalar: plain when it reads back as the same text, else
// double-quoted with escapes.
std::string YamlQuote(std::string_view s);

// Parses a document; syntax errors become an Error ("yaml: line N: ..."),
// a quoted text that is never closed among them.
Result<YAML::Node> ParseYaml(std::string_view text);

// What a node was expected to hold, as a decoding failure names it.
enum class YamlKind { kText, kInteger, kNumber, kBoolean, kMap, kList };

// Typed reads of one node. A value that cannot go into the type records the
// first such failure in err; decoding goes on so the caller checks once.
struct YamlDecoder {
  Error err;
  // Leaves the offending value out of the message (files holding secrets).
  bool hide_values = false;
  void Text(const YAML::Node& n, std::string& out);
  void Int(const YAML::Node& n, int64_t& out);
  void Float(const YAML::Node& n, double& out);
  void Bool(const YAML::Node& n, bool& out);
  // A map node (or nothing) whose entries are visited in file order; any
  // other node is a type error.
  bool Map(const YAML::Node& n);
  void TextMap(const YAML::Node& n, std::map<std::string, std::string>& out);
  void Fail(const YAML::Node& n, YamlKind wanted);
};

}  // namespace tarnvik::config
