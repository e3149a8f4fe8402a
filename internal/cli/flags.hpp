// Typed command-line flags: text, whole number, decimal number, boolean and
// list of texts, each with a long name, an optional one-letter short form, a
// default and a help text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::cli {

enum class FlagType { kString, kInt, kFloat, kBool, kStringSlice };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: no short form
  FlagType type = FlagType::kString;
  std::string usage;

  std::string string_value;
  int64_t int_value = 0;
  double float_value = 0;
  bool bool_value = false;
  std::vector<std::string> slice_value;

  std::string default_text;  // the default as help prints it
  bool changed = false;      // set on the command line

  // Parses one value given on the command line. A list flag replaces its
  // default on the first value and appends after that; commas split values.
  Result<void> Set(std::string_view value);
  // "-n, --num" or "--num", as error messages name the flag.
  std::string Display() const;
  // The word help prints after the name ("string", "int", ...), "" for booleans.
  std::string_view TypeName() const;
  bool IsZeroDefault() const;
};

// The flags of one command, in registration order. Flags live as long as the
// set; pointers to them stay valid.
class FlagSet {
 public:
  Flag& String(std::string name, std::string def, std::string usage);
  Flag& StringP(std::string name, char shorthand, std::string def, std::string usage);
  Flag& Int(std::string name, int64_t def, std::string usage);
  Flag& IntP(std::string name, char shorthand, int64_t def, std::string usage);
  Flag& Float(std::string name, double def, std::string usage);
  Flag& FloatP(std::string name, char shorthand, double def, std::string usage);
  Flag& Bool(std::string name, bool def, std::string usage);
  Flag& BoolP(std::string name, char shorthand, bool def, std::string usage);
  Flag& StringSlice(std::string name, std::vector<std::string> def, std::string usage);
  Flag& StringSliceP(std::string name, char shorthand, std::vector<std::string> def, std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(char shorthand) const;
  bool Empty() const { return flags_.empty(); }
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  Flag& add(std::string name, char shorthand, FlagType type, std::string usage);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The help lines of a list of flags, sorted by name, usage texts aligned.
std::string FlagUsages(std::vector<const Flag*> flags);

}  // namespace tarnvik::cli
