#include "internal/memory/memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::memory {
namespace {

// Longer lines end the reading: whatever they hold is not a snippet worth
// sending, and it bounds what one line may cost.
constexpr size_t kMaxLine = 2 << 20;
constexpr size_t kMaxSnippet = 800;

// The file's bytes up to a read error; nullopt when it cannot be opened.
std::optional<std::string> readUpToError(const std::string& path, bool& failed) {
  failed = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The lines that count: those before the first over-long line. After a read
// error the unfinished last line is dropped as well.
std::vector<std::string_view> splitLines(std::string_view data, bool read_failed) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < data.size()) {
    const void* hit = std::memchr(data.data() + pos, '\n', data.size() - pos);
    const size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - data.data()) : data.size();
    if (end - pos > kMaxLine) break;
    if (!hit && read_failed) break;
    lines.push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// A record, or nullopt for a line that is not an object whose known keys
// hold text (null counts as absent).
std::optional<Entry> decode(std::string_view line) {
  nlohmann::json v = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  Entry e;
  struct Field { const char* key; std::string* into; };
  for (const Field& f : {Field{"timestamp", &e.timestamp}, Field{"kind", &e.kind},
                         Field{"language", &e.language}, Field{"file", &e.file}, Field{"snippet", &e.snippet}}) {
    auto it = v.find(f.key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *f.into = it->get_ref<const std::string&>();
  }
  return e;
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
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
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
  bool read_failed = false;
  const std::optional<std::string> data = readUpToError(Path, read_failed);
  if (!data) return {};
  const std::vector<std::string_view> lines = splitLines(*data, read_failed);

  // Only the last few records are shown, so the file is decoded from its end
  // and the walk stops once enough matching records are found; the whole file
  // is decoded only when fewer match.
  const size_t keep = MaxEntries > 0 ? static_cast<size_t>(MaxEntries) : 0;
  const std::string wanted = base::ToLower(language);
  std::vector<Entry> matching, any;  // newest first
  for (size_t i = lines.size(); i-- > 0 && matching.size() < keep;) {
    const std::string_view line = base::TrimSpace(lines[i]);
    if (line.empty()) continue;
    std::optional<Entry> e = decode(line);
    if (!e) continue;
    if (base::ToLower(e->language) == wanted) matching.push_back(*e);
    if (any.size() < keep) any.push_back(std::move(*e));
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
  const std::string home = files::HomeDir();
  store.Path = home.empty() ? std::string(".tarnvik/memories.jsonl") : files::Join(home, ".tarnvik/memories.jsonl");
  return store;
}

}  // namespace tarnvik::memory
