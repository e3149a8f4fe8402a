/*
 * Tests of how the setup file is encoded, decoded, loaded and saved, and how a backend picks a
 * model for an agent. fullSetup builds one record with two backends, and most encoding tests start
 * from it; the expected texts fix the field order, the keys written even when empty, and when the
 * encoder quotes. Load and save tests run inside TempHome, a temporary home directory, so each
 * reads and writes its own setup.yaml; the writer tests also check that a failed write creates
 * nothing.
 */
#include "internal/config/setup.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/config/home_testing.hpp"
#include "internal/config/setup_internal.hpp"

namespace tarnvik::config {
namespace {

using testutil::TempHome;

// Only some fields are set, so the encoding test shows that zero numbers, false flags and empty
// texts are left out. The second backend has only its type set, which shows the backend keys that
// are written in every case.
Setup fullSetup() {
  config::Setup s;
  s.defaults.mode = "cloud";
  s.defaults.backend = "groq";
  s.defaults.lang = "go";
  s.defaults.ml_complex_threshold = 0.75;
  s.defaults.graph_max_files = 7;
  s.defaults.budget_mode = true;
  s.defaults.monthly_budget = 20;
  s.e2e.timeout = 30;
  BackendConfig groq;
  groq.type = "openai";
  groq.base_url = "https://api.groq.com/openai/v1";
  groq.default_model = "llama-3.3-70b-versatile";
  groq.models = {{"fast", "llama-3.1-8b-instant"}, {"big", "llama-3.3-70b-versatile"}};
  groq.agent_models.editor = "m-edit";
  groq.profiles["cheap"].agent_models.query = "m-q";
  // A profile with no agent models is still written, as "agent_models: {}", so it survives a round
  // trip.
  groq.profiles["empty"] = {};
  s.backend["groq"] = groq;
  BackendConfig ollama;
  ollama.type = "ollama";
  s.backend["ollama"] = ollama;
  return s;
}

// Models come out sorted by alias (big before fast) because they are held in a std::map, not in
// insertion order. The second backend still writes base_url, default_model and models, but no
// agent_models or profiles.
TEST(EncodeSetup, WritesBlockStyleInFieldOrder) {
  EXPECT_EQ(EncodeSetup(fullSetup()),
            "defaults:\n"
            "    mode: cloud\n"
            "    backend: groq\n"
            "    lang: go\n"
            "    ml_complex_threshold: 0.75\n"
            "    graph_max_files: 7\n"
            "    budget_mode: true\n"
            "    monthly_budget: 20\n"
            "e2e:\n"
            "    timeout: 30\n"
            "backend:\n"
            "    groq:\n"
            "        type: openai\n"
            "        base_url: https://api.groq.com/openai/v1\n"
            "        default_model: llama-3.3-70b-versatile\n"
            "        models:\n"
            "            big: llama-3.3-70b-versatile\n"
            "            fast: llama-3.1-8b-instant\n"
            "        agent_models:\n"
            "            editor: m-edit\n"
            "        profiles:\n"
            "            cheap:\n"
            "                agent_models:\n"
            "                    query: m-q\n"
            "            empty:\n"
            "                agent_models: {}\n"
            "    ollama:\n"
            "        type: ollama\n"
            "        base_url: \"\"\n"
            "        default_model: \"\"\n"
            "        models: {}\n");
}

// For an all-default setup only these three keys are written; every zero number and false flag is
// dropped.
TEST(EncodeSetup, EmptySetupKeepsTheAlwaysWrittenKeys) {
  EXPECT_EQ(EncodeSetup(config::Setup{}),
            "defaults:\n"
            "    backend: \"\"\n"
            "    lang: \"\"\n"
            "backend: {}\n");
}

TEST(DecodeSetup, RoundTripsEveryField) {
  config::Setup s = fullSetup();
  s.defaults.profile = "cheap";
  // Written plain, "true" would read back as a boolean, so the encoder has to quote it.
  s.defaults.model = "true";  // must come back as text
  // The ": " and " #" inside this value force the quoted form.
  s.defaults.system_prompt_file = "/tmp/a: b #c";
  s.defaults.ml_intent_threshold = 1e-7;
  s.defaults.max_cost_per_task = 1.5;
  s.e2e = {.default_profile = "p", .timeout = 9, .notify = true, .parallel = 2};
  // Both the key (it holds ": ") and the value need quotes; "0123" written plain would read back
  // as the integer 123.
  s.backend["groq"].models["odd key: x"] = "0123";
  // The line break and the double quotes must be escaped inside a double-quoted scalar.
  s.backend["groq"].models["multi"] = "line\none \"quoted\"";
  auto back = DecodeSetup(EncodeSetup(s));
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the re-encoded texts checks every field at once, including the order of map entries.
  EXPECT_EQ(EncodeSetup(*back), EncodeSetup(s));
  EXPECT_EQ(back->defaults.model, "true");
  EXPECT_EQ(back->defaults.ml_intent_threshold, 1e-7);
  EXPECT_EQ(back->backend["groq"].models["multi"], "line\none \"quoted\"");
  EXPECT_EQ(back->backend["groq"].profiles["cheap"].agent_models.query, "m-q");
  EXPECT_TRUE(back->e2e.notify);
}

TEST(DecodeSetup, KeysTooLongForThePlainFormRoundTrip) {
  std::string accents;
  // Each "\xc3\xa9" is one two-byte character.
  for (int i = 0; i < 600; ++i) accents += "\xc3\xa9";  // 600 characters, 1200 bytes
  // Three keys longer than the encoder's plain-key limit: 1025 bytes of one letter, 1200 bytes of
  // two-byte characters, and 1004 bytes that also need quotes (1006 bytes once quoted).
  for (const std::string& name : {std::string(1025, 'b'), accents, std::string(1000, 'c') + ": #x"}) {
    SCOPED_TRACE(name.size());
    config::Setup s = fullSetup();
    s.backend[name].type = "openai";
    s.backend[name].base_url = "http://x";
    s.backend[name].profiles[name].agent_models.editor = "m";
    s.backend["groq"].models[name] = name;
    const std::string text = EncodeSetup(s);
    // The backend key, at indentation four, must be written in the explicit "? key" form.
    EXPECT_NE(text.find("\n    ? "), std::string::npos);
    auto back = DecodeSetup(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(EncodeSetup(*back), text);
    EXPECT_EQ(back->backend.at(name).profiles.at(name).agent_models.editor, "m");
    EXPECT_EQ(back->backend.at("groq").models.at(name), name);
  }
}

TEST(DecodeSetup, AnUnclosedQuoteFailsWithItsLine) {
  for (const char* text : {"defaults:\n    backend: \"groq\n    lang: go\n", "defaults:\n    backend: 'it''s\n"}) {
    SCOPED_TRACE(text);
    auto s = DecodeSetup(text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "yaml: line 2: found unexpected end of stream");
  }
  // Quotes inside plain texts, comments and block texts are no openings.
  auto fine = DecodeSetup(
      "# a \"comment\ndefaults:\n    backend: it's\n    model: a \"b\n"
      "    lang: |\n        \"open\n    system_prompt_file: \"x\n        y\" # \"z\n");
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(fine->defaults.backend, "it's");
  EXPECT_EQ(fine->defaults.model, "a \"b");
  EXPECT_EQ(fine->defaults.lang, "\"open\n");
  // The quoted value runs over two lines, and the line break folds into one space; the # after the
  // closing quote starts a comment, so its quote opens nothing.
  EXPECT_EQ(fine->defaults.system_prompt_file, "x y");
}

TEST(DecodeSetup, ReadsWhatOtherWritersProduce) {
  // The text uses two-space indentation, the YAML 1.1 word yes, a null ~, and keys the record has
  // no field for; unknown keys are skipped, not refused.
  auto s = DecodeSetup(
      "defaults:\n  backend: groq\n  budget_mode: yes\n  model: ~\n  unknown: 3\n  graph_max_files: 4\n"
      "extra: [1, 2]\n");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->defaults.backend, "groq");
  EXPECT_TRUE(s->defaults.budget_mode);
  EXPECT_EQ(s->defaults.model, "");
  EXPECT_EQ(s->defaults.graph_max_files, 4);
  // With no backend section the map stays empty.
  EXPECT_TRUE(s->backend.empty());
}

TEST(DecodeSetup, WrongTypeFailsTheWholeFile) {
  // A non-number, a word that is not a boolean, a list where a mapping belongs, a list as a models
  // map, a list as a text, and a text that does not parse at all.
  for (const char* text :
       {"defaults:\n    backend: groq\n    graph_max_files: many\n", "defaults:\n    budget_mode: maybe\n",
        "defaults: [1]\n", "backend:\n    groq:\n        models: [a]\n", "defaults: {backend: [x]}\n",
        "defaults:\n  - a\n bad"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeSetup(text));
  }
}

TEST(LoadSetup, WithoutBackendSectionWritesEmptyMapBack) {
  TempHome home;
  // colour has no field in the record, so it is dropped on reading.
  home.write("setup.yaml", "defaults:\n    backend: groq\n    lang: go\n    colour: blue\n");
  auto loaded = LoadSetup();
  ASSERT_FALSE(loaded.error) << loaded.error.message();
  EXPECT_FALSE(loaded.setup.backend.contains("groq"));
  ASSERT_TRUE(SaveSetup(loaded.setup));
  // The rewrite drops the unknown key and adds the always-written empty backend map.
  EXPECT_EQ(home.read("setup.yaml"), "defaults:\n    backend: groq\n    lang: go\nbackend: {}\n");
  struct stat st;
  ASSERT_EQ(::stat(home.path("setup.yaml").c_str(), &st), 0);
  // The file is written with mode 0644 whatever it had before.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(LoadSetup, FailuresGiveAnEmptySetupAndTheError) {
  TempHome home;
  auto missing = LoadSetup();
  // A missing file comes back as kNotFound, with no file created.
  EXPECT_TRUE(missing.error.Is(ErrorCode::kNotFound));
  home.write("setup.yaml", "defaults:\n    backend: groq\n    graph_max_files: lots\nbackend:\n    groq: {}\n");
  auto bad = LoadSetup();
  ASSERT_TRUE(bad.error);
  // The message gives the 1-based line of the bad value and quotes the value itself.
  EXPECT_NE(bad.error.message().find("line 3: expected integer, got string `lots`"), std::string::npos)
      << bad.error.message();
  // defaults.backend decodes before the bad line, yet none of it is kept in the returned setup.
  EXPECT_EQ(bad.setup.defaults.backend, "");
  EXPECT_TRUE(bad.setup.backend.empty());
  EXPECT_FALSE(loadSetupForProfiles());
}

TEST(SaveSetup, MissingUserDirFailsAndCreatesNothing) {
  // The home directory exists, but the configuration directory below it does not.
  TempHome home(/*make_user_dir=*/false);
  EXPECT_FALSE(SaveSetup(fullSetup()));
  EXPECT_FALSE(saveSetupConfig(fullSetup()));
  // Neither writer creates the directory.
  EXPECT_FALSE(std::filesystem::exists(home.user()));
}

TEST(SaveSetup, ProfileWritersNeedAHome) {
  TempHome home;
  ::unsetenv("HOME");
  // With HOME unset, the profile writer and the path lookup fail, while configDir falls back to
  // ".".
  EXPECT_FALSE(saveSetupForProfiles(fullSetup()));
  EXPECT_FALSE(getSetupPath());
  EXPECT_EQ(configDir(), ".");
}

TEST(GetModelForAgent, FallsBackInOrder) {
  BackendConfig b;
  b.default_model = "m-default";
  b.agent_models.editor = "m-edit";
  b.agent_models.router = "m-route";
  b.profiles["fast"].agent_models.query = "m-fast-q";
  struct Case {
    std::string_view profile, agent, want;
  };
  // "fast" is a known profile whose editor entry is empty, so it falls to default_model rather
  // than to the backend's own editor model. "nosuch" is unknown and uses the backend's own models.
  // Agent names are matched case-sensitively, so "Editor" also gets default_model.
  for (const Case& c :
       {Case{"", "editor", "m-edit"}, Case{"default", "editor", "m-edit"}, Case{"", "query", "m-default"},
        Case{"nosuch", "editor", "m-edit"}, Case{"fast", "editor", "m-default"}, Case{"fast", "query", "m-fast-q"},
        Case{"", "Editor", "m-default"}, Case{"", "planner", "m-default"}, Case{"", "router", "m-route"}}) {
    SCOPED_TRACE(std::string(c.profile) + "/" + std::string(c.agent));
    EXPECT_EQ(b.GetModelForAgentWithProfile(c.agent, c.profile), c.want);
  }
  EXPECT_EQ(b.GetModelForAgent("editor"), "m-edit");
  // The two names passed in come back in swapped order.
  EXPECT_EQ(config::Setup{}.ResolveBackendAndModel("m", "b"), (std::pair<std::string, std::string>{"b", "m"}));
}

}  // namespace
}  // namespace tarnvik::config
