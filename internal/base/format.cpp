/*
 * Go-style formatting. format scans the pattern and reads each directive's flags, width, precision
 * and verb into a Spec. It then takes the next argument, renders it with valueText and pads the
 * result with pad. Problems are written into the output, as %!(NOVERB), %!x(MISSING),
 * %!d(type=value) or %!(EXTRA ...), rather than reported. ErrorfArgs passes a slot, so a %w Error
 * becomes the cause.
 */
#include "internal/base/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "internal/base/unicode.hpp"

namespace tarnvik {
namespace {

// -1 means not given; verb defaults to 'v', so EXTRA arguments print as %v.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

std::string pad(std::string s, const Spec& spec, bool numeric) {
  if (spec.width < 0) return s;
  // Width counts characters (code points), as Go does.
  size_t len = 0;
  // Each invalid byte counts as one character, so a stray byte cannot stall the loop.
  for (size_t i = 0; i < s.size(); ++len) {
    const base::UTF8Char ch = base::DecodeUTF8At(s, i);
    i += ch.ok ? ch.len : 1;
  }
  if (len >= static_cast<size_t>(spec.width)) return s;
  size_t fill = spec.width - len;
  if (spec.minus) return s + std::string(fill, ' ');
  // Minus is checked first and wins. Zero fill goes after a leading sign: "-42" padded to 6 gives
  // "-00042".
  if (spec.zero && numeric) {
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(fill, '0') + s.substr(sign);
  }
  return std::string(fill, ' ') + s;
}

std::string formatFixed(double d, int precision) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", precision, d);
  return buf;
}

std::string formatExp(double d, int precision, char e) {
  char buf[512];
  std::snprintf(buf, sizeof buf, e == 'E' ? "%.*E" : "%.*e", precision, d);
  return buf;
}

// Declared ahead because listText and valueText call each other for nested lists.
std::string valueText(const FmtArg& arg, const Spec& spec);

// Every element gets the same spec, so %x hexes each item, but padding is applied only to the
// whole bracketed list.
std::string listText(const FmtArg::List& list, const Spec& spec) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += valueText(list[i], spec);
  }
  return out + "]";
}

std::string badVerb(char verb, const std::string& type, const std::string& text) {
  return "%!" + std::string(1, verb) + "(" + type + "=" + text + ")";
}

std::string valueText(const FmtArg& arg, const Spec& spec) {
  const auto& v = arg.value();
  const char verb = spec.verb;
  // Nil comes from nullptr, a null char pointer or an empty Error; only q, v, s and w print it as
  // <nil>.
  if (std::holds_alternative<FmtArg::Nil>(v))
    return verb == 'q' || verb == 'v' || verb == 's' || verb == 'w' ? "<nil>" : "%!" + std::string(1, verb) + "(<nil>)";
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::string text = *s;
    // Precision cuts bytes, not code points, and is ignored for %q.
    if (spec.precision >= 0 && verb != 'q') text = text.substr(0, spec.precision);
    if (verb == 'q') return Quote(text);
    if (verb == 'x') {
      std::string out;
      for (unsigned char c : text) out += fmt::format("{:02x}", c);
      return out;
    }
    if (verb == 'v' || verb == 's' || verb == 'w') return text;
    return badVerb(verb, "string", text);
  }
  if (const auto* e = std::get_if<Error>(&v)) {
    if (verb == 'q') return Quote(e->message());
    return e->message();
  }
  if (const auto* b = std::get_if<bool>(&v)) {
    if (verb == 'v' || verb == 't' || verb == 's') return *b ? "true" : "false";
    return badVerb(verb, "bool", *b ? "true" : "false");
  }
  if (const auto* list = std::get_if<FmtArg::List>(&v)) return listText(*list, spec);
  // Takes a sign flag and a magnitude, so signed and unsigned values share one path. Precision
  // zero-pads the digits before the sign is added, so %.5d of -42 gives -00042.
  auto integer = [&](auto n, bool negative, uint64_t magnitude) -> std::string {
    (void)n;
    std::string digits;
    switch (verb) {
      case 'x': digits = fmt::format("{:x}", magnitude); break;
      case 'X': digits = fmt::format("{:X}", magnitude); break;
      case 'o': digits = fmt::format("{:o}", magnitude); break;
      case 'b': digits = fmt::format("{:b}", magnitude); break;
      case 'c': return std::string(1, static_cast<char>(magnitude));
      case 'q': return "'" + std::string(1, static_cast<char>(magnitude)) + "'";
      case 'f':
      case 'F':
      case 'e':
      case 'g': return badVerb(verb, "int", (negative ? "-" : "") + std::to_string(magnitude));
      default: digits = std::to_string(magnitude); break;
    }
    if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision)
      digits = std::string(spec.precision - digits.size(), '0') + digits;
    if (negative) return "-" + digits;
    if (spec.plus) return "+" + digits;
    if (spec.space) return " " + digits;
    return digits;
  };
  if (const auto* i = std::get_if<int64_t>(&v)) {
    // Written as -(i+1)+1 so that INT64_MIN, whose negation does not fit, yields 2^63 without
    // overflow.
    uint64_t mag = *i < 0 ? static_cast<uint64_t>(-(*i + 1)) + 1 : static_cast<uint64_t>(*i);
    return integer(*i, *i < 0, mag);
  }
  if (const auto* u = std::get_if<uint64_t>(&v)) return integer(*u, false, *u);
  const double d = std::get<double>(v);
  std::string out;
  if (std::isnan(d)) out = "NaN";
  else if (std::isinf(d)) out = d > 0 ? "+Inf" : "-Inf";
  else {
    switch (verb) {
      case 'f':
      case 'F': out = formatFixed(d, spec.precision < 0 ? 6 : spec.precision); break;
      case 'e':
      case 'E': out = formatExp(d, spec.precision < 0 ? 6 : spec.precision, verb); break;
      case 'g':
      case 'v':
        // Without a precision, v and g use FormatFloat's shortest text; with one, C's %g.
        if (spec.precision < 0) out = FormatFloat(d);
        else {
          char buf[512];
          std::snprintf(buf, sizeof buf, "%.*g", spec.precision, d);
          out = buf;
        }
        break;
      case 'd': return badVerb(verb, "float64", FormatFloat(d));
      default: out = FormatFloat(d); break;
    }
    // NaN and the infinities get neither the plus nor the space flag.
    if (spec.plus && d >= 0) out = "+" + out;
    else if (spec.space && d >= 0) out = " " + out;
  }
  return out;
}

// Only numbers take zero fill; strings, bools, errors and lists pad with spaces even under the 0
// flag.
bool isNumeric(const FmtArg& arg) {
  const auto& v = arg.value();
  return std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v) || std::holds_alternative<double>(v);
}

// cause, when not null, receives the Error of the last %w directive whose argument is an Error.
std::string format(std::string_view f, const std::vector<FmtArg>& args, Error* cause) {
  std::string out;
  out.reserve(f.size() + 16);
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    size_t j = i + 1;
    for (; j < f.size(); ++j) {
      char fl = f[j];
      if (fl == '-') spec.minus = true;
      else if (fl == '+') spec.plus = true;
      else if (fl == ' ') spec.space = true;
      else if (fl == '0') spec.zero = true;
      else if (fl == '#') spec.sharp = true;
      else break;
    }
    // Reads digits, or * to take the value from the next argument. That argument is used up even
    // when it is not a signed integer, and in that case into is left unchanged.
    auto number = [&](int& into) {
      if (j < f.size() && f[j] == '*') {
        ++j;
        if (argi < args.size()) {
          if (auto* n = std::get_if<int64_t>(&args[argi].value())) into = static_cast<int>(*n);
          ++argi;
        }
        return;
      }
      bool any = false;
      int n = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
        n = n * 10 + (f[j] - '0');
        ++j;
        any = true;
      }
      if (any) into = n;
    };
    number(spec.width);
    // The dot sets precision to 0 before reading, so "%.f" prints a float with no decimals.
    if (j < f.size() && f[j] == '.') {
      ++j;
      spec.precision = 0;
      number(spec.precision);
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = f[j];
    i = j;
    // %% prints a percent sign and uses no argument, whatever flags came between.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!" + std::string(1, spec.verb) + "(MISSING)";
      continue;
    }
    const FmtArg& arg = args[argi++];
    if (spec.verb == 'w' && cause != nullptr) {
      if (const auto* e = std::get_if<Error>(&arg.value())) *cause = *e;
    }
    out += pad(valueText(arg, spec), spec, isNumeric(arg));
  }
  // Unused arguments are listed with plain %v: Sprintf("%d", 1, "a") gives "1%!(EXTRA a)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      Spec spec;
      out += valueText(args[k], spec);
    }
    out += ")";
  }
  return out;
}

}  // namespace

// Starts from to_chars' shortest scientific text, splits it into bare digits and a decimal
// exponent, then lays the digits out in either exponent or plain form.
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // e.g. "-1.2345e+06"
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char ch : mantissa)
    if (ch != '.') digits += ch;
  std::string out;
  // The exponent form from 1e+06 on and below 1e-4, with shortest digits and
  // an exponent of at least two digits.
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp >= 0) {
    // 100000 gives digits "1" with exp 5, so five zeros follow; 1234.5 gives "12345" with exp 3,
    // so it becomes "1234" "." "5".
    if (static_cast<int>(digits.size()) <= exp + 1) {
      out = digits + std::string(exp + 1 - digits.size(), '0');
    } else {
      out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
  } else {
    // 0.00015 has exp -4, so it is "0." plus three zeros plus "15".
    out = "0." + std::string(-exp - 1, '0') + digits;
  }
  return negative ? "-" + out : out;
}

// Below a second, the value is shown in ns, µs or ms; from a second on, it is shown as hours,
// minutes and seconds with up to nine fraction digits.
std::string FormatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  auto frac = [](uint64_t v, int prec, std::string& text) {
    // v has prec decimal digits of fraction; trailing zeros are dropped.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int d = static_cast<int>(v % 10);
      // Zeros are skipped until the first non-zero digit from the right: 1500000000 with nine
      // digits gives ".5" and returns 1, hence "1.5s".
      print = print || d != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
      v /= 10;
    }
    if (print) text = "." + digits + text;
    return v;
  };
  // 850000000 ns takes prec 6; frac drops the six zeros and returns 850, giving "850ms".
  if (u < 1000000000ULL) {
    std::string unit;
    int prec = 0;
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1000000ULL) {
      unit = "µs";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    std::string text = unit;
    uint64_t whole = frac(u, prec, text);
    out = std::to_string(whole) + text;
    return neg ? "-" + out : out;
  }
  std::string text = "s";
  uint64_t secs = frac(u, 9, text);
  // 3723 seconds give 3s, then 62 minutes give 2m and 1h, making "1h2m3s". Lower units stay even
  // when zero, as in "1h0m0s".
  text = std::to_string(secs % 60) + text;
  uint64_t mins = secs / 60;
  if (mins > 0) {
    text = std::to_string(mins % 60) + "m" + text;
    uint64_t hours = mins / 60;
    if (hours > 0) text = std::to_string(hours) + "h" + text;
  }
  return neg ? "-" + text : text;
}

// Escapes quotes, backslashes and control bytes Go-style and copies valid UTF-8 sequences
// unchanged; any other byte from 0x80 up becomes a \x escape.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Pass well-formed UTF-8 through; escape every other byte, an
      // overlong form (C0 80) or a surrogate included.
      const base::UTF8Char ch = base::DecodeUTF8At(s, i);
      if (ch.ok) {
        out.append(s.substr(i, ch.len));
        // Minus one, because the loop's ++i steps past the last byte.
        i += ch.len - 1;
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
    }
  }
  return out + "\"";
}

std::string SprintfArgs(std::string_view f, const std::vector<FmtArg>& args) { return format(f, args, nullptr); }

// The text is the same as Sprintf's; the cause is attached only when a %w took an Error.
Error ErrorfArgs(std::string_view f, const std::vector<FmtArg>& args) {
  Error cause;
  std::string msg = format(f, args, &cause);
  if (cause) return Error(std::move(msg), cause);
  return Error(std::move(msg));
}

}  // namespace tarnvik
