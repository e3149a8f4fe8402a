// Points in time as this program writes them: RFC 3339 with the local offset
// and up to nine fraction digits (trailing zeros dropped), local dates.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnvik::base {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-12-15T09:30:00.123456789+01:00"; "Z" for a zero offset.
std::string FormatRFC3339Nano(TimePoint t);
// Reads RFC 3339 text with or without a fraction, "Z" or an offset.
Result<TimePoint> ParseRFC3339(std::string_view text);
// The same, also giving the offset the text was written with (seconds east
// of UTC), so a record can be written back in its own zone.
Result<TimePoint> ParseRFC3339(std::string_view text, long& offset);
// FormatRFC3339Nano and the date "YYYY-MM-DD" at a fixed offset.
std::string FormatRFC3339NanoAt(TimePoint t, long offset);
std::string DateAt(TimePoint t, long offset);

// Local date "YYYY-MM-DD".
std::string LocalDate(TimePoint t);
// Local time through a strftime pattern.
std::string FormatLocal(TimePoint t, const char* pattern);

}  // namespace tarnvik::base
