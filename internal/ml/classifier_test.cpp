/*
 * Tests the classifier against the built-in models and against small hand-built documents. The
 * embedded cases pin each model's prior, its class order and its labels for chosen texts. The
 * tinyModel cases isolate one rule at a time, such as decoding errors, tie-breaking, counting and
 * normalisation, tokenization and the keyword boosts, by comparing Predict's probabilities with
 * softmaxOf of the scores that rule should produce.
 */
#include "internal/ml/classifier.hpp"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.hpp"

namespace tarnvik::ml {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Compares probabilities as the four-decimal text SortedProbs produces, keyed by class so order
// does not matter.
std::map<std::string, std::string> shown(const std::map<std::string, double>& probs) {
  std::map<std::string, std::string> out;
  for (const auto& [cls, text] : SortedProbs(probs)) out[cls] = text;
  return out;
}

// Texts without a word character give the zero vector, so the scores are the intercepts alone and
// the label is the class with the largest intercept.
TEST(LoadEmbedded, EmptyTextGivesThePriorOfEachModel) {
  struct Case {
    std::string_view model, label;
    std::map<std::string, std::string> probs;
  };
  const Case cases[] = {
      {"complexity", "multistep", {{"simple", "0.305"}, {"complex", "0.3295"}, {"multistep", "0.3655"}}},
      {"complexity_detection", "multistep", {{"simple", "0.305"}, {"complex", "0.3295"}, {"multistep", "0.3655"}}},
      {"intent",
       "editor",
       {{"router", "0.2034"}, {"query", "0.2001"}, {"editor", "0.2819"}, {"research", "0.1505"}, {"review", "0.1642"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model));
    auto p = LoadEmbedded(c.model);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->modelName(), c.model);
    // Blank, whitespace-only and punctuation-only texts all tokenize to nothing.
    for (std::string_view text : {"", "   ", "?!, ..."}) {
      auto [label, probs] = p->Predict(text);
      EXPECT_EQ(label, c.label);
      EXPECT_EQ(shown(probs), c.probs);
    }
  }
}

// Each case also checks that every class has a probability and that they sum to 1.
TEST(LoadEmbedded, ModelsGiveTheExpectedLabels) {
  struct Case {
    std::string_view model, text, label;
  };
  const Case cases[] = {
      {"complexity", "fix typo in readme", "simple"},
      {"complexity_detection", "fix typo in readme", "simple"},
      {"intent", "fix typo in readme", "editor"},
      // The infrastructure boost: "description" contains "script".
      {"complexity", "deploy the app", "multistep"},
      {"complexity_detection", "deploy the app", "complex"},
      {"complexity", "update the description", "simple"},
      {"complexity_detection", "update the description", "complex"},
      {"complexity", "implement a caching system for the search service", "complex"},
      {"complexity", "configure the linter then fix the warnings", "multistep"},
      {"intent", "route this request to the right agent", "router"},
      {"intent", "what does the parser do?", "query"},
      {"intent", "show all the endpoints", "query"},
      {"intent", "look up the docs for the http client", "research"},
      {"intent", "review the error handling in the worker", "review"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + ": " + std::string(c.text));
    auto p = LoadEmbedded(c.model);
    ASSERT_TRUE(p) << p.error().message();
    auto [label, probs] = p->Predict(c.text);
    EXPECT_EQ(label, c.label);
    // One probability per class, so no class is missing from the map.
    ASSERT_EQ(probs.size(), p->classes().size());
    double sum = 0;
    for (const auto& cls : p->classes()) sum += probs.at(cls);
    EXPECT_NEAR(sum, 1.0, 1e-9);
  }
}

// Class order is the row order of the document, which is also the tie-breaking order.
TEST(LoadEmbedded, ClassesInRowOrder) {
  EXPECT_THAT(LoadEmbedded("complexity")->classes(), ElementsAre("simple", "complex", "multistep"));
  EXPECT_THAT(LoadEmbedded("intent")->classes(), ElementsAre("router", "query", "editor", "research", "review"));
}

// Lookup is exact, so differently cased names and the empty name fail, as does a trainable model
// that is not embedded.
TEST(LoadEmbedded, UnknownNamesFail) {
  for (std::string_view name : {"Intent", "COMPLEXITY", "recommender", ""}) {
    auto p = LoadEmbedded(name);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().message(), "model '" + std::string(name) + "' not found in embedded assets");
  }
}

// In order: unparsable text, a top-level array, a vocabulary that is not an object, a non-numeric
// idf weight and a non-string class.
TEST(LoadModel, UndecodableDocumentsFail) {
  for (std::string_view doc : {"{not json", "[1, 2]", R"({"tfidf": {"vocabulary": [1]}})",
                               R"({"tfidf": {"idf_weights": ["x"]}})", R"({"classifier": {"classes": [1]}})"}) {
    auto p = LoadModel("tiny", doc);
    ASSERT_FALSE(p) << doc;
    EXPECT_THAT(p.error().message(), StartsWith("failed to unmarshal model 'tiny': ")) << doc;
  }
}

// A model over the given terms, all with idf 1, and one weight row per class.
std::string tinyModel(const std::vector<std::string>& terms, const std::vector<std::string>& classes,
                      const std::vector<std::vector<double>>& coefs, const std::vector<double>& intercepts) {
  // Term i gets vocabulary index i, so coefficient column i weighs terms[i].
  base::json doc;
  for (size_t i = 0; i < terms.size(); ++i) doc["tfidf"]["vocabulary"][terms[i]] = i;
  doc["tfidf"]["idf_weights"] = std::vector<double>(terms.size(), 1.0);
  doc["classifier"]["coefficients"] = coefs;
  doc["classifier"]["intercepts"] = intercepts;
  doc["classifier"]["classes"] = classes;
  // LoadModel reads only "tfidf" and "classifier", so this extra member shows other members are
  // ignored.
  doc["metadata"]["version"] = "1.0.0";
  return base::MarshalIndentJSON(doc);
}

TEST(LoadModel, RejectsDocumentsWhoseSizesDisagree) {
  // In order: no classes, one row for two classes, an index equal to the weight count, a negative
  // index and an index far past the single weight.
  const std::string_view cases[] = {
      R"({"classifier": {"classes": [], "coefficients": [], "intercepts": []}})",
      R"({"classifier": {"classes": ["a", "b"], "coefficients": [[1]], "intercepts": [0, 0]}})",
      R"({"tfidf": {"vocabulary": {"x": 1}, "idf_weights": [1]},
          "classifier": {"classes": ["a"], "coefficients": [[1]], "intercepts": [0]}})",
      R"({"tfidf": {"vocabulary": {"x": -1}, "idf_weights": [1]}})",
      R"({"tfidf": {"vocabulary": {"x": 4294967296}, "idf_weights": [1]}})",
  };
  for (std::string_view doc : cases) {
    auto p = LoadModel("tiny", doc);
    ASSERT_FALSE(p) << doc;
    EXPECT_THAT(p.error().message(), StartsWith("failed to unmarshal model 'tiny': ")) << doc;
  }
}

// Probabilities in the model's class order, for element-wise comparison with softmaxOf.
std::vector<double> probsInOrder(const Predictor& p, std::string_view text) {
  auto probs = p.Predict(text).probs;
  std::vector<double> out;
  for (const auto& c : p.classes()) out.push_back(probs.at(c));
  return out;
}

// A direct softmax without the max shift, used as an independent reference for Predict.
std::vector<double> softmaxOf(std::vector<double> scores) {
  double sum = 0;
  for (double& s : scores) sum += (s = std::exp(s));
  for (double& s : scores) s /= sum;
  return scores;
}

TEST(Predict, EqualScoresGiveTheFirstClass) {
  // All rows and intercepts are equal, so "x" gives every class score 1 and "" gives 0; both are
  // ties.
  auto p = LoadModel("tiny", tinyModel({"x"}, {"b", "a", "c"}, {{1}, {1}, {1}}, {0, 0, 0}));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Predict("x").label, "b");
  EXPECT_EQ(p->Predict("").label, "b");
}

TEST(Predict, CountsRepeatsAndNormalisesTheVector) {
  // Class "a" weighs term "x", class "b" term "y"; with one-hot idf the
  // score difference is the difference of the normalised counts.
  auto p = LoadModel("tiny", tinyModel({"x", "y"}, {"a", "b"}, {{1, 0}, {0, 1}}, {0, 0}));
  ASSERT_TRUE(p);
  struct Case {
    std::string_view text;
    double a, b;
  };
  // The norm of counts 2 and 1 is √5, so the unit vector is (2/√5, 1/√5).
  const double r = 1 / std::sqrt(5.0);
  // "x x x" normalises to the same vector as "x", and the unknown "z" leaves every score at zero.
  for (const Case& c : {Case{"x", 1, 0}, Case{"x x x", 1, 0}, Case{"x y", M_SQRT1_2, M_SQRT1_2},
                        Case{"X, x! y", 2 * r, r}, Case{"z", 0, 0}}) {
    SCOPED_TRACE(std::string(c.text));
    auto got = probsInOrder(*p, c.text);
    auto want = softmaxOf({c.a, c.b});
    EXPECT_NEAR(got[0], want[0], 1e-12);
    EXPECT_NEAR(got[1], want[1], 1e-12);
  }
}

TEST(Predict, TermsAreWordsPairsAndTriplesOfLowerCaseAlphanumerics) {
  // Each class fires on one term only, so the label names the term found.
  const std::vector<std::string> terms = {"user id", "a b c", "cafe", "istanbul", "kafka"};
  std::vector<std::vector<double>> rows;
  for (size_t i = 0; i < terms.size(); ++i) {
    rows.emplace_back(terms.size(), 0.0);
    // With a unit vector on one term, that class scores 5 and the other four 0, so its probability
    // is e^5/(e^5+4), about 0.974.
    rows.back()[i] = 5;
  }
  auto p = LoadModel("tiny", tinyModel(terms, {"pair", "triple", "cafe", "dotted", "kelvin"}, rows,
                                       std::vector<double>(terms.size(), 0)));
  ASSERT_TRUE(p);
  struct Case {
    std::string_view text, label;
  };
  for (const Case& c :
       {Case{"set user_id", "pair"}, Case{"A-b: C", "triple"}, Case{"CAFE", "cafe"}, Case{"\xC4\xB0stanbul", "dotted"},
        Case{"\xE2\x84\xAA"
             "afka",
             "kelvin"}}) {
    SCOPED_TRACE(std::string(c.text));
    auto [label, probs] = p->Predict(c.text);
    EXPECT_EQ(label, c.label);
    EXPECT_GT(probs.at(label), 0.9);
  }
  // Accented letters separate words: "café" is "caf", which is unknown.
  EXPECT_NEAR(p->Predict("caf\xC3\xA9").probs.at("cafe"), 0.2, 1e-12);
}

TEST(Predict, KeywordBoostsOnlyUnderTheDetectionName) {
  // All weights are zero and the term never occurs, so only the boosts move the scores away from
  // uniform.
  const auto doc = tinyModel({"zzz"}, {"simple", "complex", "multistep"}, {{0}, {0}, {0}}, {0, 0, 0});
  auto plain = LoadModel("complexity", doc);
  auto boosted = LoadModel("complexity_detection", doc);
  ASSERT_TRUE(plain && boosted);
  struct Case {
    std::string_view text;
    double complex, multistep;  // boosts expected under the detection name
  };
  const Case cases[] = {
      {"update the description", 1.5, 0},  // "description" contains "script"
      {"deploy the app", 1.5, 0},
      {"Deploy The App", 1.5, 0},  // matched after lower-casing
      {"write it, then test it", 0, 1.0},
      {"first write it then test it after", 0, 1.0},  // each boost once
      {"then", 0, 1.0},                               // the padding supplies the spaces
      {"Then do it", 0, 1.0},
      {"thenceforth", 0, 0},
      {"do it then", 0, 1.0},
      {"migrate the db, then deploy", 1.5, 1.0},
      {"fix typo in readme", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = probsInOrder(*boosted, c.text);
    auto want = softmaxOf({0, c.complex, c.multistep});
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-12);
    auto unboosted = probsInOrder(*plain, c.text);
    // Under the plain name the same texts stay uniform at 1/3 each.
    for (double x : unboosted) EXPECT_NEAR(x, 1.0 / 3, 1e-12);
  }
  // A model without the boosted classes is left alone.
  auto other = LoadModel("complexity_detection", tinyModel({"x"}, {"a", "b"}, {{0}, {0}}, {0, 0}));
  ASSERT_TRUE(other);
  EXPECT_NEAR(other->Predict("deploy, then migrate").probs.at("a"), 0.5, 1e-12);
}

TEST(SortedProbs, FormatsFourDecimalsHighestFirst) {
  // "1" sorts before every "0." text, and 0.00001 rounds to "0".
  EXPECT_THAT(SortedProbs({{"a", 1.0}, {"b", 0.36551}, {"c", 0.00001}, {"d", 0.25}}),
              ElementsAre(Pair("a", "1"), Pair("b", "0.3655"), Pair("d", "0.25"), Pair("c", "0")));
  auto tied = SortedProbs({{"x", 0.5}, {"y", 0.25}, {"z", 0.25}});
  ASSERT_EQ(tied.size(), 3u);
  EXPECT_EQ(tied[0], std::make_pair(std::string("x"), std::string("0.5")));
  // Tied values may come in either order.
  EXPECT_THAT(std::vector(tied.begin() + 1, tied.end()), UnorderedElementsAre(Pair("y", "0.25"), Pair("z", "0.25")));
  EXPECT_TRUE(SortedProbs({}).empty());
}

}  // namespace
}  // namespace tarnvik::ml
