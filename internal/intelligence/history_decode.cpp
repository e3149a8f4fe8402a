// One pass over a history line that accepts and refuses exactly the lines
// the JSON library would, without building a document: a pasted task text
// can be tens of megabytes, and a summary needs none of it.

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include "internal/base/json.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/base/unicode.hpp"
#include "internal/intelligence/history.hpp"

namespace tarnvik::intelligence {
namespace {

// The line's bytes, piece by piece; a capture collects the bytes consumed
// between Begin and End across pieces.
class Stream {
 public:
  explicit Stream(const std::function<std::string_view()>& next) : next_(next) {}

  // The next byte, or -1 at the end of the line. The JSON library takes a
  // NUL byte for the end of its input, so the line ends at the first one:
  // inside a string it is an error either way.
  int peek() {
    if (p_ == lim_ && !refill()) return -1;
    return *p_ == '\0' ? -1 : static_cast<unsigned char>(*p_);
  }
  int get() {
    int c = peek();
    if (c >= 0) ++p_;
    return c;
  }
  void skipSpace() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) ++p_;
  }
  bool expect(char c) { return get() == static_cast<unsigned char>(c); }

  // The rest of the current piece, for scanning runs of plain bytes.
  const char* pos() const { return p_; }
  const char* limit() const { return lim_; }
  void seek(const char* p) { p_ = p; }

  void beginCapture(std::string* into) {
    capture_ = into;
    mark_ = p_;
  }
  void endCapture() {
    if (capture_) capture_->append(mark_, p_);
    capture_ = nullptr;
  }

 private:
  bool refill() {
    if (capture_) capture_->append(mark_, p_);
    const std::string_view piece = next_();
    if (piece.empty()) {
      p_ = lim_ = mark_ = nullptr;
      return false;
    }
    p_ = mark_ = piece.data();
    lim_ = piece.data() + piece.size();
    return true;
  }

  const std::function<std::string_view()>& next_;
  const char* p_ = nullptr;
  const char* lim_ = nullptr;
  const char* mark_ = nullptr;
  std::string* capture_ = nullptr;
};

// Bytes a string scan must stop at: the quote, the escape, control
// characters and everything outside ASCII (checked as UTF-8).
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool readHex4(Stream& s, uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexValue(s.get());
    if (h < 0) return false;
    out = out << 4 | static_cast<uint32_t>(h);
  }
  return true;
}

void appendUTF8(std::string* out, uint32_t cp) {
  if (out) base::AppendUTF8(*out, cp);
}

// The rest of a string after its opening quote, decoded into out (or only
// checked when out is null). At most limit bytes are kept; the rest is
// still checked.
bool scanString(Stream& s, std::string* out, size_t limit = std::string::npos) {
  auto keep = [&](const char* from, const char* to) {
    if (!out || out->size() >= limit) return;
    out->append(from, std::min(static_cast<size_t>(to - from), limit - out->size()));
  };
  auto keepByte = [&](char c) { keep(&c, &c + 1); };
  for (;;) {
    if (s.peek() < 0) return false;
    const char* p = s.pos();
    const char* lim = s.limit();
    const char* run = p;
    while (p != lim && !kSpecial[static_cast<unsigned char>(*p)]) ++p;
    keep(run, p);
    s.seek(p);
    if (p == lim) continue;
    const int c = s.get();
    if (c == '"') return true;
    if (c < 0x20) return false;
    if (c == '\\') {
      switch (s.get()) {
        case '"': keepByte('"'); break;
        case '\\': keepByte('\\'); break;
        case '/': keepByte('/'); break;
        case 'b': keepByte('\b'); break;
        case 'f': keepByte('\f'); break;
        case 'n': keepByte('\n'); break;
        case 'r': keepByte('\r'); break;
        case 't': keepByte('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!readHex4(s, cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (!s.expect('\\') || !s.expect('u') || !readHex4(s, low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out && out->size() < limit) appendUTF8(out, cp);
          break;
        }
        default: return false;
      }
      continue;
    }
    // A UTF-8 sequence, read a byte at a time (it may span two pieces)
    // until the one decoder calls it whole or invalid.
    char seq[4] = {static_cast<char>(c)};
    size_t len = 1;
    for (;;) {
      const base::UTF8Char ch = base::DecodeUTF8At(std::string_view(seq, len), 0);
      if (ch.ok) break;
      if (!ch.cut) return false;
      const int b = s.get();
      if (b < 0) return false;
      seq[len++] = static_cast<char>(b);
    }
    keep(seq, seq + len);
  }
}

bool scanLiteral(Stream& s, std::string_view word) {
  for (char c : word)
    if (!s.expect(c)) return false;
  return true;
}

// A number as the JSON library reads it: integers that fit 64 bits keep
// their value; anything else is a double and must be finite.
struct Number {
  bool integer = false;
  int64_t value = 0;
};

bool scanNumber(Stream& s, Number& n) {
  std::string token;
  auto digits = [&] {
    size_t count = 0;
    for (int c = s.peek(); c >= '0' && c <= '9'; c = s.peek(), ++count) token.push_back(static_cast<char>(s.get()));
    return count;
  };
  if (s.peek() == '-') token.push_back(static_cast<char>(s.get()));
  if (s.peek() == '0') token.push_back(static_cast<char>(s.get()));
  else if (digits() == 0) return false;
  bool whole = true;
  if (s.peek() == '.') {
    token.push_back(static_cast<char>(s.get()));
    if (digits() == 0) return false;
    whole = false;
  }
  if (s.peek() == 'e' || s.peek() == 'E') {
    token.push_back(static_cast<char>(s.get()));
    if (s.peek() == '+' || s.peek() == '-') token.push_back(static_cast<char>(s.get()));
    if (digits() == 0) return false;
    whole = false;
  }
  if (whole) {
    errno = 0;
    char* end = nullptr;
    if (token[0] == '-') {
      const long long v = std::strtoll(token.c_str(), &end, 10);
      if (errno == 0) {
        n = {true, static_cast<int64_t>(v)};
        return true;
      }
    } else {
      const unsigned long long v = std::strtoull(token.c_str(), &end, 10);
      if (errno == 0) {
        // A value past the signed range wraps, as reading it as int64 does.
        n = {true, static_cast<int64_t>(v)};
        return true;
      }
    }
  }
  // The library reads doubles with the locale's decimal point.
  const char point = *std::localeconv()->decimal_point;
  if (point != '.')
    for (char& c : token)
      if (c == '.') c = point;
  n = {false, 0};
  return std::isfinite(std::strtod(token.c_str(), nullptr));
}

// Any one value, checked; nesting is kept on a stack of its own, as deep
// as the line goes.
bool skipValue(Stream& s) {
  std::string open;  // '{' or '[' per level
  for (;;) {
    s.skipSpace();
    bool done = true;
    switch (s.peek()) {
      case '{':
        s.get();
        s.skipSpace();
        if (s.peek() == '}') {
          s.get();
          break;
        }
        if (!s.expect('"') || !scanString(s, nullptr)) return false;
        s.skipSpace();
        if (!s.expect(':')) return false;
        open.push_back('{');
        done = false;
        break;
      case '[':
        s.get();
        s.skipSpace();
        if (s.peek() == ']') {
          s.get();
          break;
        }
        open.push_back('[');
        done = false;
        break;
      case '"':
        s.get();
        if (!scanString(s, nullptr)) return false;
        break;
      case 't':
        if (!scanLiteral(s, "true")) return false;
        break;
      case 'f':
        if (!scanLiteral(s, "false")) return false;
        break;
      case 'n':
        if (!scanLiteral(s, "null")) return false;
        break;
      default: {
        const int c = s.peek();
        Number n;
        if (!(c == '-' || (c >= '0' && c <= '9')) || !scanNumber(s, n)) return false;
      }
    }
    if (!done) continue;
    // A value is complete: close the containers it completes, or go on to
    // the next element of the innermost one.
    for (;;) {
      if (open.empty()) return true;
      s.skipSpace();
      const int c = s.get();
      if (c == ',') {
        if (open.back() == '{') {
          s.skipSpace();
          if (!s.expect('"') || !scanString(s, nullptr)) return false;
          s.skipSpace();
          if (!s.expect(':')) return false;
        }
        break;
      }
      if (c != (open.back() == '{' ? '}' : ']')) return false;
      open.pop_back();
    }
  }
}

bool validTime(const std::string& text) {
  std::string t = text;
  // Years the clock cannot hold only need to be well formed.
  if (t.size() >= 4 && std::all_of(t.begin(), t.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
    int year = std::stoi(t.substr(0, 4));
    if (year < 1678 || year > 2261) t.replace(0, 4, "2000");
  }
  return static_cast<bool>(base::ParseRFC3339(t));
}

// What the last occurrence of a key said: a later one replaces an earlier
// one whatever either held, and a null counts as absent.
enum class Seen { Absent, Value, Wrong };

}  // namespace

std::optional<TaskExecution> DecodeExecution(const std::function<std::string_view()>& next, DecodeFields fields) {
  Stream s(next);
  const bool all = fields == DecodeFields::All;
  // A byte order mark is skipped before anything else, whitespace included.
  if (s.peek() == 0xEF && !(s.get() == 0xEF && s.get() == 0xBB && s.get() == 0xBF)) return std::nullopt;
  s.skipSpace();
  TaskExecution e;
  const int first = s.peek();
  if (first == 'n') {
    if (!scanLiteral(s, "null")) return std::nullopt;
    s.skipSpace();
    if (s.peek() >= 0) return std::nullopt;
    return e;
  }
  if (first != '{') return std::nullopt;
  s.get();

  enum Field { kTimestamp, kTask, kBackend, kModel, kError, kSuccess, kFeatures, kLatency, kFields };
  Seen seen[kFields] = {};
  std::string timestamp;
  std::string featuresText;
  s.skipSpace();
  if (s.peek() == '}') {
    s.get();
  } else {
    for (;;) {
      s.skipSpace();
      std::string key;
      // Longer keys are none of ours; they are checked, not kept.
      if (!s.expect('"') || !scanString(s, &key, 16)) return std::nullopt;
      s.skipSpace();
      if (!s.expect(':')) return std::nullopt;
      s.skipSpace();

      int field = kFields;
      if (key == "timestamp") field = kTimestamp;
      else if (key == "task") field = kTask;
      else if (key == "backend") field = kBackend;
      else if (key == "model") field = kModel;
      else if (key == "error") field = kError;
      else if (key == "success") field = kSuccess;
      else if (key == "features") field = kFeatures;
      else if (key == "latency_ms") field = kLatency;

      const int c = s.peek();
      if (field == kFields) {
        if (!skipValue(s)) return std::nullopt;
      } else if (c == 'n') {
        if (!scanLiteral(s, "null")) return std::nullopt;
        seen[field] = Seen::Absent;
      } else if (field <= kError) {
        if (c != '"') {
          if (!skipValue(s)) return std::nullopt;
          seen[field] = Seen::Wrong;
        } else {
          std::string* text = nullptr;
          switch (field) {
            case kTimestamp: text = &timestamp; break;
            case kTask: text = all ? &e.task : nullptr; break;
            case kBackend: text = &e.backend; break;
            case kModel: text = &e.model; break;
            case kError: text = all ? &e.error : nullptr; break;
          }
          if (text) text->clear();
          s.get();
          if (!scanString(s, text)) return std::nullopt;
          seen[field] = Seen::Value;
        }
      } else if (field == kSuccess) {
        if (c == 't' || c == 'f') {
          if (!scanLiteral(s, c == 't' ? "true" : "false")) return std::nullopt;
          e.success = c == 't';
          seen[field] = Seen::Value;
        } else {
          if (!skipValue(s)) return std::nullopt;
          seen[field] = Seen::Wrong;
        }
      } else if (field == kLatency) {
        Number n;
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!scanNumber(s, n)) return std::nullopt;
        } else if (!skipValue(s)) {
          return std::nullopt;
        }
        e.latency_ms = n.value;
        seen[field] = n.integer ? Seen::Value : Seen::Wrong;
      } else {  // features
        featuresText.clear();
        if (all && c == '{') s.beginCapture(&featuresText);
        if (!skipValue(s)) return std::nullopt;
        s.endCapture();
        seen[field] = c == '{' ? Seen::Value : Seen::Wrong;
      }

      s.skipSpace();
      const int sep = s.get();
      if (sep == '}') break;
      if (sep != ',') return std::nullopt;
    }
  }
  s.skipSpace();
  if (s.peek() >= 0) return std::nullopt;

  for (Seen f : seen)
    if (f == Seen::Wrong) return std::nullopt;
  if (seen[kTimestamp] == Seen::Value && !validTime(timestamp)) return std::nullopt;
  // A null or absent field reads as its zero value.
  if (seen[kTask] != Seen::Value) e.task.clear();
  if (seen[kBackend] != Seen::Value) e.backend.clear();
  if (seen[kModel] != Seen::Value) e.model.clear();
  if (seen[kError] != Seen::Value) e.error.clear();
  if (seen[kSuccess] != Seen::Value) e.success = false;
  if (seen[kLatency] != Seen::Value) e.latency_ms = 0;
  if (all && seen[kFeatures] == Seen::Value) {
    auto features = base::ParseJSON(featuresText);
    if (!features || !features->is_object()) return std::nullopt;
    e.features = std::move(*features);
  }
  return e;
}

std::optional<TaskExecution> DecodeExecution(std::string_view line, DecodeFields fields) {
  bool given = false;
  const std::function<std::string_view()> next = [&]() -> std::string_view {
    if (given) return {};
    given = true;
    return line;
  };
  return DecodeExecution(next, fields);
}

}  // namespace tarnvik::intelligence
