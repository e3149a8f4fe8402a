// UTF-8 for the whole program: the one decoder (what every reader calls a
// character, and what it calls an invalid byte), the one encoder, and white
// space as Unicode defines it, for the places that must trim model answers
// the way the answer rules say, not just ASCII.
#pragma once

#include <algorithm>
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

// One character read from UTF-8: the one decoder of the program, so every
// reader judges "valid" alike. A well-formed sequence is ok; overlong forms
// (C0 80, F0 80 80 9B), surrogates (ED A0 80) and values past U+10FFFF are
// not, nor a stray continuation byte or a lead byte without its
// continuation: those are one invalid byte (len 1, cp the byte), after which
// reading goes on at the next byte. cut says the bytes up to the end of the
// text are a well-formed start that the end interrupts (a piece of text
// that arrives in parts).
struct UTF8Char {
  uint32_t cp = 0;
  size_t len = 1;
  bool ok = false;
  bool cut = false;
};

// The character at s[i], i < s.size().
inline UTF8Char DecodeUTF8At(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return UTF8Char{c, 1, true, false};
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return UTF8Char{c, 1, false, false};
  const UTF8Char invalid{c, 1, false, false};
  uint32_t cp = c & (0xFFu >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return UTF8Char{c, 1, false, true};
    const unsigned char b = at(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return invalid;
    cp = cp << 6 | (b & 0x3Fu);
  }
  return UTF8Char{cp, n, true, false};
}

// The length of the well-formed sequence starting at s[i], 0 when none.
inline size_t UTF8Length(std::string_view s, size_t i) {
  const UTF8Char ch = DecodeUTF8At(s, i);
  return ch.ok ? ch.len : 0;
}

// The code point of a well-formed sequence of two to four bytes (UTF8Length).
inline uint32_t DecodeUTF8(std::string_view seq) { return DecodeUTF8At(seq, 0).cp; }

// The longest start of s of at most max bytes that splits no well-formed
// character; a byte of no character counts as one of its own.
inline std::string_view UTF8Prefix(std::string_view s, size_t max) {
  size_t end = 0;
  while (end < s.size()) {
    const size_t n = std::max<size_t>(UTF8Length(s, end), 1);
    if (end + n > max) break;
    end += n;
  }
  return s.substr(0, end);
}

// Whether the whole text is well-formed UTF-8.
inline bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size(); i += 1) {
    const UTF8Char ch = DecodeUTF8At(s, i);
    if (!ch.ok) return false;
    i += ch.len - 1;
  }
  return true;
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
