/*
 * Builds, writes and reads the context layer's configuration. EncodeContextConfig assembles a
 * YamlValue tree in a fixed key order and emits it as text. DecodeContextConfig parses the text
 * with ParseYaml and walks the nodes, copying only known keys into a ContextConfig that starts
 * empty. Unknown keys are skipped. Problems are gathered on a YamlDecoder and turned into a
 * failure after the walk, while an exception during the walk becomes a failure at once.
 */
#include "internal/config/contextconfig.hpp"

#include "internal/config/yamlio.hpp"

namespace tarnvik::config {

// warp is on with WARP.md and cursor is off. The three context paths are assigned in the order
// shared, next, roadmap.
ContextConfig DefaultContextConfig() {
  ContextConfig c;
  c.context = {"context/shared.md", "context/next.md", "context/roadmap.md"};
  c.auto_load = {"shared", "next"};
  c.integrations.warp = {true, "WARP.md"};
  c.integrations.cursor = {false, ".cursor/docs"};
  return c;
}

// Keys are emitted in the order they are added. The test compares the full text, so reordering the
// Add calls changes the expected output.
std::string EncodeContextConfig(const ContextConfig& c) {
  YamlValue paths = YamlValue::Map();
  paths.Add("shared", YamlValue::Text(c.context.shared));
  paths.Add("next", YamlValue::Text(c.context.next));
  paths.Add("roadmap", YamlValue::Text(c.context.roadmap));
  YamlValue auto_load = YamlValue::List();
  for (const std::string& name : c.auto_load) auto_load.Push(YamlValue::Text(name));
  YamlValue warp = YamlValue::Map();
  warp.Add("enabled", YamlValue::Bool(c.integrations.warp.enabled));
  warp.Add("rule_path", YamlValue::Text(c.integrations.warp.rule_path));
  YamlValue cursor = YamlValue::Map();
  cursor.Add("enabled", YamlValue::Bool(c.integrations.cursor.enabled));
  cursor.Add("doc_path", YamlValue::Text(c.integrations.cursor.doc_path));
  YamlValue integrations = YamlValue::Map();
  integrations.Add("warp", std::move(warp));
  integrations.Add("cursor", std::move(cursor));
  YamlValue root = YamlValue::Map();
  root.Add("context", std::move(paths));
  root.Add("auto_load", std::move(auto_load));
  root.Add("integrations", std::move(integrations));
  return root.Emit();
}

Result<ContextConfig> DecodeContextConfig(std::string_view text) {
  auto doc = ParseYaml(text);
  if (!doc) return Fail(doc.error());
  ContextConfig c;
  YamlDecoder d;
  try {
    if (d.Map(*doc)) {
      for (const auto& it : *doc) {
        const std::string key = it.first.Scalar();
        const YAML::Node v = it.second;
        if (key == "context") {
          if (!d.Map(v)) continue;
          for (const auto& p : v) {
            const std::string name = p.first.Scalar();
            if (name == "shared") d.Text(p.second, c.context.shared);
            else if (name == "next") d.Text(p.second, c.context.next);
            else if (name == "roadmap") d.Text(p.second, c.context.roadmap);
          }
        } else if (key == "auto_load") {
          // auto_load may be absent or null and then stays empty. A scalar such as "auto_load:
          // shared" is reported as the wrong kind instead of being read as one name.
          if (!v || v.IsNull()) continue;
          if (!v.IsSequence()) {
            d.Fail(v, YamlKind::kList);
            continue;
          }
          for (const auto& item : v) {
            std::string name;
            // The item is appended whatever d.Text reports, and any error on d still fails the
            // whole decode at the end.
            d.Text(item, name);
            c.auto_load.push_back(std::move(name));
          }
        } else if (key == "integrations") {
          if (!d.Map(v)) continue;
          for (const auto& i : v) {
            const std::string name = i.first.Scalar();
            // Only warp and cursor are read. Other integration names are skipped without an error.
            if (name != "warp" && name != "cursor") continue;
            if (!d.Map(i.second)) continue;
            for (const auto& f : i.second) {
              const std::string field = f.first.Scalar();
              if (name == "warp" && field == "enabled") d.Bool(f.second, c.integrations.warp.enabled);
              else if (name == "warp" && field == "rule_path") d.Text(f.second, c.integrations.warp.rule_path);
              else if (name == "cursor" && field == "enabled") d.Bool(f.second, c.integrations.cursor.enabled);
              else if (name == "cursor" && field == "doc_path") d.Text(f.second, c.integrations.cursor.doc_path);
            }
          }
        }
      }
    }
  } catch (const std::exception& e) {
    // An exception thrown while walking the nodes becomes the error message instead of escaping
    // the function.
    return Fail(e.what());
  }
  // Errors are checked only after the walk, so a bad value does not stop later keys from being
  // read, but the partly filled config is then thrown away.
  if (d.err) return Fail(d.err);
  return c;
}

}  // namespace tarnvik::config
