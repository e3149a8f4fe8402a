/*
 * Turns the catalog file's JSON text into an OutputJSON holding one model list per provider. Load
 * reads the file at GetCatalogPath within kCatalogFileLimit and passes the text to
 * DecodeOutputJSON. DecodeOutputJSON parses it with parseCatalog, then walks the known provider
 * sections through decodeProvider and each model object through decodeModel. Null values and
 * absent keys leave the defaults in place, and unknown keys and sections are never read. The first
 * value of the wrong type ends decoding with an error that names its field.
 */
#include "internal/catalog/catalog.hpp"

#include <cstdint>
#include <optional>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::catalog {
namespace {

using base::json;

// Shared wording for numbers that parse but do not fit the target type, such as an integer context
// window past the int64 range.
Error rangeError(std::string_view number, std::string_view field, std::string_view type) {
  return Error(Sprintf("field %s: number %s is out of range for %s", field, number, type), ErrorCode::kInvalid);
}

// Builds the document like the plain parser and remembers the last member
// name, so a number too large for any type can be reported with its field.
class FieldTrackingParser : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  // With exceptions off, a syntax error makes sax_parse return false instead of throwing, so
  // parseCatalog can inspect overflow and choose its error.
  explicit FieldTrackingParser(json& root) : json_sax_dom_parser(root, /*allow_exceptions=*/false) {}
  // Overwritten at every member name at any depth, so when a number fails it holds the name of the
  // member most recently opened.
  bool key(std::string& name) {
    last_key = name;
    return json_sax_dom_parser::key(name);
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    // Only that error keeps the token; every other parse error leaves overflow empty and takes the
    // plain-parser path.
    if (ex.id == 406) overflow = token;
    return json_sax_dom_parser::parse_error(position, token, ex);
  }
  std::string last_key;
  std::optional<std::string> overflow;  // the number's text
};

// The depth check runs before the tracking parser, so over-deep input is refused before any tree
// is built. On success the tracked parse is the result. On a number overflow the error names
// "models." plus the last key, with the float64 type. Any other failure is parsed again by
// base::ParseJSON only to obtain its error text.
Result<json> parseCatalog(std::string_view text) {
  if (auto deep = base::CheckJSONDepth(text); !deep) return Fail(deep.error());
  json root;
  FieldTrackingParser sax(root);
  if (json::sax_parse(text, &sax)) return root;
  if (sax.overflow) return Fail(rangeError(*sax.overflow, "models." + sax.last_key, "float64"));
  return base::ParseJSON(text);  // the syntax error as the plain parser words it
}

// Null stands for an empty list and null elements become empty strings, so ["a", null] decodes to
// {"a", ""}; any other element type fails with the field's name.
Result<std::vector<std::string>> texts(const json& v, std::string_view field) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(base::FieldTypeError(field, "list of strings", v));
  for (const auto& t : v) {
    if (!t.is_string() && !t.is_null()) return Fail(base::FieldTypeError(field, "list of strings", t));
    out.push_back(t.is_string() ? t.get<std::string>() : "");
  }
  return out;
}

Result<ModelOutput> decodeModel(const json& m) {
  ModelOutput out;
  if (m.is_null()) return out;
  if (!m.is_object()) return Fail(base::FieldTypeError("models", "object", m));
  for (const auto& [key, v] : m.items()) {
    if (v.is_null()) continue;
    const std::string field = "models." + key;
    if (key == "id" || key == "name") {
      if (!v.is_string()) return Fail(base::FieldTypeError(field, "string", v));
      (key == "id" ? out.id : out.name) = v.get<std::string>();
    } else if (key == "tags" || key == "recommended_for") {
      auto list = texts(v, field);
      if (!list) return Fail(list.error());
      (key == "tags" ? out.tags : out.recommended_for) = std::move(*list);
    } else if (key == "context_window") {
      if (!v.is_number_integer()) return Fail(base::FieldTypeError(field, "integer", v));
      // Integers above INT64_MAX parse as unsigned, so 9223372036854775808 is caught here instead
      // of being narrowed by get<int64_t>; negative integers are signed and pass straight through.
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return Fail(rangeError(std::to_string(v.get<uint64_t>()), field, "int64"));
      out.context_window = v.get<int64_t>();
    } else if (key == "pricing_prompt_per_m_tokens" || key == "pricing_completion_per_m_tokens" ||
               key == "feedback_score") {
      // Integers are accepted too and converted, so a price of 1 is stored as 1.0.
      if (!v.is_number()) return Fail(base::FieldTypeError(field, "number", v));
      double d = v.get<double>();
      if (key == "feedback_score") out.feedback_score = d;
      else if (key == "pricing_prompt_per_m_tokens") out.pricing_prompt_per_m_tokens = d;
      else out.pricing_completion_per_m_tokens = d;
    } else if (key == "installed") {
      if (!v.is_boolean()) return Fail(base::FieldTypeError(field, "boolean", v));
      out.installed = v.get<bool>();
    }
  }
  return out;
}

// Appends to out instead of replacing it. A null section, or one whose models key is missing or
// null, adds nothing; a model error comes back prefixed with the section name.
Result<void> decodeProvider(const json& p, std::string_view section, ProviderOutput& out) {
  if (p.is_null()) return Ok();
  if (!p.is_object()) return Fail(base::FieldTypeError(section, "object", p));
  auto models = p.find("models");
  if (models == p.end() || models->is_null()) return Ok();
  if (!models->is_array()) return Fail(base::FieldTypeError(Sprintf("%s.models", section), "list", *models));
  for (const auto& m : *models) {
    auto model = decodeModel(m);
    if (!model) return Fail(Errorf("%s: %w", section, model.error()));
    out.models.push_back(std::move(*model));
  }
  return Ok();
}

}  // namespace

std::string GetCatalogPath() { return files::UserPathOrLocal("models_catalog.json"); }

Result<OutputJSON> DecodeOutputJSON(std::string_view text) {
  auto parsed = parseCatalog(text);
  if (!parsed) return Fail(parsed.error());
  OutputJSON out;
  // A document that is only null decodes to an empty catalog.
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Fail(base::TypeError("object", *parsed));
  // Fixed table from top-level key to the member it fills; top-level keys outside it are never
  // looked up, so their content cannot cause an error.
  const std::pair<const char*, ProviderOutput*> sections[] = {{"groq", &out.groq},
                                                              {"openrouter", &out.openrouter},
                                                              {"ollama", &out.ollama},
                                                              {"openai", &out.openai},
                                                              {"deepseek", &out.deepseek}};
  for (const auto& [key, section] : sections)
    if (auto it = parsed->find(key); it != parsed->end())
      if (auto r = decodeProvider(*it, key, *section); !r) return Fail(r.error());
  return out;
}

Result<OutputJSON> Load() {
  auto data = files::ReadRegularFile(GetCatalogPath(), kCatalogFileLimit);
  if (!data) return Failf("failed to read catalog: %w", data.error());
  auto out = DecodeOutputJSON(*data);
  if (!out) return Failf("failed to parse catalog: %w", out.error());
  return out;
}

}  // namespace tarnvik::catalog
