/*
 * Turns model documents into Predictor objects and scores text with them. LoadEmbedded maps a
 * model name to a built-in JSON document and passes it to LoadModel, which decodes the TF-IDF
 * vocabulary and idf weights and the per-class coefficient rows, intercepts and class names,
 * checking that indices and sizes agree. Predict tokenizes the text into lower-case alphanumeric
 * words and counts the known 1- to 3-grams. It weighs the counts by idf, scales the vector to unit
 * length, takes one dot product per class, may add keyword boosts, and turns the scores into
 * probabilities with softmax. SortedProbs formats such a probability map for display.
 */
#include "internal/ml/classifier.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "internal/base/embedded.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/base/strings.hpp"

namespace tarnvik::ml {

// Generated from models/ by the build.
std::span<const base::EmbeddedFile> embeddedModels();

namespace {

using base::json;

// Both complexity names share one document; only the name differs, and with
// it the keyword boosts.
struct ModelEntry {
  // The name callers ask for, and the embedded file that holds its document.
  std::string_view name, file;
};
// Looked up by exact match, so names are case-sensitive and an unlisted name finds nothing.
constexpr ModelEntry kModels[] = {
    {"complexity", "complexity.json"},
    {"complexity_detection", "complexity.json"},
    {"intent", "intent.json"},
};

// Predict compares the name the model was loaded under with this, so the boosts apply only when
// loading used exactly this name.
constexpr std::string_view kBoostedModel = "complexity_detection";
// Boosts are added to the raw class scores before softmax, so they shift the odds rather than
// setting probabilities.
constexpr double kMultiStepBoost = 1.0;
constexpr double kInfrastructureBoost = 1.5;

// Matched as substrings of the lower-cased text with one space added at each end, so " then " also
// matches a leading or trailing "then" but not "thenceforth".
constexpr std::string_view kMultiStepPhrases[] = {
    " then ", " and then ", ", then ", "; then ", " after ", " followed by ", " first ", " second ", " third ",
};

// Matched as plain substrings, not whole words, so "description" matches "script".
constexpr std::string_view kInfrastructureWords[] = {
    "oauth",   "oauth2", "oidc",     "migrate", "migration", "deploy",  "docker", "kubectl",
    "k8s",     "s3",     "pipeline", "airflow", "terraform", "ansible", "kafka",  "stripe",
    "payment", "upload", "script",   "bash",    "nginx",     "logs",
};

// Lower-cases UTF-8 text. Only ASCII letters and the two characters whose
// lower case is ASCII (dotted capital I, Kelvin sign) matter here: every
// other non-ASCII character separates words and never matches a keyword.
std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Output has at most as many bytes as the input, since multi-byte sequences collapse to one
  // letter.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xC4 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB0) {
      out.push_back('i');
      // Skips the second byte of the two-byte sequence just replaced.
      i += 1;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
               static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      out.push_back('k');
      // Skips the remaining two bytes of the three-byte sequence.
      i += 2;
    } else {
      // Any other byte passes through unchanged; non-ASCII bytes are not word characters, so
      // tokenize treats them as separators.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Only lower-case letters and digits form words; punctuation, underscores and whitespace split
// them, so "user_id" is the two words "user" and "id".
bool isWordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::vector<std::string> tokenize(std::string_view text) {
  const std::string lower = lowerText(text);
  std::vector<std::string> words;
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !isWordChar(lower[i])) ++i;
    const size_t start = i;
    while (i < lower.size() && isWordChar(lower[i])) ++i;
    // A word is added only if at least one word character was consumed, so trailing separators add
    // nothing.
    if (i > start) words.emplace_back(lower, start, i - start);
  }
  return words;
}

std::vector<std::string> ngrams(const std::vector<std::string>& words, size_t n) {
  // Unigrams are the words themselves.
  if (n < 2) return words;
  std::vector<std::string> terms;
  // Yields words.size() - n + 1 terms, or none when there are fewer than n words; e.g. 3 words
  // give 2 pairs and 1 triple.
  for (size_t i = 0; i + n <= words.size(); ++i) {
    std::string term = words[i];
    // Joined with single spaces, matching the form of multi-word vocabulary keys such as "user
    // id".
    for (size_t k = 1; k < n; ++k) term += ' ' + words[i + k];
    terms.push_back(std::move(term));
  }
  return terms;
}

// Returns empty for no scores, matching a model with no classes.
std::vector<double> softmax(const std::vector<double>& scores) {
  if (scores.empty()) return {};
  // Subtracting the largest score keeps each exponent at or below zero, so exp cannot overflow;
  // the ratios are unchanged.
  const double top = *std::max_element(scores.begin(), scores.end());
  std::vector<double> out;
  out.reserve(scores.size());
  double sum = 0;
  for (double s : scores) {
    out.push_back(std::exp(s - top));
    sum += out.back();
  }
  // The sum is at least 1, since the top score contributes exp(0).
  for (double& p : out) p /= sum;
  return out;
}

std::string formatFloat(double v) {
  // Four decimals; e.g. 0.36551 gives "0.3655", 1.0 gives "1.0000", 0.00001 gives "0.0000".
  std::string s = fmt::format("{:.4f}", v);
  // Zeros are trimmed only after a decimal point, so digits before it are never removed.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    // A bare point is dropped as well, so "1.0000" becomes "1" and "0.0000" becomes "0".
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

// A member that is absent or null decodes as empty, as an unset field would.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

Result<std::vector<double>> numbers(const json* v, std::string_view what) {
  std::vector<double> out;
  // An absent or null member yields an empty list rather than an error.
  if (!v) return out;
  if (!v->is_array()) return Fail(base::FieldTypeError(what, "list of numbers", *v));
  out.reserve(v->size());
  for (const auto& x : *v) {
    // Each element must be a number; the first bad one fails with its own value.
    if (!x.is_number()) return Fail(base::FieldTypeError(what, "list of numbers", x));
    out.push_back(x.get<double>());
  }
  return out;
}

}  // namespace

Result<Predictor> LoadModel(std::string_view name, std::string_view document) {
  // Every failure is wrapped with the model name so callers see which document was at fault.
  auto fail = [&](const Error& cause) { return Failf("failed to unmarshal model '%s': %w", name, cause); };
  auto doc = base::ParseJSON(document);
  if (!doc) return fail(doc.error());
  // A top-level array or scalar is rejected before any member is read.
  if (!doc->is_object()) return fail(base::TypeError("object", *doc));

  Predictor p;
  p.modelName_ = std::string(name);
  if (const json* tfidf = member(*doc, "tfidf")) {
    if (!tfidf->is_object()) return fail(base::FieldTypeError("tfidf", "object", *tfidf));
    auto idf = numbers(member(*tfidf, "idf_weights"), "tfidf.idf_weights");
    if (!idf) return fail(idf.error());
    // The idf weights are read before the vocabulary so the count is known when each index is
    // checked.
    p.idf_ = std::move(*idf);
    const uint64_t idfCount = p.idf_.size();
    // An index past the weights would make the vector read out of bounds.
    if (const json* vocab = member(*tfidf, "vocabulary")) {
      if (!vocab->is_object()) return fail(base::FieldTypeError("tfidf.vocabulary", "object", *vocab));
      for (const auto& [term, index] : vocab->items()) {
        if (!index.is_number_integer()) return fail(base::FieldTypeError("tfidf.vocabulary." + term, "integer", index));
        const auto i = index.get<int64_t>();
        // Rejects negative indices and any index at or past the weight count; with one weight only
        // index 0 passes.
        if (i < 0 || static_cast<uint64_t>(i) >= idfCount)
          return fail(Error(Sprintf("vocabulary index %d of %q is outside the %d idf weights", i, term, idfCount),
                            ErrorCode::kInvalid));
        // The index fits in int here because it is below the weight count.
        p.vocab_.emplace(term, static_cast<int>(i));
      }
    }
  }
  if (const json* clf = member(*doc, "classifier")) {
    if (!clf->is_object()) return fail(base::FieldTypeError("classifier", "object", *clf));
    if (const json* rows = member(*clf, "coefficients")) {
      if (!rows->is_array())
        return fail(base::FieldTypeError("classifier.coefficients", "list of number lists", *rows));
      for (const auto& row : *rows) {
        // Each row must itself be a list of numbers.
        auto r = numbers(&row, "classifier.coefficients");
        if (!r) return fail(r.error());
        p.coefs_.push_back(std::move(*r));
      }
    }
    auto intercepts = numbers(member(*clf, "intercepts"), "classifier.intercepts");
    if (!intercepts) return fail(intercepts.error());
    p.intercepts_ = std::move(*intercepts);
    if (const json* classes = member(*clf, "classes")) {
      if (!classes->is_array()) return fail(base::FieldTypeError("classifier.classes", "list of strings", *classes));
      for (const auto& c : *classes) {
        if (!c.is_string()) return fail(base::FieldTypeError("classifier.classes", "list of strings", c));
        p.classes_.push_back(c.get<std::string>());
      }
    }
  }

  // Predictions index the rows and intercepts by class.
  if (p.classes_.empty()) return fail(Error("model has no classes", ErrorCode::kInvalid));
  // Row lengths are not compared with the idf count here; Predict multiplies only over the shorter
  // of the two.
  if (p.coefs_.size() != p.classes_.size() || p.intercepts_.size() != p.classes_.size())
    return fail(Error(Sprintf("model has %d classes, %d coefficient rows and %d intercepts", p.classes_.size(),
                              p.coefs_.size(), p.intercepts_.size()),
                      ErrorCode::kInvalid));
  return p;
}

Result<Predictor> LoadEmbedded(std::string_view name) {
  for (const auto& m : kModels) {
    if (m.name != name) continue;
    const base::EmbeddedFile* f = base::FindEmbedded(embeddedModels(), m.file);
    // A listed name whose file is not embedded falls through to the not-found error.
    if (!f) break;
    // The requested name, not the file name, becomes the model name, so "complexity" and
    // "complexity_detection" load the same document but differ in boosts.
    return LoadModel(name, f->data);
  }
  return Failf("model '%s' not found in embedded assets", name);
}

std::vector<double> Predictor::vectorize(std::string_view text) const {
  const std::vector<std::string> words = tokenize(text);
  std::map<int, int> counts;
  // All 1-, 2- and 3-gram terms are looked up; a repeated term counts each time it appears.
  for (size_t n = 1; n <= 3; ++n)
    for (const auto& term : ngrams(words, n))
      if (auto it = vocab_.find(term); it != vocab_.end()) ++counts[it->second];

  // One slot per idf weight; slots for absent terms stay zero.
  std::vector<double> v(idf_.size(), 0.0);
  // e.g. "X, x! y" with idf 1 gives x=2 and y=1.
  for (const auto& [index, count] : counts) v[index] = count * idf_[index];
  double norm = 0;
  for (double x : v) norm += x * x;
  norm = std::sqrt(norm);
  // L2 normalisation; e.g. counts 2 and 1 give norm √5 and values 2/√5 and 1/√5. A text with no
  // known term keeps the zero vector.
  if (norm > 0)
    for (double& x : v) x /= norm;
  return v;
}

Prediction Predictor::Predict(std::string_view text) const {
  const std::vector<double> v = vectorize(text);
  std::vector<double> scores(classes_.size());
  for (size_t c = 0; c < classes_.size(); ++c) {
    double s = intercepts_[c];
    const auto& row = coefs_[c];
    // Uses the shorter of the vector and the row, so a short row is treated as zero-padded.
    const size_t n = std::min(v.size(), row.size());
    for (size_t j = 0; j < n; ++j) s += v[j] * row[j];
    scores[c] = s;
  }

  if (modelName_ == kBoostedModel) {
    // Padding lets phrases with surrounding spaces match at the start and end of the text.
    const std::string padded = " " + lowerText(text) + " ";
    auto boost = [&](std::string_view cls, double by) {
      auto it = std::find(classes_.begin(), classes_.end(), cls);
      // A class name not in the model is skipped, so a model without "multistep" or "complex" is
      // left unboosted.
      if (it != classes_.end()) scores[it - classes_.begin()] += by;
    };
    // Each boost is added at most once however many phrases match.
    if (base::ContainsAny(padded, kMultiStepPhrases)) boost("multistep", kMultiStepBoost);
    if (base::ContainsAny(padded, kInfrastructureWords)) boost("complex", kInfrastructureBoost);
  }

  const std::vector<double> probs = softmax(scores);
  Prediction out;
  size_t best = 0;
  for (size_t c = 0; c < probs.size(); ++c) {
    // Strict comparison keeps the first class on ties, so equal scores give the first class in row
    // order.
    if (probs[c] > probs[best]) best = c;
    out.probs[classes_[c]] = probs[c];
  }
  // The label is left empty when the model has no classes.
  if (!classes_.empty()) out.label = classes_[best];
  return out;
}

std::vector<std::pair<std::string, std::string>> SortedProbs(const std::map<std::string, double>& probs) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(probs.size());
  for (const auto& [cls, p] : probs) out.emplace_back(cls, formatFloat(p));
  // Compares the formatted text, which orders values in [0, 1] correctly because every value but
  // "1" starts with "0."; ties come in no set order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace tarnvik::ml
