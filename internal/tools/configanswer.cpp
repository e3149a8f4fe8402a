#include "internal/tools/configanswer.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"

namespace tarnvik::tools {

// The readers of YAML and TOML text that the answer checks use too
// (answercheck.cpp): the file's errors as the checks word them.
Result<std::vector<YAML::Node>> readYAML(std::string_view text);
Result<toml::table> readTOML(std::string_view text);

namespace {

// One setting as a reader of the file takes it: its path, its value as
// text (a string's own characters, other scalars as written) and what the
// value is ("str", "num", "bool", "null", "time", "map" and "list" for an
// empty one, or a tag of the file's own), so "false" and false differ.
struct Setting {
  std::string path, value, type;
};
using Settings = std::vector<Setting>;

// Settings past these bounds are no configuration file a person keeps, and
// aliases or nesting could otherwise make a small text a huge walk.
constexpr size_t kMaxSettings = 200000;
constexpr int kMaxDepth = 128;

struct TooLarge {};

void add(Settings& out, std::string path, std::string value, std::string type) {
  if (out.size() >= kMaxSettings) throw TooLarge{};
  out.push_back({std::move(path), std::move(value), std::move(type)});
}

std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string item(const std::string& path, size_t i) { return Sprintf("%s[%d]", path, static_cast<int>(i)); }

bool allOf(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// Whether a plain YAML scalar reads as a number in YAML 1.1 or 1.2:
// decimal, with "_" and a fraction or exponent, 0x, 0o, 0b, base 60
// ("22:22", which a 1.1 reader takes for 1342), .inf and .nan.
bool yamlNumber(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b'))
    return allOf(s.substr(2), s[1] == 'x' ? "0123456789abcdefABCDEF_" : s[1] == 'o' ? "01234567_" : "01_");
  if (s.empty() || !(base::IsDigit(s[0]) || (s[0] == '.' && s.size() > 1 && base::IsDigit(s[1])))) return false;
  size_t i = 0;
  while (i < s.size() && (base::IsDigit(s[i]) || s[i] == '_' || s[i] == ':')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (base::IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size()) return false;
    while (i < s.size() && base::IsDigit(s[i])) ++i;
  }
  return i == s.size();
}

// What a plain YAML scalar is to the readers that load such files: a YAML
// 1.1 reader takes yes, on and off for booleans and 2024-01-31 for a date,
// so quoting one of them changes what the program reading it sees.
std::string plainType(std::string_view s) {
  static constexpr std::string_view kBools[] = {"true", "false", "yes", "no", "on", "off"};
  for (std::string_view b : kBools) {
    std::string capital(b);
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    if (s == b || s == base::ToUpper(b) || s == capital) return "bool";
  }
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "null";
  if (yamlNumber(s)) return "num";
  if (s.size() >= 10 && allOf(s.substr(0, 4), "0123456789") && s[4] == '-') return "time";
  return "str";
}

// The type of a YAML scalar: "?" is a plain one, "!" a quoted or block
// one (a string), anything else an explicit tag.
std::string yamlType(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag == "?" || tag.empty()) return plainType(node.Scalar());
  if (tag == "!") return "str";
  static constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (tag.starts_with(kCore)) {
    const std::string_view name = std::string_view(tag).substr(kCore.size());
    if (name == "int" || name == "float") return "num";
    if (name == "str" || name == "bool" || name == "null") return std::string(name);
    if (name == "timestamp") return "time";
  }
  return tag;
}

void walkYAML(const YAML::Node& node, const std::string& path, Settings& out, int depth) {
  if (depth > kMaxDepth) throw TooLarge{};
  switch (node.Type()) {
    case YAML::NodeType::Map:
      if (node.size() == 0) add(out, path, "{}", "map");
      for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string key = it->first.IsScalar() ? it->first.Scalar() : "?";
        walkYAML(it->second, child(path, key), out, depth + 1);
      }
      break;
    case YAML::NodeType::Sequence:
      if (node.size() == 0) add(out, path, "[]", "list");
      {
        size_t i = 0;
        for (auto it = node.begin(); it != node.end(); ++it) walkYAML(*it, item(path, i++), out, depth + 1);
      }
      break;
    case YAML::NodeType::Scalar: add(out, path, node.Scalar(), yamlType(node)); break;
    case YAML::NodeType::Null: add(out, path, "null", "null"); break;
    case YAML::NodeType::Undefined: break;
  }
}

void walkJSON(const nlohmann::json& v, const std::string& path, Settings& out, int depth) {
  if (depth > kMaxDepth) throw TooLarge{};
  if (v.is_object()) {
    if (v.empty()) add(out, path, "{}", "map");
    for (auto it = v.begin(); it != v.end(); ++it) walkJSON(it.value(), child(path, it.key()), out, depth + 1);
  } else if (v.is_array()) {
    if (v.empty()) add(out, path, "[]", "list");
    for (size_t i = 0; i < v.size(); ++i) walkJSON(v[i], item(path, i), out, depth + 1);
  } else if (v.is_string()) {
    add(out, path, v.get<std::string>(), "str");
  } else {
    add(out, path, v.dump(), v.is_boolean() ? "bool" : v.is_null() ? "null" : "num");
  }
}

void walkTOML(const toml::node& node, const std::string& path, Settings& out, int depth) {
  if (depth > kMaxDepth) throw TooLarge{};
  if (const toml::table* t = node.as_table()) {
    if (t->empty()) add(out, path, "{}", "map");
    for (const auto& [key, value] : *t) walkTOML(value, child(path, key.str()), out, depth + 1);
  } else if (const toml::array* a = node.as_array()) {
    if (a->empty()) add(out, path, "[]", "list");
    for (size_t i = 0; i < a->size(); ++i) walkTOML(*a->get(i), item(path, i), out, depth + 1);
  } else if (const auto* s = node.as_string()) {
    add(out, path, s->get(), "str");
  } else {
    std::ostringstream value;
    node.visit([&value](const auto& v) { value << v; });
    add(out, path, value.str(), node.is_boolean() ? "bool" : node.is_number() ? "num" : "time");
  }
}

std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

// KEY=VALUE lines; a quoted value may run over several lines.
Settings envSettings(std::string_view text) {
  Settings out;
  const std::vector<std::string_view> lines = base::SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = base::TrimSpace(lines[i]);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("export ")) line = base::TrimSpace(line.substr(7));
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string value(base::TrimSpace(line.substr(eq + 1)));
    if (!value.empty() && (value[0] == '"' || value[0] == '\'') && (value.size() < 2 || value.back() != value[0])) {
      while (i + 1 < lines.size() && (value.size() < 2 || value.back() != value[0]))
        value += "\n" + std::string(base::TrimSpace(lines[++i]));
    }
    add(out, std::string(base::TrimSpace(line.substr(0, eq))), unquote(value), "str");
  }
  return out;
}

// [section] headers and key = value (or key: value) lines; an indented
// line continues the value above it.
Settings iniSettings(std::string_view text) {
  Settings out;
  std::string section;
  for (std::string_view raw : base::SplitLines(text)) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with(';') || line.starts_with('#')) continue;
    if (!out.empty() && (raw.starts_with(' ') || raw.starts_with('\t'))) {
      out.back().value += "\n" + std::string(line);
      continue;
    }
    if (line.starts_with('[') && line.ends_with(']')) {
      section = std::string(base::TrimSpace(line.substr(1, line.size() - 2)));
      continue;
    }
    const size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) continue;
    add(out, child(section, base::TrimSpace(line.substr(0, sep))), std::string(base::TrimSpace(line.substr(sep + 1))),
        "str");
  }
  return out;
}

// The settings of text read as kind; none when the kind has no reader or
// the text does not parse.
std::optional<Settings> settingsOf(FileKind kind, std::string_view text) {
  Settings out;
  try {
    switch (kind) {
      case FileKind::kYAML: {
        auto docs = readYAML(text);
        if (!docs) return std::nullopt;
        for (size_t i = 0; i < docs->size(); ++i) walkYAML((*docs)[i], i == 0 ? "" : item("", i), out, 0);
        return out;
      }
      case FileKind::kJSON: {
        auto parsed = base::ParseJSONWithComments(text);
        if (!parsed) return std::nullopt;
        walkJSON(*parsed, "", out, 0);
        return out;
      }
      case FileKind::kTOML: {
        // Two non-ASCII characters of one width read alike in the copy, so
        // a change from one to the other inside a value goes unseen here;
        // every other change shows.
        auto parsed = readTOML(text);
        if (!parsed) return std::nullopt;
        walkTOML(*parsed, "", out, 0);
        return out;
      }
      case FileKind::kEnv: return envSettings(text);
      case FileKind::kINI: return iniSettings(text);
      default: return std::nullopt;
    }
  } catch (const TooLarge&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::nullopt;
}

// The settings of a file's current text when the kind has a reader and the
// text reads as the kind; read only once it checks, since the libraries'
// loaders do not end on every broken stream.
std::optional<Settings> readableSettings(FileKind kind, std::string_view text) {
  if (kind == FileKind::kText || kind == FileKind::kGo || !checkAnswer(text, kind)) return std::nullopt;
  return settingsOf(kind, text);
}

// One part of a setting path ("a.b[2].c" is a, b, [2], c) in lower case,
// with the offset in the path just past it.
struct PathPart {
  std::string lower;
  size_t end;
};

std::vector<PathPart> parts(std::string_view path) {
  std::vector<PathPart> out;
  std::string cur;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '.') {
      if (!cur.empty()) out.push_back({base::ToLower(cur), i});
      cur.clear();
    } else if (c == '[') {
      if (!cur.empty()) out.push_back({base::ToLower(cur), i});
      cur = "[";
    } else if (c == ']' && cur.starts_with('[')) {
      out.push_back({cur + "]", i + 1});
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back({base::ToLower(cur), path.size()});
  return out;
}

// The setting the key names: the path's head up to where the key's parts
// first stand in it in a row ("server.port" in "app.server.port.x" is
// "app.server.port"), case aside; none when they do not.
struct KeyNode {
  std::string shown;               // as the file spells it
  std::vector<std::string> lower;  // its parts
};

std::optional<KeyNode> nodeOf(std::string_view path, const std::vector<PathPart>& key) {
  if (key.empty()) return std::nullopt;
  const std::vector<PathPart> p = parts(path);
  for (size_t i = 0; i + key.size() <= p.size(); ++i) {
    bool all = true;
    for (size_t k = 0; k < key.size() && all; ++k) all = p[i + k].lower == key[k].lower;
    if (!all) continue;
    KeyNode n{std::string(path.substr(0, p[i + key.size() - 1].end)), {}};
    for (size_t k = 0; k < i + key.size(); ++k) n.lower.push_back(p[k].lower);
    return n;
  }
  return std::nullopt;
}

// Whether path is the node or lies beneath it; exact: the node itself.
bool within(std::string_view path, const KeyNode& node, bool exact = false) {
  const std::vector<PathPart> p = parts(path);
  if (p.size() < node.lower.size() || (exact && p.size() != node.lower.size())) return false;
  for (size_t k = 0; k < node.lower.size(); ++k)
    if (p[k].lower != node.lower[k]) return false;
  return true;
}

// The settings the key names, each once, in the order the file has them.
std::vector<KeyNode> nodesOf(const Settings& settings, std::string_view key) {
  const std::vector<PathPart> keyParts = parts(key);
  std::vector<KeyNode> out;
  std::set<std::vector<std::string>> seen;
  for (const Setting& s : settings) {
    auto node = nodeOf(s.path, keyParts);
    if (node && seen.insert(node->lower).second) out.push_back(std::move(*node));
  }
  return out;
}

// The first few settings a bare key names; a file of hundreds of them
// needs no more to show the key is no key to change.
constexpr size_t kNamedNodes = 5;

Result<void> ambiguous(std::string_view shown, std::string_view key, const std::vector<KeyNode>& nodes) {
  const size_t named = std::min(nodes.size(), kNamedNodes);
  std::string names;
  for (size_t i = 0; i < named; ++i) names += (i == 0 ? "" : i + 1 == nodes.size() ? " and " : ", ") + nodes[i].shown;
  if (nodes.size() > named) names += Sprintf(" and %d more", static_cast<int>(nodes.size() - named));
  return Failf("%s matches %s in %s: give the whole key", key, names, shown);
}

// --- files without a reader: lines --------------------------------------------

// The word a line must hold to hold the key: the key's last part
// ("http.port" is held by "http: [port: 4000]" and by "port: 4000").
std::string keyWord(std::string_view key) {
  const std::vector<PathPart> p = parts(key);
  for (auto it = p.rbegin(); it != p.rend(); ++it)
    if (!it->lower.starts_with('[')) return it->lower;
  return base::ToLower(key);
}

bool keyWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool holdsWord(std::string_view line, std::string_view word) {
  if (word.empty()) return false;
  const std::string lower = base::ToLower(line);
  for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
    const size_t end = at + word.size();
    if ((at == 0 || !keyWordChar(lower[at - 1])) && (end == lower.size() || !keyWordChar(lower[end]))) return true;
  }
  return false;
}

// A text's lines without their line ends.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines = base::SplitLines(text);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string_view& line : lines)
    if (line.ends_with('\r')) line.remove_suffix(1);
  return lines;
}

size_t commonPrefix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

size_t commonSuffix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return n;
}

// Whether after is before with one stretch of it (the old value) replaced
// by value: the text around the value stays as it was. The stretch holds
// no "," or ";", which part one setting from the next on a line
// ("http: [port: 4000, ip: {0, 0, 0, 0}]").
bool setsValue(std::string_view before, std::string_view after, std::string_view value) {
  if (value.empty() || after.size() < value.size()) return false;
  // The value at p keeps before's first p characters and its last
  // after.size() - p - value.size(), and something of before lies between.
  const size_t rest = after.size() - value.size();
  if (before.size() <= rest) return false;
  const size_t head = commonPrefix(before, after), tail = commonSuffix(before, after);
  const size_t first = rest > tail ? rest - tail : 0, last = std::min(head, rest);
  if (first > last) return false;
  // Separators before each offset, so each place of the value is judged at once.
  std::vector<size_t> separators(before.size() + 1, 0);
  for (size_t i = 0; i < before.size(); ++i) separators[i + 1] = separators[i] + (before[i] == ',' || before[i] == ';');
  const size_t span = before.size() - rest;
  for (size_t at = after.find(value, first); at != std::string_view::npos && at <= last; at = after.find(value, at + 1))
    if (separators[at + span] == separators[at]) return true;
  return false;
}

// Every line that does not hold the key stays, in its place and byte for
// byte; a line that holds it stays or takes the value asked in place of
// one stretch of it, and there are as many of them between two other lines
// as before.
Result<void> checkLines(std::string_view shown, std::string_view before, std::string_view after, std::string_view key,
                        std::string_view value) {
  const std::string word = keyWord(key);
  const std::vector<std::string_view> was = linesOf(before), now = linesOf(after);
  std::vector<bool> wasKey(was.size()), nowKey(now.size());
  for (size_t i = 0; i < was.size(); ++i) wasKey[i] = holdsWord(was[i], word);
  for (size_t j = 0; j < now.size(); ++j) nowKey[j] = holdsWord(now[j], word);
  auto refuse = [&](size_t i) {
    return Failf("answer changes more than %s in %s: line %d", key, shown, static_cast<int>(i + 1));
  };
  for (size_t i = 0, j = 0;; ++i, ++j) {
    size_t ei = i, ej = j;
    while (ei < was.size() && wasKey[ei]) ++ei;
    while (ej < now.size() && nowKey[ej]) ++ej;
    if (ei - i != ej - j) return refuse(i);
    for (; i < ei; ++i, ++j)
      if (was[i] != now[j] && !setsValue(was[i], now[j], value)) return refuse(i);
    if (i == was.size() && j == now.size()) return Ok();
    if (i == was.size() || j == now.size() || was[i] != now[j]) return refuse(i);
  }
}

bool allowsComments(std::string_view shown) {
  const std::string path = base::ToLower(shown);
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dir = slash == std::string::npos ? "" : "/" + path.substr(0, slash);
  if (name.ends_with(".jsonc")) return true;
  if (!name.ends_with(".json")) return false;
  if (name.starts_with("tsconfig") || name == "jsconfig.json") return true;
  return dir.ends_with("/.vscode") || dir.ends_with("/.devcontainer");
}

bool hasComments(std::string_view text) {
  return !base::ParseJSON(text) && base::ParseJSONWithComments(text).has_value();
}

}  // namespace

Result<bool> holdsKey(std::string_view shown, FileKind kind, std::string_view content, std::string_view key) {
  try {
    const auto settings = readableSettings(kind, content);
    if (!settings) {
      const std::string word = keyWord(key);
      for (std::string_view line : linesOf(content))
        if (holdsWord(line, word)) return true;
      return false;
    }
    const std::vector<KeyNode> nodes = nodesOf(*settings, key);
    if (nodes.size() > 1) return Fail(ambiguous(shown, key, nodes).error());
    return !nodes.empty();
  } catch (const TooLarge&) {
    return Failf("%s has too many settings to find %s in", shown, key);
  }
}

Result<void> checkChangesOnlyKey(std::string_view shown, FileKind kind, std::string_view before, std::string_view after,
                                 std::string_view key, std::string_view value) {
  try {
    const auto was = readableSettings(kind, before);
    if (!was) return checkLines(shown, before, after, key, value);
    if (!checkAnswer(after, kind)) return Ok();  // the answer's own check names what is wrong with it
    const auto now = settingsOf(kind, after);
    if (!now) return Ok();
    const std::vector<KeyNode> nodes = nodesOf(*was, key);
    if (nodes.size() > 1) return ambiguous(shown, key, nodes);
    const KeyNode* node = nodes.empty() ? nullptr : &nodes[0];
    auto refuse = [&](const std::string& path) {
      return Failf("answer changes more than %s in %s: %s", key, shown, path);
    };

    // Every other setting reads as it did: the same values in the same
    // order however often it stands, so a second entry (which a reader
    // that takes the last one would obey) is a change too.
    using Values = std::vector<std::pair<std::string_view, std::string_view>>;
    std::map<std::string_view, Values, std::less<>> oldValues, newValues;
    for (const Setting& s : *was)
      if (!node || !within(s.path, *node)) oldValues[s.path].emplace_back(s.type, s.value);
    for (const Setting& s : *now)
      if (!node || !within(s.path, *node)) newValues[s.path].emplace_back(s.type, s.value);
    for (const Setting& s : *was) {
      if (node && within(s.path, *node)) continue;
      auto it = newValues.find(s.path);
      if (it == newValues.end() || it->second != oldValues[s.path]) return refuse(s.path);
    }
    for (const Setting& s : *now)
      if ((!node || !within(s.path, *node)) && !oldValues.contains(s.path)) return refuse(s.path);
    if (!node) return Ok();

    // The key holds the value asked, as one value, as often as it stood.
    size_t had = 0, has = 0;
    for (const Setting& s : *was) had += within(s.path, *node, true);
    for (const Setting& s : *now) {
      if (!within(s.path, *node)) continue;
      if (!within(s.path, *node, true))
        return Failf("answer sets %s to more than one value in %s: %s", node->shown, shown, s.path);
      std::string_view v = s.value;
      if (s.type == "str")
        while (v.ends_with('\n')) v.remove_suffix(1);
      if (v != value) return Failf("answer sets %s to %s in %s, not %s", node->shown, s.value, shown, value);
      ++has;
    }
    if (has == 0) return Failf("answer leaves no %s in %s", node->shown, shown);
    if (has > std::max<size_t>(had, 1))
      return Failf("answer repeats %s in %s: %d entries where it had %d", node->shown, shown, static_cast<int>(has),
                   static_cast<int>(std::max<size_t>(had, 1)));
  } catch (const TooLarge&) {
    return Failf("answer changes more than %s in %s: too many settings to compare", key, shown);
  }
  return Ok();
}

Result<void> checkJSONComments(std::string_view shown, const std::string* before, std::string_view after) {
  if (allowsComments(shown)) return Ok();
  if (before && hasComments(*before)) return Ok();
  if (base::ParseJSON(after)) return Ok();
  if (!base::ParseJSONWithComments(after)) return Ok();
  const size_t slash = shown.rfind('/');
  return Failf("answer is not valid JSON: %s takes no comments",
               slash == std::string_view::npos ? shown : shown.substr(slash + 1));
}

}  // namespace tarnvik::tools
