// White space as Unicode defines it, read from UTF-8: for the places that
// must trim model answers the way the answer rules say, not just ASCII; and
// the one UTF-8 encoder of the decoders that meet escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnvik::base {

// Appends the UTF-8 encoding of cp. A surrogate or a value past U+10FFFF,
// which no character has, becomes U+FFFD, so the text stays valid UTF-8.
inline void AppendUTF8(std::string& out, uint32_t cp) {
  if ((cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence starting at s[i] (overlong
// forms, surrogates and code points past U+10FFFF are not), 0 when none.
inline size_t UTF8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

// The code point of a well-formed sequence of two to four bytes (UTF8Length).
inline uint32_t DecodeUTF8(std::string_view seq) {
  uint32_t cp = static_cast<unsigned char>(seq[0]) & (0xFFu >> (seq.size() + 1));
  for (size_t k = 1; k < seq.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(seq[k]) & 0x3Fu);
  return cp;
}

// The byte length of the white-space character that s begins with, 0 when it
// begins with none. White space is the ASCII space, tab, line feed, carriage
// return, vertical tab and form feed, and U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. A byte that is
// not part of a valid sequence is never white space.
inline size_t LeadingUnicodeSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\v':
    case '\f': return 1;
    case 0xC2: return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1: return s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (s.size() < 3) return 0;
      if (b(1) == 0x80) return (b(2) <= 0x8A && b(2) >= 0x80) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF ? 3 : 0;
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3: return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default: return 0;
  }
}

// The byte length of the white-space character that s ends with, 0 when none.
// A lead byte never occurs inside a sequence, so matching the whole sequence
// at the end is enough.
inline size_t TrailingUnicodeSpace(std::string_view s) {
  for (size_t len : {size_t{1}, size_t{2}, size_t{3}}) {
    if (s.size() >= len && LeadingUnicodeSpace(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// s without leading and trailing white space.
inline std::string_view TrimUnicodeSpace(std::string_view s) {
  while (size_t n = LeadingUnicodeSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingUnicodeSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace tarnvik::base
