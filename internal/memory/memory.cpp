#include "internal/memory/memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/lines.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::memory {
namespace {

// Longer lines end the reading: whatever they hold is not a snippet worth
// sending, and it bounds what one line may cost.
constexpr size_t kMaxLine = 2 << 20;
constexpr size_t kMaxSnippet = 800;

// An open file, closed on every way out.
class File {
 public:
  // Only a regular file is read: a FIFO's plain open would wait for a
  // writer, and a device such as /dev/zero never ends.
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat st;
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Span {
  off_t offset;
  size_t size;
};

// Where the usable lines lie: every line up to the first one longer than
// kMaxLine, or up to a read error (the unfinished line is dropped then).
// Only the positions are kept, so the pass costs one buffer and at most one
// line whatever the file's size, and it stops as soon as a line grows too
// long, so an endless file costs no more than one such line.
std::vector<Span> lineSpans(int fd) {
  std::vector<Span> spans;
  off_t at = 0;
  const auto take = [&](const base::LineSplitter::Line& line) {
    spans.push_back({at, line.text.size()});
    at += static_cast<off_t>(line.text.size()) + 1;
    return true;
  };
  base::LineSplitter lines(kMaxLine);
  if (base::ReadLines(fd, lines, take)) lines.Finish(take);
  return spans;
}

// Reads length bytes at offset into out, reusing its storage; false when
// they cannot all be read (the file shrank, a read error).
bool readRange(int fd, off_t offset, size_t length, std::string& out) {
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A record, or nullopt for a line that is not an object whose known keys
// hold text (null counts as absent).
std::optional<Entry> decode(std::string_view line) {
  auto parsed = base::ParseJSON(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::json& v = *parsed;
  Entry e;
  struct Field {
    const char* key;
    std::string* into;
  };
  for (const Field& f : {Field{"timestamp", &e.timestamp}, Field{"kind", &e.kind}, Field{"language", &e.language},
                         Field{"file", &e.file}, Field{"snippet", &e.snippet}}) {
    auto it = v.find(f.key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *f.into = it->get_ref<const std::string&>();
  }
  return e;
}

// Whether a line may decode to a record of the lower-cased language: its
// text holds the language in any case, or a \u escape that might spell it.
// Decoding is the costly part of a lookup, and most lines of a large file
// are of other languages. An empty language can be a missing key, so every
// line may have it.
bool mayHaveLanguage(std::string_view line, std::string_view wanted) {
  if (wanted.empty() || line.find("\\u") != std::string_view::npos) return true;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(line.begin(), line.end(), wanted.begin(), wanted.end(),
                     [&](char a, char b) { return lower(a) == b; }) != line.end();
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// RFC 3339 date and time with whole seconds, in the record's own offset
// ("Z" for a zero one); nullopt when the text is not RFC 3339. The fields are
// rewritten as read, so no conversion to another zone can move the date.
std::optional<std::string> wholeSeconds(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return std::nullopt;
  const int month_days = kDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  size_t pos = 19;
  if (s[pos] == '.') {
    const size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  std::string_view zone = s.substr(pos);
  std::string out(s.substr(0, 19));
  if (zone == "Z") return out + "Z";
  int oh, om;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || zone[3] != ':' ||
      !digits(zone, 4, 2, om) || oh > 23 || om > 59)
    return std::nullopt;
  if (oh == 0 && om == 0) return out + "Z";
  return out + std::string(zone);
}

}  // namespace

std::string JSONLMemStore::LastRelevant(std::string_view language) const {
  const File file(Path);
  if (file.fd() < 0) return {};
  const std::vector<Span> spans = lineSpans(file.fd());

  // Only the last few records are shown, so the lines are decoded from the
  // end of the file and the walk stops once enough matching records are
  // found; every line is decoded only when fewer match.
  const size_t keep = MaxEntries > 0 ? static_cast<size_t>(MaxEntries) : 0;
  const std::string wanted = base::ToLower(language);
  std::vector<Entry> matching, any;  // newest first
  // Lines are read back in blocks of neighbours that grow from small (the
  // usual match lies near the end) to 1 MiB, so even a walk over the whole
  // file takes few reads.
  off_t block_size = 64 << 10;
  std::string block;
  for (size_t i = spans.size(); i > 0 && matching.size() < keep;
       block_size = std::min<off_t>(block_size * 2, 1 << 20)) {
    const off_t end = spans[i - 1].offset + static_cast<off_t>(spans[i - 1].size);
    size_t first = i - 1;
    while (first > 0 && end - spans[first - 1].offset <= block_size) --first;
    const off_t begin = spans[first].offset;
    if (!readRange(file.fd(), begin, static_cast<size_t>(end - begin), block)) break;
    for (size_t k = i; k-- > first && matching.size() < keep;) {
      const std::string_view line =
          base::TrimSpace(std::string_view(block).substr(static_cast<size_t>(spans[k].offset - begin), spans[k].size));
      if (line.empty() || (any.size() >= keep && !mayHaveLanguage(line, wanted))) continue;
      std::optional<Entry> e = decode(line);
      if (!e) continue;
      if (base::ToLower(e->language) == wanted) matching.push_back(*e);
      if (any.size() < keep) any.push_back(std::move(*e));
    }
    i = first;
  }
  const std::vector<Entry>& shown = matching.empty() ? any : matching;

  std::string out;
  for (size_t i = shown.size(); i-- > 0;) {
    if (out.size() >= static_cast<size_t>(std::max(GlobalMaxLen, 0))) break;
    const Entry& e = shown[i];
    out += Sprintf("• [%s] (%s) %s\n", wholeSeconds(e.timestamp).value_or(e.timestamp), e.language, e.file);
    if (e.snippet.size() > kMaxSnippet) {
      out.append(e.snippet, 0, kMaxSnippet);
      out += "...";
    } else {
      out += e.snippet;
    }
    out += "\n\n";
  }
  return out;
}

JSONLMemStore NewJSONLMemStore() {
  JSONLMemStore store;
  store.Path = files::UserPathOrLocal("memories.jsonl");
  return store;
}

}  // namespace tarnvik::memory
