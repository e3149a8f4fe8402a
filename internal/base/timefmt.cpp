/*
 * Turns system-clock time points into RFC 3339 text and back, and into local dates or strftime
 * text. Every path to text first splits the time point into whole seconds and a non-negative
 * nanosecond remainder, then breaks the seconds into calendar fields, either in the process's
 * local zone or at a given offset. One formatter writes those fields, a trimmed fraction and the
 * offset suffix. Parsing checks fixed digit positions before scanning, reads an optional fraction
 * and a "Z" or ±hh:mm suffix, hands the offset back, and converts with overflow checks into the
 * nanosecond clock.
 */
#include "internal/base/timefmt.hpp"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <type_traits>

#include <fmt/core.h>

namespace tarnvik::base {
namespace {

struct Local {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  long nanos = 0;
};

// The wall clock of t at a fixed offset (seconds east of UTC).
Local atOffset(TimePoint t, long offset) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long nanos = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before the epoch needs a borrow: -1 ns gives secs 0
  // and nanos -1, corrected to secs -1 and nanos 999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  Local l;
  // Shifting the seconds and breaking them down as UTC gives the wall clock at that offset without
  // touching the process zone: 23:30Z at offset 3600 becomes 00:30 the next day.
  std::time_t shifted = secs + offset;
  gmtime_r(&shifted, &l.tm);
  l.offset = offset;
  l.nanos = nanos;
  return l;
}

Local toLocal(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long nanos = static_cast<long>(ns % 1000000000);
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  Local l;
  localtime_r(&secs, &l.tm);
  // The offset in force at that instant, so daylight saving is judged per time point.
  l.offset = l.tm.tm_gmtoff;
  l.nanos = nanos;
  return l;
}

std::string offsetText(long offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  // Seconds of the offset are dropped: -5400 gives "-01:30".
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

std::string format(const Local& l, bool fraction) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                                l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
  // A zero fraction writes no dot at all.
  if (fraction && l.nanos != 0) {
    std::string digits = fmt::format("{:09}", l.nanos);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + offsetText(l.offset);
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t) { return format(toLocal(t), true); }
std::string FormatRFC3339NanoAt(TimePoint t, long offset) { return format(atOffset(t, offset), true); }
std::string DateAt(TimePoint t, long offset) {
  const Local l = atOffset(t, offset);
  return fmt::format("{:04}-{:02}-{:02}", l.tm.tm_year + 1900, l.tm.tm_mon + 1, l.tm.tm_mday);
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  long offset = 0;
  return ParseRFC3339(text, offset);
}

Result<TimePoint> ParseRFC3339(std::string_view text, long& offset) {
  int y, mo, d, h, mi, s;
  int consumed = 0;
  std::string str(text);
  // Every field is its exact count of digits: scanf alone would also take a
  // sign or leading blanks (" 999", "-202"), years no caller expects.
  auto digitsAt = [&](std::initializer_list<size_t> at) {
    for (size_t k : at)
      if (k >= str.size() || str[k] < '0' || str[k] > '9') return false;
    return true;
  };
  if (!digitsAt({0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) ||
      std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6 || consumed != 19)
    return Fail(fmt::format("cannot parse {:?} as RFC 3339 time", str), ErrorCode::kInvalid);
  offset = 0;
  size_t i = 19;
  long nanos = 0;
  if (i < str.size() && str[i] == '.') {
    ++i;
    int digits = 0;
    while (i < str.size() && str[i] >= '0' && str[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (str[i] - '0');
        ++digits;
      }
      ++i;
    }
    // Scales the digits read to nanoseconds: ".5" gives 5, then 500000000; digits past the ninth
    // are consumed but not counted.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (i < str.size() && (str[i] == 'Z' || str[i] == 'z')) {
    ++i;
  } else if (i + 6 <= str.size() && (str[i] == '+' || str[i] == '-')) {
    int oh = 0, om = 0;
    if (!digitsAt({i + 1, i + 2, i + 4, i + 5}) || std::sscanf(str.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2)
      return Fail(fmt::format("cannot parse {:?} as RFC 3339 time", str), ErrorCode::kInvalid);
    offset = (oh * 3600 + om * 60) * (str[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return Fail(fmt::format("cannot parse {:?} as RFC 3339 time", str), ErrorCode::kInvalid);
  }
  if (i != str.size()) return Fail(fmt::format("cannot parse {:?} as RFC 3339 time", str), ErrorCode::kInvalid);
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, and subtracting the offset gives the instant: 10:00+01:00
  // becomes 09:00Z.
  std::time_t utc = timegm(&tm) - offset;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>);
  int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(utc), int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(nanos), &ns))
    return Fail(fmt::format("time {:?} is out of range", str), ErrorCode::kInvalid);
  return TimePoint(std::chrono::nanoseconds(ns));
}

std::string LocalDate(TimePoint t) { return FormatLocal(t, "%Y-%m-%d"); }

std::string FormatLocal(TimePoint t, const char* pattern) {
  Local l = toLocal(t);
  char buf[256];
  // strftime returns 0 when the result would not fit the 256 bytes, so that case gives an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, pattern, &l.tm);
  return std::string(buf, n);
}

}  // namespace tarnvik::base
