#include "internal/tools/configanswer.hpp"

#include <cctype>
#include <exception>
#include <map>
#include <optional>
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

// A copy of TOML text that the library reads without tripping over the
// characters it mishandles (answercheck.cpp keeps the list).
std::string tomlReadableCopy(std::string_view text);

namespace {

// A file's settings: each path with its value as text, in the order read.
using Settings = std::vector<std::pair<std::string, std::string>>;

// Settings past these bounds are no configuration file a person keeps, and
// aliases or nesting could otherwise make a small text a huge walk.
constexpr size_t kMaxSettings = 200000;
constexpr int kMaxDepth = 128;

struct TooLarge {};

void add(Settings& out, std::string path, std::string value) {
  if (out.size() >= kMaxSettings) throw TooLarge{};
  out.emplace_back(std::move(path), std::move(value));
}

std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string item(const std::string& path, size_t i) { return Sprintf("%s[%d]", path, static_cast<int>(i)); }

void walkYAML(const YAML::Node& node, const std::string& path, Settings& out, int depth) {
  if (depth > kMaxDepth) throw TooLarge{};
  switch (node.Type()) {
    case YAML::NodeType::Map:
      if (node.size() == 0) add(out, path, "{}");
      for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string key = it->first.IsScalar() ? it->first.Scalar() : "?";
        walkYAML(it->second, child(path, key), out, depth + 1);
      }
      break;
    case YAML::NodeType::Sequence:
      if (node.size() == 0) add(out, path, "[]");
      {
        size_t i = 0;
        for (auto it = node.begin(); it != node.end(); ++it) walkYAML(*it, item(path, i++), out, depth + 1);
      }
      break;
    case YAML::NodeType::Scalar: add(out, path, node.Scalar()); break;
    case YAML::NodeType::Null: add(out, path, "null"); break;
    case YAML::NodeType::Undefined: break;
  }
}

void walkJSON(const nlohmann::json& v, const std::string& path, Settings& out, int depth) {
  if (depth > kMaxDepth) throw TooLarge{};
  if (v.is_object()) {
    if (v.empty()) add(out, path, "{}");
    for (auto it = v.begin(); it != v.end(); ++it) walkJSON(it.value(), child(path, it.key()), out, depth + 1);
  } else if (v.is_array()) {
    if (v.empty()) add(out, path, "[]");
    for (size_t i = 0; i < v.size(); ++i) walkJSON(v[i], item(path, i), out, depth + 1);
  } else {
    add(out, path, v.dump());
  }
}

void walkTOML(const toml::node& node, const std::string& path, Settings& out, int depth) {
  if (depth > kMaxDepth) throw TooLarge{};
  if (const toml::table* t = node.as_table()) {
    if (t->empty()) add(out, path, "{}");
    for (const auto& [key, value] : *t) walkTOML(value, child(path, key.str()), out, depth + 1);
  } else if (const toml::array* a = node.as_array()) {
    if (a->empty()) add(out, path, "[]");
    for (size_t i = 0; i < a->size(); ++i) walkTOML(*a->get(i), item(path, i), out, depth + 1);
  } else {
    std::ostringstream value;
    node.visit([&value](const auto& v) { value << v; });
    add(out, path, value.str());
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
    add(out, std::string(base::TrimSpace(line.substr(0, eq))), unquote(value));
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
      out.back().second += "\n" + std::string(line);
      continue;
    }
    if (line.starts_with('[') && line.ends_with(']')) {
      section = std::string(base::TrimSpace(line.substr(1, line.size() - 2)));
      continue;
    }
    const size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) continue;
    add(out, child(section, base::TrimSpace(line.substr(0, sep))), std::string(base::TrimSpace(line.substr(sep + 1))));
  }
  return out;
}

// The settings of text read as kind; none when it does not parse.
std::optional<Settings> settingsOf(FileKind kind, std::string_view text) {
  Settings out;
  try {
    switch (kind) {
      case FileKind::kYAML: {
        const std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
        for (size_t i = 0; i < docs.size(); ++i) walkYAML(docs[i], i == 0 ? "" : item("", i), out, 0);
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
        const toml::table parsed = toml::parse(tomlReadableCopy(text));
        walkTOML(parsed, "", out, 0);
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

// A setting path in its parts: "a.b[2].c" is a, b, [2], c.
std::vector<std::string> parts(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '.') {
      if (!cur.empty()) out.push_back(base::ToLower(cur));
      cur.clear();
    } else if (c == '[') {
      if (!cur.empty()) out.push_back(base::ToLower(cur));
      cur = "[";
    } else if (c == ']' && cur.starts_with('[')) {
      out.push_back(cur + "]");
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(base::ToLower(cur));
  return out;
}

// Whether the key's parts stand in the path's parts in a row.
bool underKey(std::string_view path, const std::vector<std::string>& key) {
  if (key.empty()) return false;
  const std::vector<std::string> p = parts(path);
  for (size_t i = 0; i + key.size() <= p.size(); ++i) {
    bool all = true;
    for (size_t k = 0; k < key.size() && all; ++k) all = p[i + k] == key[k];
    if (all) return true;
  }
  return false;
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

Result<void> checkChangesOnlyKey(std::string_view shown, FileKind kind, std::string_view before, std::string_view after,
                                 std::string_view key) {
  // A current text that is no file of its kind has nothing to compare;
  // read only once it checks, since the libraries' loaders do not end on
  // every broken stream.
  if (!checkAnswer(before, kind) || !checkAnswer(after, kind)) return Ok();
  try {
    const auto was = settingsOf(kind, before);
    if (!was) return Ok();
    const auto now = settingsOf(kind, after);
    // The answer's own check names what is wrong with it.
    if (!now) return Ok();
    const std::vector<std::string> keyParts = parts(key);
    const std::map<std::string, std::string, std::less<>> newValues(now->begin(), now->end());
    const std::map<std::string, std::string, std::less<>> oldValues(was->begin(), was->end());
    auto refuse = [&](const std::string& path) {
      return Failf("answer changes more than %s in %s: %s", key, shown, path);
    };
    for (const auto& [path, value] : *was) {
      if (underKey(path, keyParts)) continue;
      auto it = newValues.find(path);
      if (it == newValues.end() || it->second != value) return refuse(path);
    }
    for (const auto& [path, value] : *now) {
      if (underKey(path, keyParts)) continue;
      if (!oldValues.contains(path)) return refuse(path);
    }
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
