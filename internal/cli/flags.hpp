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

// A flag's name and help text are views of string literals (or of a text
// its command keeps, Command::Keep), as a command's own texts are: start-up
// registers every command's flags.
struct Flag {
  std::string_view name;
  char shorthand = 0;  // 0: no short form
  FlagType type = FlagType::kString;
  std::string_view usage;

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
  Flag& String(std::string_view name, std::string_view def, std::string_view usage);
  Flag& StringP(std::string_view name, char shorthand, std::string_view def, std::string_view usage);
  Flag& Int(std::string_view name, int64_t def, std::string_view usage);
  Flag& IntP(std::string_view name, char shorthand, int64_t def, std::string_view usage);
  Flag& Float(std::string_view name, double def, std::string_view usage);
  Flag& FloatP(std::string_view name, char shorthand, double def, std::string_view usage);
  Flag& Bool(std::string_view name, bool def, std::string_view usage);
  Flag& BoolP(std::string_view name, char shorthand, bool def, std::string_view usage);
  Flag& StringSlice(std::string_view name, std::vector<std::string> def, std::string_view usage);
  Flag& StringSliceP(std::string_view name, char shorthand, std::vector<std::string> def, std::string_view usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(char shorthand) const;
  bool Empty() const { return flags_.empty(); }
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  Flag& add(std::string_view name, char shorthand, FlagType type, std::string_view usage);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The help lines of a list of flags, sorted by name, usage texts aligned.
std::string FlagUsages(std::vector<const Flag*> flags);

}  // namespace tarnvik::cli
