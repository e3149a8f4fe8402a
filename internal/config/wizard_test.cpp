/*
 * Drives interactiveSetup with scripted input from a string stream. The tests check the resulting
 * setup, the text written to err and, where an API key is given, the keys file and the process
 * environment. Dialogue gathers these outcomes: complete is false when interactiveSetup returned
 * no setup, and setup is then an empty record. Each test runs inside its own TempHome, so any keys
 * file it writes belongs to that test alone.
 */
#include "internal/config/wizard.hpp"

#include <stdlib.h>

#include <sstream>

#include <gtest/gtest.h>

#include "internal/config/home_testing.hpp"
#include "internal/config/keys.hpp"

namespace tarnvik::config {
namespace {

using testutil::TempHome;

struct Dialogue {
  config::Setup setup;
  std::string err;
  bool complete = false;  // every question had an answer
};

Dialogue answer(const std::string& input) {
  std::istringstream in(input);
  std::ostringstream err;
  std::optional<config::Setup> s = interactiveSetup(in, err);
  // A missing setup becomes an empty record, so tests can still inspect err.
  return {s.value_or(config::Setup{}), err.str(), s.has_value()};
}

TEST(InteractiveSetup, BothSectionsWithKnownAndUnknownServices) {
  TempHome home;
  ::unsetenv("GROQ_API_KEY");
  ::unsetenv("MYLAB_API_KEY");
  ::unsetenv("DEEPSEEK_API_KEY");
  const Dialogue d = answer(
      "3\n\n qwen3-coder, gpt-oss, \n"       // ollama: offered address, two models
      "groq\n\n  gsk-1 \nllama-a,llama-b\n"  // groq: offered address, key, models
      "mylab\n\n"                            // no address to offer: skipped
      "deepseek\n\nds-key\n\n"               // no models: dropped with its key
      "\n"                                   // end of services
      "\n\n\n");                             // offered defaults
  // mylab was skipped for lack of an address and deepseek for lack of models, which leaves the
  // local backend and one service.
  ASSERT_EQ(d.setup.backend.size(), 2u) << d.err;
  const BackendConfig& ollama = d.setup.backend.at("ollama");
  EXPECT_EQ(ollama.type, "ollama");
  EXPECT_EQ(ollama.base_url, "http://localhost:11434");
  EXPECT_EQ(ollama.default_model, "qwen3-coder");
  EXPECT_EQ(ollama.models,
            (std::map<std::string, std::string>{{"gpt-oss", "gpt-oss"}, {"qwen3-coder", "qwen3-coder"}}));
  const BackendConfig& groq = d.setup.backend.at("groq");
  EXPECT_EQ(groq.type, "openai");
  EXPECT_EQ(groq.base_url, "https://api.groq.com/openai/v1");
  EXPECT_EQ(groq.default_model, "llama-a");
  EXPECT_EQ(d.setup.defaults.backend, "groq");
  EXPECT_EQ(d.setup.defaults.model, "llama-a");
  EXPECT_EQ(d.setup.defaults.lang, "go");
  EXPECT_NE(d.err.find("Base URL is required, skipping...\n"), std::string::npos);
  EXPECT_NE(d.err.find("At least one model is required, skipping...\n"), std::string::npos);
  EXPECT_NE(d.err.find("Available backends: groq, ollama\n"), std::string::npos);
  EXPECT_EQ(d.err.find("gsk-1"), std::string::npos);  // the key is never shown
  // Only the accepted service's key reaches the keys file; the dropped service's key is neither
  // saved nor exported.
  EXPECT_EQ(home.read("keys.yaml"), "groq: gsk-1\n");
  EXPECT_STREQ(::getenv("GROQ_API_KEY"), "gsk-1");
  EXPECT_EQ(::getenv("DEEPSEEK_API_KEY"), nullptr);
  ::unsetenv("GROQ_API_KEY");
}

TEST(InteractiveSetup, ServiceNamedOllamaReplacesTheLocalBackend) {
  TempHome home;
  // Answers in order: both sections, the offered local address, model m1; a service named ollama
  // with its own address, no key, model m2; an empty name to finish; default backend nosuch; an
  // empty model; language rust.
  const Dialogue d = answer("3\n\nm1\nollama\nhttp://gpu:8000/v1\n\nm2\n\nnosuch\n\nrust\n");
  ASSERT_EQ(d.setup.backend.size(), 1u);
  EXPECT_EQ(d.setup.backend.at("ollama").type, "openai");
  EXPECT_EQ(d.setup.backend.at("ollama").base_url, "http://gpu:8000/v1");
  // An unconfigured default backend is kept as typed, with no model to offer.
  EXPECT_EQ(d.setup.defaults.backend, "nosuch");
  EXPECT_NE(d.err.find("Default model []: "), std::string::npos);
  EXPECT_EQ(d.setup.defaults.model, "");
  EXPECT_EQ(d.setup.defaults.lang, "rust");
}

TEST(InteractiveSetup, EndOfInputStopsAskingAndGivesNoSetup) {
  // Each input runs out at a different question; "4" picks no section, so only the default
  // questions remain.
  for (const std::string input : {"", "1\n", "1\n\n", "2\ngroq\n", "3\n\n\n\n", "4\n\n\n"}) {
    SCOPED_TRACE(input);
    TempHome home;
    const Dialogue d = answer(input);
    EXPECT_FALSE(d.complete);
    // The last prompt still appears, so the dialogue runs to its end after input is exhausted.
    EXPECT_NE(d.err.find("Default language [go]: "), std::string::npos);
  }
  // The last answer may end without a line feed.
  const Dialogue d = answer("4\n\n\npython");
  EXPECT_TRUE(d.complete);
  EXPECT_EQ(d.setup.defaults.lang, "python");
}

TEST(InteractiveSetup, EmptyOllamaModelsAskAgain) {
  TempHome home;
  // Answers in order: choice 1, the offered address, an empty models answer (refused), " ,"
  // (accepted), then m1, empty and empty for the three default questions.
  const Dialogue d = answer("1\n\n\n ,\nm1\n\n\n");
  EXPECT_TRUE(d.complete);
  EXPECT_EQ(d.setup.backend.at("ollama").default_model, "");
  EXPECT_EQ(d.setup.backend.at("ollama").models, (std::map<std::string, std::string>{}));
  // " ," is an answer: only the empty first one was refused.
  size_t count = 0;
  for (size_t at = d.err.find("At least one model is required\n"); at != std::string::npos;
       at = d.err.find("At least one model is required\n", at + 1))
    ++count;
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace tarnvik::config
