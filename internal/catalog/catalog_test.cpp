#include "internal/catalog/catalog.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tarnvik::catalog {
namespace {

TEST(Load, ReadsTheUpdateLayout) {
  char tmpl[] = "/tmp/tarnvik-catalog-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  auto missing = Load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("failed to read catalog: ", 0), 0u);

  std::filesystem::create_directories(home + "/.tarnvik");
  EXPECT_EQ(GetCatalogPath(), home + "/.tarnvik/models_catalog.json");
  std::ofstream(GetCatalogPath()) << R"({"groq":{"models":[{"id":"llama-3.1-8b-instant","name":"Llama","tags":["cheap","fast"],
    "recommended_for":["router"],"context_window":131072,"pricing_prompt_per_m_tokens":0.05,
    "pricing_completion_per_m_tokens":0.08,"installed":false,"feedback_score":0,"extra":1}]},
    "openrouter":{"models":[]},"unknown":{"models":5}})";
  auto c = Load();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->groq.models.size(), 1u);
  const ModelOutput& m = c->groq.models[0];
  EXPECT_EQ(m.id, "llama-3.1-8b-instant");
  EXPECT_EQ(m.tags, (std::vector<std::string>{"cheap", "fast"}));
  EXPECT_EQ(m.context_window, 131072);
  EXPECT_DOUBLE_EQ(m.pricing_completion_per_m_tokens, 0.08);
  EXPECT_TRUE(c->ollama.models.empty());

  std::ofstream(GetCatalogPath()) << R"({"groq":{"models":[{"context_window":"big"}]}})";
  auto bad = Load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to parse catalog: ", 0), 0u);
  std::filesystem::remove_all(home);
}

TEST(GetCatalogPath, WithoutHomeIsRelative) {
  ::unsetenv("HOME");
  EXPECT_EQ(GetCatalogPath(), ".tarnvik/models_catalog.json");
}

}  // namespace
}  // namespace tarnvik::catalog
