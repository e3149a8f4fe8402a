/*
 * Turns command-line text into typed flag values and renders flags for help. A FlagSet owns its
 * flags through unique_ptr in registration order. Each typed registration method goes through add,
 * then stores the default both as the starting value and as default_text, the form help prints.
 * Set parses one value into the field for the flag's type and marks the flag changed only on
 * success. FlagUsages sorts a copy of the flags by name and pads every head to the widest one.
 */
#include "internal/cli/flags.hpp"

#include <algorithm>
#include <charconv>

#include "internal/base/format.hpp"

namespace tarnvik::cli {
namespace {

// A leading "+" is dropped first because from_chars takes "-" but not "+". The whole text must be
// consumed: "12x" stops at "x" and fails, as do "" and a bare "+". "9223372036854775808" overflows
// int64_t and reports "value out of range".
Result<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    if (ec == std::errc::result_out_of_range) return Fail("value out of range");
    return Fail("not a whole number");
  }
  return v;
}

// Same rules as parseInt, except that every failure, overflow included, reports "not a number".
// from_chars' general format also takes exponents, so "1.5e3" gives 1500.
Result<double> parseFloat(std::string_view s) {
  double v = 0;
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail("not a number");
  }
  return v;
}

Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return Fail("not a boolean");
}

// Empty text gives no items. Otherwise n commas give n+1 items, empty ones kept: "a,,b" gives
// {"a", "", "b"} and "a," gives {"a", ""}.
std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Items are joined unquoted, so {"a", "b"} prints as [a,b] and an empty list as "[]", the text
// IsZeroDefault looks for.
std::string sliceText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

// On a parse error err is set before any field is written, so the old value and changed stay as
// they were. A list flag clears its default only while changed is false: default [x] with "--tags
// a,b --tags c" ends as [a,b,c].
Result<void> Flag::Set(std::string_view value) {
  Error err;
  switch (type) {
    case FlagType::kString: string_value = std::string(value); break;
    case FlagType::kInt:
      if (auto v = parseInt(value)) int_value = *v;
      else err = v.error();
      break;
    case FlagType::kFloat:
      if (auto v = parseFloat(value)) float_value = *v;
      else err = v.error();
      break;
    case FlagType::kBool:
      if (auto v = parseBool(value)) bool_value = *v;
      else err = v.error();
      break;
    case FlagType::kStringSlice: {
      auto items = splitCommas(value);
      if (!changed) slice_value.clear();
      slice_value.insert(slice_value.end(), items.begin(), items.end());
      break;
    }
  }
  // The message quotes the raw value and names the flag in its Display form, followed by the parse
  // error.
  if (err) return Failf("invalid argument %q for %q flag: %v", value, Display(), err);
  changed = true;
  return Ok();
}

std::string Flag::Display() const {
  if (shorthand) return Sprintf("-%s, --%s", std::string(1, shorthand), name);
  return "--" + std::string(name);
}

// Booleans take no value word, so help shows a bare "--verbose".
std::string_view Flag::TypeName() const {
  switch (type) {
    case FlagType::kString: return "string";
    case FlagType::kInt: return "int";
    case FlagType::kFloat: return "float";
    case FlagType::kBool: return "";
    case FlagType::kStringSlice: return "strings";
  }
  return "";
}

// Compares default_text, not the value, and decides whether FlagUsages appends "(default ...)".
bool Flag::IsZeroDefault() const {
  switch (type) {
    case FlagType::kString: return default_text.empty();
    case FlagType::kInt:
    case FlagType::kFloat: return default_text == "0";
    case FlagType::kBool: return default_text == "false";
    case FlagType::kStringSlice: return default_text == "[]";
  }
  return true;
}

// Flags are held by unique_ptr, so the returned reference survives the vector growing. Names are
// not checked against earlier flags; lookups return the first registered.
Flag& FlagSet::add(std::string_view name, char shorthand, FlagType type, std::string_view usage) {
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->shorthand = shorthand;
  flag->type = type;
  flag->usage = usage;
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag& FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  return StringP(name, 0, def, usage);
}
Flag& FlagSet::StringP(std::string_view name, char shorthand, std::string_view def, std::string_view usage) {
  Flag& f = add(name, shorthand, FlagType::kString, usage);
  f.default_text = def;
  f.string_value = def;
  return f;
}
Flag& FlagSet::Int(std::string_view name, int64_t def, std::string_view usage) { return IntP(name, 0, def, usage); }
Flag& FlagSet::IntP(std::string_view name, char shorthand, int64_t def, std::string_view usage) {
  Flag& f = add(name, shorthand, FlagType::kInt, usage);
  f.default_text = std::to_string(def);
  f.int_value = def;
  return f;
}
Flag& FlagSet::Float(std::string_view name, double def, std::string_view usage) { return FloatP(name, 0, def, usage); }
Flag& FlagSet::FloatP(std::string_view name, char shorthand, double def, std::string_view usage) {
  Flag& f = add(name, shorthand, FlagType::kFloat, usage);
  f.default_text = FormatFloat(def);
  f.float_value = def;
  return f;
}
Flag& FlagSet::Bool(std::string_view name, bool def, std::string_view usage) { return BoolP(name, 0, def, usage); }
Flag& FlagSet::BoolP(std::string_view name, char shorthand, bool def, std::string_view usage) {
  Flag& f = add(name, shorthand, FlagType::kBool, usage);
  f.default_text = def ? "true" : "false";
  f.bool_value = def;
  return f;
}
Flag& FlagSet::StringSlice(std::string_view name, std::vector<std::string> def, std::string_view usage) {
  return StringSliceP(name, 0, std::move(def), usage);
}
Flag& FlagSet::StringSliceP(std::string_view name, char shorthand, std::vector<std::string> def,
                            std::string_view usage) {
  Flag& f = add(name, shorthand, FlagType::kStringSlice, usage);
  f.default_text = sliceText(def);
  f.slice_value = std::move(def);
  return f;
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShort(char shorthand) const {
  // Flags without a short form store 0, so a 0 query would otherwise match the first of them.
  if (!shorthand) return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand == shorthand) return f.get();
  }
  return nullptr;
}

// Sorting works on the by-value copy. Heads look like "  -n, --num int" or "      --name string";
// the six spaces line long-only names up with "  -n, ". Each usage starts three spaces past the
// widest head, so heads of 14 and 20 characters get 9 and 3 spaces.
std::string FlagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  struct Line {
    std::string head, usage;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    Line line;
    line.head = f->shorthand ? Sprintf("  -%s, --%s", std::string(1, f->shorthand), f->name)
                             : "      --" + std::string(f->name);
    if (!f->TypeName().empty()) {
      line.head += ' ';
      line.head += f->TypeName();
    }
    line.usage = std::string(f->usage);
    if (!f->IsZeroDefault()) {
      line.usage += f->type == FlagType::kString ? " (default " + Quote(f->default_text) + ")"
                                                 : " (default " + f->default_text + ")";
    }
    width = std::max(width, line.head.size());
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const Line& line : lines) {
    out += line.head;
    out.append(width - line.head.size() + 3, ' ');
    out += line.usage;
    out += '\n';
  }
  return out;
}

}  // namespace tarnvik::cli
