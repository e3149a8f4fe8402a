#include "internal/base/terminal.hpp"

#include <locale.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include <ext/stdio_sync_filebuf.h>
#include <fmt/core.h>

#include "internal/base/unicode.hpp"

namespace tarnvik::base {
namespace {

// Code points a terminal obeys instead of showing: the C1 controls, and
// the bidirectional embeddings, overrides and isolates, which reorder what
// follows them on the line.
bool hiddenControl(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Appends the printable form of s and returns how much of it was used: all
// of it, except that without final a sequence s ends inside is left for the
// next piece. A byte that is no part of a well-formed character (an overlong
// form, a surrogate, a value past U+10FFFF, a stray or cut byte) is shown as
// "<0xF0>": a terminal that decodes leniently would read a control in some.
size_t filter(std::string_view s, std::string& out, bool final) {
  size_t plain = 0;  // start of the run of bytes copied as they are
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(plain, i - plain)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t') {
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      flush();
      out += '^';
      out += c == 0x7F ? '?' : static_cast<char>(c + 0x40);
      plain = ++i;
      continue;
    }
    const UTF8Char ch = DecodeUTF8At(s, i);
    if (ch.cut && !final) {
      flush();
      return i;
    }
    if (!ch.ok) {
      flush();
      out += fmt::format("<0x{:02X}>", c);
      plain = ++i;
      continue;
    }
    if (hiddenControl(ch.cp)) {
      flush();
      out += fmt::format("<U+{:04X}>", ch.cp);
      plain = i + ch.len;
    }
    i += ch.len;
  }
  flush();
  return s.size();
}

// The width of a code point the C library does not know (one newer than
// its Unicode version): the wide blocks by range.
int fallbackWidth(uint32_t cp) {
  if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
      (cp >= 0xE0100 && cp <= 0xE01EF))
    return 0;
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
      (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) || (cp >= 0x1F680 && cp <= 0x1F6FF) ||
      (cp >= 0x1F7E0 && cp <= 0x1F7EB) || (cp >= 0x1F900 && cp <= 0x1FAFF) || (cp >= 0x20000 && cp <= 0x3FFFD))
    return 2;
  return 1;
}

// The columns a terminal gives a code point on its own. The C library's
// width table (read through its built-in C.UTF-8 locale, whatever the
// user's locale) is made from Unicode's East Asian Width data, where wide
// and fullwidth characters and, since Unicode 9, every emoji with emoji
// presentation (✅ ❌ ✨ ⌚) take two columns, and combining marks none.
int codePointWidth(uint32_t cp) {
  if (cp < 0x80) return 1;
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  if (utf8 != locale_t(nullptr)) {
    const locale_t previous = ::uselocale(utf8);
    const int w = ::wcwidth(static_cast<wchar_t>(cp));
    ::uselocale(previous);
    if (w >= 0) return w;
  }
  return fallbackWidth(cp);
}

constexpr uint32_t kZeroWidthJoiner = 0x200D;
constexpr uint32_t kEmojiPresentation = 0xFE0F;  // variation selector 16
constexpr uint32_t kKeycap = 0x20E3;             // combining enclosing keycap

bool skinTone(uint32_t cp) { return cp >= 0x1F3FB && cp <= 0x1F3FF; }

// What a variation selector or a keycap can turn into an emoji: the keycap
// digits and signs, and the symbols past Latin-1's letters (© ❤ ✔ ☀); never
// a plain letter.
bool emojiBase(uint32_t cp) { return (cp >= '0' && cp <= '9') || cp == '#' || cp == '*' || cp >= 0xA9; }

// The standard streams' sanitising layer: the C library's FILE that
// replaced stdout or stderr writes through the filter to the descriptor.
struct Sink {
  explicit Sink(int descriptor) : fd(descriptor) {}
  int fd;
  std::FILE* file = nullptr;      // the sanitising stream, now stdout or stderr
  std::FILE* original = nullptr;  // the C library's own stream for the descriptor
  std::streambuf* buf = nullptr;  // what std::cout or std::cerr writes through
  PrintableFilter filter;
};

Sink gOut{STDOUT_FILENO};
Sink gErr{STDERR_FILENO};

bool writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

ssize_t sinkWrite(void* cookie, const char* data, size_t size) {
  Sink& sink = *static_cast<Sink*>(cookie);
  std::string shown;
  shown.reserve(size + 16);
  sink.filter.Feed(std::string_view(data, size), shown);
  if (!writeAll(sink.fd, shown)) return -1;
  return static_cast<ssize_t>(size);
}

Sink* sinkOf(std::FILE* f) {
  if (f == nullptr) return nullptr;
  if (f == gOut.file) return &gOut;
  if (f == gErr.file) return &gErr;
  return nullptr;
}

// Under the stream's lock: what was printed before goes out first, then
// the text unchanged.
void writeThrough(Sink& sink, std::string_view text) {
  ::flockfile(sink.file);
  std::fflush(sink.file);
  std::fflush(sink.original);  // the line editor's, drawn through the C library's own stream
  std::string out;
  sink.filter.Finish(out);
  out.append(text);
  (void)writeAll(sink.fd, out);
  ::funlockfile(sink.file);
}

void finishSinks() {
  for (Sink* sink : {&gOut, &gErr}) writeThrough(*sink, {});
}

bool install(Sink& sink, std::FILE*& stream, int mode) {
  std::fflush(stream);
  cookie_io_functions_t io{};
  io.write = sinkWrite;
  std::FILE* f = ::fopencookie(&sink, "w", io);
  if (f == nullptr) return false;
  std::setvbuf(f, nullptr, mode, mode == _IONBF ? 0 : BUFSIZ);
  sink.original = stream;
  sink.file = f;
  stream = f;
  return true;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  filter(text, out, true);
  return out;
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    filter(text.substr(start, nl - start), out, true);
    out += "\\n";
    start = nl + 1;
  }
  filter(text.substr(start), out, true);
  return out;
}

std::string WithoutControls(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out.append(replacement);
      ++i;
      continue;
    }
    const UTF8Char ch = DecodeUTF8At(text, i);
    if (!ch.ok) {
      // Shown as a byte by Printable; in a name only 0x80-0x9F could act.
      if (c <= 0x9F) out.append(replacement);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (hiddenControl(ch.cp)) out.append(replacement);
    else out.append(text.substr(i, ch.len));
    i += ch.len;
  }
  return out;
}

void PrintableFilter::Feed(std::string_view piece, std::string& out) {
  if (held_.empty()) {
    const size_t used = filter(piece, out, false);
    held_.assign(piece.substr(used));
    return;
  }
  std::string joined = std::move(held_);
  joined.append(piece);
  const size_t used = filter(joined, out, false);
  held_.assign(std::string_view(joined).substr(used));
}

void PrintableFilter::Finish(std::string& out) {
  if (held_.empty()) return;
  filter(held_, out, true);
  held_.clear();
}

int DisplayWidth(std::string_view s) {
  int total = 0;
  int cluster = 0;      // columns of the picture being drawn: 0 none yet, else its width
  bool joined = false;  // a ZWJ came after an emoji: the next picture merges into it
  uint32_t first = 0;   // the first code point of the picture
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1B) {
      size_t j = i + 1;
      if (j < s.size() && s[j] == '[') {
        ++j;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
      }
      i = std::min(j + 1, s.size());
      continue;
    }
    const UTF8Char ch = DecodeUTF8At(s, i);
    const uint32_t cp = ch.ok ? ch.cp : c;
    i += ch.ok ? ch.len : 1;
    if (cp == kZeroWidthJoiner) {
      joined = cluster == 2;
      continue;
    }
    if (joined) {
      joined = false;
      if (cp >= 0x80) continue;  // one more part of the same picture (👨‍👩‍👧)
    }
    if (cp == kEmojiPresentation || cp == kKeycap) {
      // ❤ and ✔ are text-wide alone; with the selector (❤️ ✔️) or as a
      // keycap (1️⃣ #️⃣) they are drawn as emoji, two columns.
      if (cluster == 1 && emojiBase(first)) {
        ++total;
        cluster = 2;
      }
      continue;
    }
    if (skinTone(cp) && cluster == 2) continue;  // 👍🏽 is one picture
    const int w = codePointWidth(cp);
    if (w == 0) continue;  // a combining mark joins what it follows
    total += w;
    cluster = w;
    first = cp;
  }
  return total;
}

void SanitizeStandardStreams() {
  static bool done = false;
  if (done) return;
  done = true;
  const int outMode = ::isatty(STDOUT_FILENO) == 1 ? _IOLBF : _IOFBF;
  if (install(gOut, stdout, outMode)) {
    static __gnu_cxx::stdio_sync_filebuf<char> outBuf(stdout);
    gOut.buf = &outBuf;
    std::cout.rdbuf(&outBuf);
  }
  if (install(gErr, stderr, _IONBF)) {
    static __gnu_cxx::stdio_sync_filebuf<char> errBuf(stderr);
    gErr.buf = &errBuf;
    std::cerr.rdbuf(&errBuf);
    std::clog.rdbuf(&errBuf);
  }
  std::atexit(finishSinks);
}

SanitizingBuf::~SanitizingBuf() {
  std::string rest;
  filter_.Finish(rest);
  target_.write(rest.data(), static_cast<std::streamsize>(rest.size()));
}

void SanitizingBuf::WriteRaw(std::string_view text) {
  std::string rest;
  filter_.Finish(rest);
  target_.write(rest.data(), static_cast<std::streamsize>(rest.size()));
  target_ << Raw{text};
}

SanitizingBuf::int_type SanitizingBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize SanitizingBuf::xsputn(const char* s, std::streamsize n) {
  std::string shown;
  filter_.Feed(std::string_view(s, static_cast<size_t>(n)), shown);
  target_.write(shown.data(), static_cast<std::streamsize>(shown.size()));
  return target_ ? n : 0;
}

int SanitizingBuf::sync() {
  target_.flush();
  return target_ ? 0 : -1;
}

bool Sanitizes(const std::ostream& os) {
  const std::streambuf* b = os.rdbuf();
  if (b == nullptr) return false;
  if ((gOut.buf != nullptr && b == gOut.buf) || (gErr.buf != nullptr && b == gErr.buf)) return true;
  return dynamic_cast<const SanitizingBuf*>(b) != nullptr;
}

std::ostream& operator<<(std::ostream& os, Raw raw) {
  std::streambuf* b = os.rdbuf();
  if (b != nullptr && b == gOut.buf) {
    writeThrough(gOut, raw.text);
  } else if (b != nullptr && b == gErr.buf) {
    writeThrough(gErr, raw.text);
  } else if (auto* s = dynamic_cast<SanitizingBuf*>(b)) {
    s->WriteRaw(raw.text);
  } else {
    os.write(raw.text.data(), static_cast<std::streamsize>(raw.text.size()));
  }
  return os;
}

void WriteRaw(std::FILE* f, std::string_view text) {
  if (Sink* sink = sinkOf(f)) {
    writeThrough(*sink, text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), f);
}

int FileDescriptor(std::FILE* f) {
  if (Sink* sink = sinkOf(f)) return sink->fd;
  return f == nullptr ? -1 : ::fileno(f);
}

std::FILE* RawFile(std::FILE* f) {
  if (Sink* sink = sinkOf(f)) return sink->original;
  return f;
}

}  // namespace tarnvik::base
