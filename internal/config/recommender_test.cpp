/*
 * Checks id feature extraction, the 0.5 fallback, feature encoding through a worked logistic sum,
 * and the load errors for a missing or malformed model file. The files live under a temporary home
 * directory.
 */
#include "internal/config/recommender.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "internal/config/home_testing.hpp"

namespace tarnvik::config {
namespace {

TEST(ExtractModelFeatures, ReadsTheId) {
  struct Case {
    std::string_view id;
    bool coder, fast;
    double size;
  };
  RecommenderModel m;
  // Cases cover substring sizes ("13B" reads as 3, "14b" as 0), case-insensitive flags, and
  // "codellama" counting as coder through "code".
  for (const Case& c : {Case{"llama-3.3-70b-versatile", false, false, 70}, Case{"qwen2.5-coder-32b", true, false, 32},
                        Case{"llama-3.1-8b-instant", false, true, 8}, Case{"gpt-4o", false, false, 0},
                        Case{"Gemini-Flash-13B", false, true, 3}, Case{"x-14b", false, false, 0},
                        Case{"codellama-405b", true, false, 405}}) {
    SCOPED_TRACE(c.id);
    auto f = m.extractModelFeatures(c.id);
    EXPECT_EQ(f.coder, c.coder);
    EXPECT_EQ(f.fast, c.fast);
    EXPECT_EQ(f.size_b, c.size);
  }
}

// Records a decode failure as a test failure but still returns an empty model, so the caller's
// checks run.
RecommenderModel parse(const std::string& text) {
  auto m = DecodeRecommender(text);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : RecommenderModel{};
}

TEST(PredictSuccess, UnusableModelsPredictOneHalf) {
  for (const char* text :
       {R"({})", R"({"coefficients":[[1,2,3]],"intercept":[1]})",
        R"({"coefficients":[[0,0,0,0,0,0,0,0]],"intercept":[0]})",
        R"({"coefficients":[[0,0,0,0,0,0,0,0]],"intercept":[]})", R"({"coefficients":[[0,0,0,0,0,0,0,0]]})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse(text).PredictSuccess("gpt-4o", "edit", "go", "simple", 0, 0), 0.5);
  }
}

TEST(PredictSuccess, EncodesTheFeatures) {
  auto m = parse(R"({"features":["a"],"coefficients":[[1,10,100,0,0,0,0,0.01]],"intercept":[-1],
                   "encoders":{"action":{"edit":1},"language":{"go":2},"complexity":{"complex":3}}})");
  auto z = [](double v) { return 1 / (1 + std::exp(-v)); };
  // For x-70b the codes are 1, 2 and 3 and the size is 70, so z = -1 + 1·1 + 10·2 + 100·3 +
  // 0.01·70 = 320.7. On the next line, "Complex" is not lowercased, so it drops the 300.
  EXPECT_DOUBLE_EQ(m.PredictSuccess("x-70b", "edit", "Go", "complex", 0, 0), z(-1 + 1 + 20 + 300 + 0.7));
  EXPECT_DOUBLE_EQ(m.PredictSuccess("x-70b", "edit", "GO", "Complex", 0, 0), z(-1 + 1 + 20 + 0.7));
  EXPECT_DOUBLE_EQ(m.PredictSuccess("x", "plan", "rust", "", 0, 0), z(-1));

  // Only the cost, context, coder and fast coefficients are 1. "coder-flash" sets both flags, so z
  // = log(1+2) + log(1+99) + 2.
  auto priced = parse(R"({"coefficients":[[0,0,0,1,1,1,1,0]],"intercept":[0]})");
  EXPECT_DOUBLE_EQ(priced.PredictSuccess("coder-flash", "edit", "go", "", 99, 2),
                   z(std::log(3.0) + std::log(100.0) + 2));
}

TEST(LoadRecommender, ReportsMissingAndMalformedFiles) {
  testutil::TempHome dir;
  auto missing = LoadRecommender(dir.dir());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("recommender model not found: open ", 0), 0u);
  EXPECT_NE(missing.error().message().find("(run 'tarnvik ml train recommender')"), std::string::npos);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));

  std::filesystem::create_directories(dir.dir() + "/ml/recommender");
  // Cases: truncated JSON, a wrong field type, and a non-integer encoder code all fail under the
  // parse prefix.
  for (const char* text : {"{", R"({"coefficients":"x"})", R"({"encoders":{"action":{"edit":1.5}}})"}) {
    SCOPED_TRACE(text);
    std::ofstream(dir.dir() + "/ml/recommender/model.json") << text;
    auto bad = LoadRecommender(dir.dir());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("failed to parse recommender model: ", 0), 0u);
  }
  std::ofstream(dir.dir() + "/ml/recommender/model.json") << R"({"intercept":[2]})";
  EXPECT_TRUE(LoadRecommender(dir.dir()));
}

}  // namespace
}  // namespace tarnvik::config
