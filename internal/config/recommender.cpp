/*
 * Loads and evaluates the learned success model. Loading reads <dir>/ml/recommender/model.json,
 * and decoding takes any missing or null field as empty. Prediction turns a model id and a task
 * into eight numbers, applies the first coefficient row and the first intercept, and passes the
 * sum through the logistic function. Encoder tables map text values such as an action to integer
 * codes.
 */
#include "internal/config/recommender.hpp"

#include <cmath>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::config {
namespace {

using base::json;

// Gives 0 for a missing table or an unknown key, so unseen values add nothing to the sum.
int64_t code(const std::map<std::string, std::map<std::string, int64_t>>& enc, const std::string& table,
             const std::string& key) {
  auto t = enc.find(table);
  if (t == enc.end()) return 0;
  auto v = t->second.find(key);
  return v == t->second.end() ? 0 : v->second;
}

}  // namespace

// Null top-level JSON gives an empty model. Null list items become "" or 0 so that positions stay
// aligned. Any other wrong type fails with the field path.
Result<RecommenderModel> DecodeRecommender(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  const json& root = *parsed;
  RecommenderModel m;
  if (root.is_null()) return m;
  if (!root.is_object()) return Fail(base::TypeError("object", root));
  if (auto it = root.find("features"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(base::FieldTypeError("features", "list of strings", *it));
    for (const auto& f : *it) {
      if (!f.is_string() && !f.is_null()) return Fail(base::FieldTypeError("features", "list of strings", f));
      m.features.push_back(f.is_string() ? f.get<std::string>() : "");
    }
  }
  if (auto it = root.find("coefficients"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(base::FieldTypeError("coefficients", "list of number lists", *it));
    for (const auto& row : *it) {
      if (!row.is_array() && !row.is_null())
        return Fail(base::FieldTypeError("coefficients", "list of number lists", row));
      std::vector<double> values;
      if (row.is_array())
        for (const auto& v : row) {
          if (!v.is_number() && !v.is_null())
            return Fail(base::FieldTypeError("coefficients", "list of number lists", v));
          values.push_back(v.is_number() ? v.get<double>() : 0);
        }
      m.coefficients.push_back(std::move(values));
    }
  }
  if (auto it = root.find("intercept"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(base::FieldTypeError("intercept", "list of numbers", *it));
    for (const auto& v : *it) {
      if (!v.is_number() && !v.is_null()) return Fail(base::FieldTypeError("intercept", "list of numbers", v));
      m.intercept.push_back(v.is_number() ? v.get<double>() : 0);
    }
  }
  if (auto it = root.find("encoders"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(base::FieldTypeError("encoders", "object", *it));
    for (const auto& [name, table] : it->items()) {
      // The table entry is created before the null check, so a null table still appears as an
      // empty one.
      auto& out = m.encoders[name];
      if (table.is_null()) continue;
      if (!table.is_object()) return Fail(base::FieldTypeError("encoders." + name, "object", table));
      for (const auto& [key, v] : table.items()) {
        if (v.is_null()) continue;
        // Only JSON integers are accepted; 1.5 fails here rather than being truncated.
        if (!v.is_number_integer()) return Fail(base::FieldTypeError("encoders." + name + "." + key, "integer", v));
        out[key] = v.get<int64_t>();
      }
    }
  }
  return m;
}

// %w keeps the read error's code, so a missing file still reports not found. The message names the
// command that trains the model.
Result<RecommenderModel> LoadRecommender(const std::string& dir) {
  auto data = files::ReadRegularFile(files::Join(files::Join(files::Join(dir, "ml"), "recommender"), "model.json"),
                                     files::kStateFileLimit);
  if (!data) return Failf("recommender model not found: %w (run 'tarnvik ml train recommender')", data.error());
  auto m = DecodeRecommender(*data);
  if (!m) return Failf("failed to parse recommender model: %w", m.error());
  return m;
}

// Lowercases the id first. A size is the first table token found as a substring, so
// "gemini-flash-13b" gives 3 through "3b", and "x-14b" gives 0. "coder" and "code" both set coder;
// "instant" and "flash" set fast.
RecommenderModel::IDFeatures RecommenderModel::extractModelFeatures(std::string_view model_id) const {
  const std::string id = base::ToLower(model_id);
  IDFeatures f;
  f.coder = id.find("coder") != std::string::npos || id.find("code") != std::string::npos;
  f.fast = id.find("instant") != std::string::npos || id.find("flash") != std::string::npos;
  static constexpr std::pair<std::string_view, double> kSizes[] = {{"405b", 405}, {"120b", 120}, {"70b", 70},
                                                                   {"32b", 32},   {"33b", 33},   {"22b", 22},
                                                                   {"9b", 9},     {"8b", 8},     {"3b", 3}};
  for (const auto& [token, size] : kSizes) {
    if (id.find(token) != std::string::npos) {
      f.size_b = size;
      break;
    }
  }
  return f;
}

double RecommenderModel::PredictSuccess(std::string_view model_id, std::string_view action, std::string_view language,
                                        std::string_view complexity, int64_t context_window, double cost_per_1m) const {
  const IDFeatures id = extractModelFeatures(model_id);
  // The order is fixed to match the coefficient row. Language is lowercased before lookup but
  // action and complexity are not, so "Complex" gets code 0. Cost and context enter as log(1 + v).
  const double x[8] = {
      static_cast<double>(code(encoders, "action", std::string(action))),
      static_cast<double>(code(encoders, "language", base::ToLower(language))),
      static_cast<double>(code(encoders, "complexity", std::string(complexity))),
      std::log(1 + cost_per_1m),
      std::log(1 + static_cast<double>(context_window)),
      id.coder ? 1.0 : 0.0,
      id.fast ? 1.0 : 0.0,
      id.size_b,
  };
  // With no usable first row, the function answers 0.5 without reading the intercept.
  if (coefficients.empty() || coefficients[0].size() != 8) return 0.5;
  double z = intercept.empty() ? 0 : intercept[0];
  for (int i = 0; i < 8; ++i) z += x[i] * coefficients[0][static_cast<size_t>(i)];
  // For example, z = 0 gives 0.5, and a large positive z approaches 1.
  return 1 / (1 + std::exp(-z));
}

}  // namespace tarnvik::config
