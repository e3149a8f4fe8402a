// The cache file's JSON, written and read by hand: a cache hit has to read
// the whole graph back within a few milliseconds, so the reader fills the
// maps as it goes instead of building a document first.

#include "internal/graph/cachefile.hpp"

#include <algorithm>
#include <charconv>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/unicode.hpp"
#include "internal/graph/cache.hpp"
#include "internal/graph/workers.hpp"

namespace tarnvik::graph {
namespace {

void writeString(std::string& out, std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (!plain) {
    out += base::MarshalJSON(base::json(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

void writeInt(std::string& out, int64_t v) {
  char buf[24];
  // 24 bytes hold any int64 in decimal, so the conversion always fits.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void writeScore(std::string& out, double score) {
  // A score of exactly 1 is written as "1". Any other value is written by the library.
  if (score == 1) out += '1';
  else out += base::MarshalJSON(base::json(score));
}

// Where an ID's decimal text sorts among others, as a key compared as
// numbers: a minus sign first, then the digits of its magnitude aligned to
// the left in 19 places, then their count, so "1" < "10" < "19" < "2".
struct DecimalKey {
  // False sorts first, just as '-' sorts before every digit.
  bool nonNegative;
  // Example: 19 aligns to 1900000000000000000 and 2 to 2000000000000000000, so "19" comes before
  // "2".
  uint64_t digits;
  // Breaks ties between texts that align to the same digits: "1" and "10" both align to 10^18, and
  // the shorter text comes first.
  int count;
  auto operator<=>(const DecimalKey&) const = default;
};

DecimalKey decimalKeyOf(int64_t v) {
  // Every magnitude of an int64, its lowest too, is below 10^19 and fits.
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  int count = 1;
  for (uint64_t rest = magnitude; rest >= 10; rest /= 10) ++count;
  uint64_t aligned = magnitude;
  // Pads the digits on the right up to 19 places. Example: 10 has count 2 and is multiplied by 10
  // seventeen times, giving 10^18.
  for (int i = count; i < 19; ++i) aligned *= 10;
  return {v >= 0, aligned, count};
}

// Map keys of node IDs in the order of their decimal text, as JSON objects
// with text keys are written.
template <typename Map>
std::vector<std::pair<NodeID, const typename Map::mapped_type*>> byDecimalKey(const Map& m) {
  struct Entry {
    DecimalKey key;
    NodeID id;
    const typename Map::mapped_type* value;
  };
  std::vector<Entry> entries;
  entries.reserve(m.size());
  // The pointers refer to the map's values and stay valid only while the map is left unchanged.
  for (const auto& [id, value] : m) entries.push_back({decimalKeyOf(id), id, &value});
  // Distinct IDs always give distinct keys, so an unstable sort still yields one order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<std::pair<NodeID, const typename Map::mapped_type*>> keys;
  keys.reserve(entries.size());
  for (const Entry& e : entries) keys.emplace_back(e.id, e.value);
  return keys;
}

// The first 8 bytes of a text as a number that orders as they do (a
// shorter text padded with zero bytes), so most comparisons of two paths
// need not look further.
uint64_t leadingBytes(std::string_view s) {
  uint64_t lead = 0;
  // Byte i goes into the i-th byte from the top, so "ab" gives 0x6162000000000000. Texts that
  // share their first 8 bytes, or that differ only by trailing zero bytes, tie here and need a
  // full comparison.
  for (size_t i = 0; i < 8; ++i) lead = lead << 8 | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return lead;
}

struct PathEntry {
  uint64_t lead;  // leadingBytes(path)
  // Views into the keys of the graph's Paths map.
  std::string_view path;
  NodeID id;
};

// A node ID as an object key: its digits need no escaping.
void writeKey(std::string& out, NodeID id) {
  out += '"';
  writeInt(out, id);
  out += "\":";
}

void writeEdges(std::string& out, const std::unordered_map<NodeID, std::vector<NodeID>>& edges) {
  const auto lists = byDecimalKey(edges);
  // Written straight into space reserved for the longest text they can
  // take: an ID is at most 20 characters, a list's key with its quotes,
  // colon, brackets and comma 6 more, each element a comma more.
  constexpr size_t kIDMax = 20;
  // Two bytes are for the braces. Example: one list under key 3 with two targets reserves 2 + 26 +
  // 2*21 = 70 bytes for the 11 characters of {"3":[1,2]}.
  size_t most = 2;
  for (const auto& [key, list] : lists) most += kIDMax + 6 + list->size() * (kIDMax + 1);
  const size_t start = out.size();
  // The length returned from the lambda cuts the string back to the bytes actually written.
  out.resize_and_overwrite(start + most, [&](char* buf, size_t) {
    char* at = buf + start;
    // An int64 takes at most 20 characters, so the limit never cuts a number short.
    auto id = [&](NodeID v) { at = std::to_chars(at, at + kIDMax, v).ptr; };
    *at++ = '{';
    bool first = true;
    for (const auto& [key, list] : lists) {
      if (!first) *at++ = ',';
      first = false;
      *at++ = '"';
      id(key);
      *at++ = '"';
      *at++ = ':';
      *at++ = '[';
      for (size_t i = 0; i < list->size(); ++i) {
        if (i > 0) *at++ = ',';
        id((*list)[i]);
      }
      *at++ = ']';
    }
    *at++ = '}';
    return static_cast<size_t>(at - buf);
  });
}

// A reader over the entry's text; the first error stops it and is kept.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  const Error& error() const { return err_; }
  bool ok() const { return !err_; }

  // Only the first error is kept, with its offset, so a later "bad value" from object does not
  // replace the real cause. The function always returns false, so callers can return it directly.
  bool fail(std::string_view what) {
    if (!err_) err_ = Error(Sprintf("invalid cache entry: %s at offset %d", what, pos_), ErrorCode::kInvalid);
    return false;
  }

  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }
  bool peek(char c) {
    ws();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool expect(char c) {
    if (!peek(c)) return fail(Sprintf("expected %q", std::string(1, c)));
    ++pos_;
    return true;
  }
  bool atEnd() {
    ws();
    return pos_ == s_.size();
  }
  // Consumes "null" when it comes next.
  bool null() {
    ws();
    if (s_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    return true;
  }

  // A string; the view points into the text or, when the string holds
  // escapes, into scratch.
  bool string(std::string_view& out, std::string& scratch) {
    if (!expect('"')) return false;
    const size_t start = pos_;
    // The fast scan stops at a quote, a backslash, a control byte or the end of the text.
    while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' && static_cast<unsigned char>(s_[pos_]) >= 0x20)
      ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '"') {
      out = s_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    // Slow path: the plain prefix is copied, and the rest is decoded byte by byte into scratch.
    scratch.assign(s_.substr(start, pos_ - start));
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') {
        out = scratch;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        scratch += c;
        continue;
      }
      // A backslash as the last byte leaves the loop and is reported as an unterminated string.
      if (pos_ >= s_.size()) break;
      const char e = s_[pos_++];
      switch (e) {
        case '"': scratch += '"'; break;
        case '\\': scratch += '\\'; break;
        case '/': scratch += '/'; break;
        case 'b': scratch += '\b'; break;
        case 'f': scratch += '\f'; break;
        case 'n': scratch += '\n'; break;
        case 'r': scratch += '\r'; break;
        case 't': scratch += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            const size_t back = pos_;
            pos_ += 2;
            uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else pos_ = back;
          }
          // A lone surrogate reads as the replacement character.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          base::AppendUTF8(scratch, cp);
          break;
        }
        default: return fail("bad escape in string");
      }
    }
    return fail("unterminated string");
  }

  // from_chars rejects values out of range and a leading '+'. The check after it rejects a
  // fraction or exponent, so 1.0 and 1e3 are not integers.
  bool integer(int64_t& out) {
    ws();
    const char* begin = s_.data() + pos_;
    const char* end = s_.data() + s_.size();
    auto r = std::from_chars(begin, end, out);
    if (r.ec != std::errc() || r.ptr == begin) return fail("expected an integer");
    pos_ += static_cast<size_t>(r.ptr - begin);
    if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) return fail("expected an integer");
    return true;
  }

  // Reads decimal and exponent forms, e.g. -1.5e3 as -1500.
  bool number(double& out) {
    ws();
    const char* begin = s_.data() + pos_;
    const char* end = s_.data() + s_.size();
    auto r = std::from_chars(begin, end, out);
    if (r.ec != std::errc() || r.ptr == begin) return fail("expected a number");
    pos_ += static_cast<size_t>(r.ptr - begin);
    return true;
  }

  // Passes over one value of any kind.
  bool skip(int depth = 0) {
    // Each nested object or array adds one level of depth, so the test's 100000 brackets fail at
    // depth 65 instead of recursing further.
    if (depth > 64) return fail("nesting too deep");
    ws();
    if (pos_ >= s_.size()) return fail("unexpected end");
    std::string scratch;
    std::string_view sv;
    switch (s_[pos_]) {
      case '"': return string(sv, scratch);
      // Keys of a skipped object are read and then ignored.
      case '{': return object([&](std::string_view) { return skip(depth + 1); });
      case '[': return array([&] { return skip(depth + 1); });
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: {
        double d;
        return number(d);
      }
    }
  }

  // An object, handing each key to member, which reads the value.
  template <typename F>
  bool object(F&& member) {
    if (!expect('{')) return false;
    if (peek('}')) {
      ++pos_;
      return true;
    }
    std::string scratch;
    for (;;) {
      std::string_view key;
      if (!string(key, scratch) || !expect(':')) return false;
      if (!member(key)) return fail("bad value");
      if (peek(',')) {
        ++pos_;
        continue;
      }
      return expect('}');
    }
  }

  template <typename F>
  bool array(F&& element) {
    if (!expect('[')) return false;
    if (peek(']')) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!element()) return fail("bad element");
      if (peek(',')) {
        ++pos_;
        continue;
      }
      return expect(']');
    }
  }

 private:
  // Called once the first character has matched, and checks the whole word.
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return fail("unexpected character");
    pos_ += w.size();
    return true;
  }

  // Exactly four hex digits are needed, in either case.
  bool hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return fail("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<uint32_t>(c - 'A' + 10);
      else return fail("bad \\u escape");
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  Error err_;
};

// The whole key has to be an integer: "1x", "+1" and "" are rejected, while "01" reads as 1.
bool decimalKey(std::string_view key, NodeID& id) {
  auto r = std::from_chars(key.data(), key.data() + key.size(), id);
  return r.ec == std::errc() && r.ptr == key.data() + key.size() && !key.empty();
}

// Unknown keys are skipped and missing ones keep the Node's defaults. Whether the ID matches its
// key is checked later, in checkGraph.
bool readNode(Reader& r, Node& node) {
  std::string scratch;
  return r.object([&](std::string_view key) {
    std::string_view text;
    if (key == "ID") return r.integer(node.ID);
    if (key == "Path") {
      if (!r.string(text, scratch)) return false;
      node.Path.assign(text);
      return true;
    }
    if (key == "Type") {
      if (!r.string(text, scratch)) return false;
      node.Type.assign(text);
      return true;
    }
    if (key == "Score") return r.number(node.Score);
    return r.skip();
  });
}

// A null map or a null list is taken as empty. A repeated key clears its list first, so the last
// occurrence wins.
bool readEdges(Reader& r, std::unordered_map<NodeID, std::vector<NodeID>>& edges) {
  if (r.null()) return true;
  return r.object([&](std::string_view key) {
    NodeID id;
    if (!decimalKey(key, id)) return r.fail("node key is not a number");
    std::vector<NodeID>& list = edges[id];
    list.clear();
    if (r.null()) return true;
    return r.array([&] {
      NodeID to;
      if (!r.integer(to)) return false;
      list.push_back(to);
      return true;
    });
  });
}

// A null graph leaves the graph empty. The reserve for Paths helps only when Nodes came first, as
// encodeEntry writes them.
bool readGraph(Reader& r, Graph& g) {
  if (r.null()) return true;
  return r.object([&](std::string_view key) {
    if (key == "Nodes") {
      if (r.null()) return true;
      return r.object([&](std::string_view k) {
        NodeID id;
        if (!decimalKey(k, id)) return r.fail("node key is not a number");
        Node node;
        if (!readNode(r, node)) return false;
        // A repeated node key keeps the last node.
        g.Nodes.insert_or_assign(id, std::move(node));
        return true;
      });
    }
    if (key == "Paths") {
      if (r.null()) return true;
      g.Paths.reserve(g.Nodes.size());
      return r.object([&](std::string_view path) {
        std::string owned(path);
        NodeID id;
        if (!r.integer(id)) return false;
        g.Paths.insert_or_assign(std::move(owned), id);
        return true;
      });
    }
    if (key == "OutEdges") return readEdges(r, g.OutEdges);
    if (key == "InEdges") return readEdges(r, g.InEdges);
    if (key == "NextID") return r.integer(g.NextID);
    return r.skip();
  });
}

Error invalid(std::string message) { return Error("invalid cache entry: " + message, ErrorCode::kInvalid); }

}  // namespace

std::string encodeEntry(std::string_view hash, base::TimePoint timestamp, const Graph& g) {
  // The four maps are written on threads of their own, each into its own
  // text, and joined in order: on a large graph each costs about as much.
  std::string parts[4];
  // Four workers are used only from 1024 nodes up. Either way, each part is written into its own
  // string, so the output is the same.
  parallelFor(4, g.Nodes.size() >= 1024 ? 4 : 1, [&](size_t, size_t part) {
    std::string& out = parts[part];
    switch (part) {
      case 0: {
        out.reserve(g.Nodes.size() * 64);
        bool first = true;
        for (const auto& [key, node] : byDecimalKey(g.Nodes)) {
          if (!first) out += ',';
          first = false;
          writeKey(out, key);
          out += "{\"ID\":";
          writeInt(out, node->ID);
          out += ",\"Path\":";
          writeString(out, node->Path);
          out += ",\"Type\":";
          writeString(out, node->Type);
          out += ",\"Score\":";
          writeScore(out, node->Score);
          out += '}';
        }
        break;
      }
      case 1: {
        out.reserve(g.Paths.size() * 32);
        std::vector<PathEntry> paths;
        paths.reserve(g.Paths.size());
        for (const auto& [path, id] : g.Paths) paths.push_back({leadingBytes(path), path, id});
        // Leading bytes order the same way as the bytes themselves, so this gives plain byte order
        // of the paths, with full comparisons only on ties.
        std::sort(paths.begin(), paths.end(), [](const PathEntry& a, const PathEntry& b) {
          return a.lead != b.lead ? a.lead < b.lead : a.path < b.path;
        });
        bool first = true;
        for (const auto& [lead, path, id] : paths) {
          if (!first) out += ',';
          first = false;
          writeString(out, path);
          out += ':';
          writeInt(out, id);
        }
        break;
      }
      // writeEdges emits the braces itself, so the outer text adds none for these two maps.
      case 2: writeEdges(out, g.OutEdges); break;
      case 3: writeEdges(out, g.InEdges); break;
    }
  });
  std::string out;
  out.reserve(160 + parts[0].size() + parts[1].size() + parts[2].size() + parts[3].size());
  out += "{\"hash\":";
  writeString(out, hash);
  out += ",\"timestamp\":";
  writeString(out, base::FormatRFC3339Nano(timestamp));
  out += ",\"graph\":{\"Nodes\":{";
  out += parts[0];
  out += "},\"Paths\":{";
  out += parts[1];
  out += "},\"OutEdges\":";
  out += parts[2];
  out += ",\"InEdges\":";
  out += parts[3];
  out += ",\"NextID\":";
  writeInt(out, g.NextID);
  // Closes the graph and the entry, and ends the text with its single newline.
  out += "}}\n";
  return out;
}

// Each node has to sit under its own ID and be indexed by its path. Two nodes sharing a path fail
// here, because the index maps the path to only one of them. The equal sizes then leave no extra
// path, edges may name only existing nodes, and NextID must be above the highest ID.
Error checkGraph(const Graph& g) {
  // highest starts at 0, so when every ID is negative NextID only has to be above 0. Example: IDs
  // 1 to 11 pass with NextID 12 and fail with 2.
  NodeID highest = 0;
  for (const auto& [id, node] : g.Nodes) {
    if (node.ID != id) return invalid(Sprintf("node %d holds the ID %d", id, node.ID));
    auto it = g.Paths.find(node.Path);
    if (it == g.Paths.end() || it->second != id) return invalid(Sprintf("node %d is not indexed by its path", id));
    highest = std::max(highest, id);
  }
  if (g.Paths.size() != g.Nodes.size()) return invalid("the path index and the nodes differ");
  for (const auto* edges : {&g.OutEdges, &g.InEdges}) {
    for (const auto& [id, list] : *edges) {
      if (!g.Nodes.contains(id)) return invalid(Sprintf("an edge list names the missing node %d", id));
      for (NodeID to : list)
        if (!g.Nodes.contains(to)) return invalid(Sprintf("an edge names the missing node %d", to));
    }
  }
  // An empty graph has no rule on NextID.
  if (!g.Nodes.empty() && g.NextID <= highest)
    return invalid(Sprintf("the next ID %d is not above %d", g.NextID, highest));
  return Error();
}

std::string EncodeEntry(const CacheEntry& entry) { return encodeEntry(entry.hash, entry.timestamp, entry.graph); }

Result<CacheEntry> DecodeEntry(std::string_view text) {
  CacheEntry entry;
  Reader r(text);
  std::string scratch;
  bool hasTimestamp = false;
  // Top-level keys may come in any order, and unknown keys are skipped.
  const bool read = r.object([&](std::string_view key) {
    std::string_view value;
    if (key == "hash") {
      if (!r.string(value, scratch)) return false;
      entry.hash.assign(value);
      return true;
    }
    if (key == "timestamp") {
      if (!r.string(value, scratch)) return false;
      auto t = base::ParseRFC3339(value);
      if (!t) return r.fail("bad timestamp");
      entry.timestamp = *t;
      hasTimestamp = true;
      return true;
    }
    if (key == "graph") return readGraph(r, entry.graph);
    return r.skip();
  });
  // Falls back to a general message when reading failed with no error kept.
  if (!read) return Fail(r.error() ? r.error() : invalid("unreadable"));
  // Only whitespace may follow the object, so a second entry appended after the first is rejected.
  if (!r.atEnd()) return Fail(invalid("text after the entry"));
  if (!hasTimestamp) return Fail(invalid("no timestamp"));
  if (Error e = checkGraph(entry.graph)) return Fail(e);
  return entry;
}

}  // namespace tarnvik::graph
