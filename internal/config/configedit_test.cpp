/*
 * Tests the dotted-key editing of setup.yaml and the backend and profile operations beside it.
 * Table-driven cases run parseFloatPrefix and parseIntPrefix on bare texts, setNestedValue on a
 * fresh two-backend Setup for each case, and getNestedValue followed by FormatConfigValue. The
 * tests that touch files run under a TempHome and first store a Setup with SaveSetup. Only then do
 * SetConfig, DeleteBackend, ListBackends and the profile functions find a setup.yaml to load.
 * Comparing the file text before and after a call shows whether a refused call wrote anything.
 */
#include "internal/config/configedit.hpp"

#include <gtest/gtest.h>

#include "internal/config/home_testing.hpp"
#include "internal/config/profiles.hpp"

namespace tarnvik::config {
namespace {

using testutil::TempHome;

// groq is the default backend, with a type and a default model, and ollama has only a type. groq
// being the default is what DeleteBackend refuses, and these two names are the only ones
// "defaults.backend" accepts.
config::Setup twoBackends() {
  config::Setup s;
  s.defaults.backend = "groq";
  s.backend["groq"].type = "openai";
  s.backend["groq"].default_model = "llama";
  s.backend["ollama"].type = "ollama";
  return s;
}

TEST(ParseNumbers, FloatsFromTheStartFiniteOnly) {
  struct Case {
    std::string_view text;
    bool ok;
    double want;
  };
  // The cases show prefix reading. "+.5x" stops at the x and gives 0.5. "5e" gives 5 because an
  // exponent with no digits is not taken. "0x10" reads only the leading 0. "1e999" overflows to
  // infinity and is refused like "inf".
  for (const Case& c :
       {Case{"12.5", true, 12.5}, Case{"  -3", true, -3}, Case{"+.5x", true, 0.5}, Case{"1e3", true, 1000},
        Case{"2E-2usd", true, 0.02}, Case{"5e", true, 5}, Case{"7.", true, 7}, Case{"0x10", true, 0},
        Case{"", false, 0}, Case{"-", false, 0}, Case{".", false, 0}, Case{"abc", false, 0}, Case{"nan", false, 0},
        Case{"NaN", false, 0}, Case{"inf", false, 0}, Case{"-Infinity", false, 0}, Case{"1e999", false, 0}}) {
    SCOPED_TRACE(c.text);
    auto v = parseFloatPrefix(c.text);
    // ASSERT ends this case before a failed result is dereferenced.
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    }
  }
}

TEST(ParseNumbers, IntegersLikeSourceLiterals) {
  struct Case {
    std::string_view text;
    bool ok;
    int64_t want;
  };
  // "017" is octal 15, but "08" gives 0 because 8 is no octal digit and the read stops after the
  // leading 0. Underscores are accepted only between digits, including straight after a base
  // prefix ("0x_10"), and never leading, trailing or doubled. Both int64 limits are read exactly,
  // and one past INT64_MAX fails.
  for (const Case& c : {Case{"16", true, 16},
                        Case{"0x10", true, 16},
                        Case{"0X1f", true, 31},
                        Case{"0o17", true, 15},
                        Case{"017", true, 15},
                        Case{"0b101", true, 5},
                        Case{"1_000", true, 1000},
                        Case{"0x_10", true, 16},
                        Case{"5files", true, 5},
                        Case{" -7", true, -7},
                        Case{"08", true, 0},
                        Case{"0", true, 0},
                        Case{"9223372036854775807", true, INT64_MAX},
                        Case{"-9223372036854775808", true, INT64_MIN},
                        Case{"9223372036854775808", false, 0},
                        Case{"0x", false, 0},
                        Case{"_1", false, 0},
                        Case{"1__0", false, 0},
                        Case{"1_", false, 0},
                        Case{"x", false, 0},
                        Case{"", false, 0},
                        Case{"nan", false, 0}}) {
    SCOPED_TRACE(c.text);
    auto v = parseIntPrefix(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    }
  }
}

TEST(SetNestedValue, ChecksEachValue) {
  struct Case {
    std::string_view key, value, error;  // error empty: accepted
  };
  // The checks differ by field. mode is case-sensitive. budget_mode takes "yes" but not "TRUE" or
  // "on". Budgets must be finite and non-negative, and graph_max_files must lie in 1..20.
  // Thresholds take any finite float, even a negative one. defaults.backend must name an existing
  // backend, but defaults.profile is not checked. Parts after backend.<name>.<field> are ignored,
  // and an empty key counts as an empty section name.
  for (const Case& c : {
           Case{"defaults.mode", "local", ""},
           Case{"defaults.mode", "Cloud", "mode must be 'cloud' or 'local'"},
           Case{"defaults.backend", "ollama", ""},
           Case{"defaults.backend", "nosuch", "backend nosuch does not exist"},
           Case{"defaults.profile", "nosuch", ""},
           Case{"defaults.budget_mode", "yes", ""},
           Case{"defaults.budget_mode", "TRUE", "invalid boolean value for budget_mode: TRUE"},
           Case{"defaults.budget_mode", "on", "invalid boolean value for budget_mode: on"},
           Case{"defaults.monthly_budget", "0", ""},
           Case{"defaults.monthly_budget", "-1", "monthly_budget must be non-negative"},
           Case{"defaults.monthly_budget", "nan", "invalid float value for monthly_budget: nan"},
           Case{"defaults.max_cost_per_task", "inf", "invalid float value for max_cost_per_task: inf"},
           Case{"defaults.max_cost_per_task", "-0.5", "max_cost_per_task must be non-negative"},
           Case{"defaults.graph_max_files", "20", ""},
           Case{"defaults.graph_max_files", "0", "graph_max_files must be between 1 and 20"},
           Case{"defaults.graph_max_files", "21", "graph_max_files must be between 1 and 20"},
           Case{"defaults.graph_max_files", "many", "invalid int value for graph_max_files: many"},
           Case{"defaults.ml_intent_threshold", "-4", ""},
           Case{"defaults.ml_complex_threshold", "NaN", "invalid float value for ml_complex_threshold: NaN"},
           Case{"defaults.nosuch", "x", "unknown defaults field: nosuch"},
           Case{"defaults", "x", "defaults key requires subfield (e.g., defaults.backend)"},
           Case{"backend", "x", "backend key requires: backend.<name>.<field>"},
           Case{"backend.groq", "x", "backend key requires: backend.<name>.<field>"},
           Case{"backend.box.type", "x", "backend box not found. Use 'tarnvik backend create box' first"},
           Case{"backend.groq.models", "x", "unknown backend field: models"},
           Case{"backend.groq.type.extra", "anything", ""},
           Case{"e2e.timeout", "5", "unknown config section: e2e"},
           Case{"", "x", "unknown config section: "},
       }) {
    SCOPED_TRACE(std::string(c.key) + "=" + std::string(c.value));
    // Each case gets a fresh Setup, so a value accepted in one case never changes what a later
    // case sees.
    config::Setup s = twoBackends();
    auto r = setNestedValue(s, c.key, c.value);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is never
      // called on a success.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Stored values go through the same parsers. "0x10" becomes 16, " 12.5 dollars" becomes 12.5 once
// the blank is skipped and the tail ignored, and the extra ".extra" part still sets groq's type.
TEST(SetNestedValue, StoresParsedValues) {
  config::Setup s = twoBackends();
  ASSERT_TRUE(setNestedValue(s, "defaults.graph_max_files", "0x10"));
  ASSERT_TRUE(setNestedValue(s, "defaults.monthly_budget", " 12.5 dollars"));
  ASSERT_TRUE(setNestedValue(s, "defaults.budget_mode", "yes"));
  ASSERT_TRUE(setNestedValue(s, "backend.groq.type.extra", "custom"));
  EXPECT_EQ(s.defaults.graph_max_files, 16);
  EXPECT_EQ(s.defaults.monthly_budget, 12.5);
  EXPECT_TRUE(s.defaults.budget_mode);
  EXPECT_EQ(s.backend["groq"].type, "custom");
}

TEST(GetNestedValue, PrintedForms) {
  config::Setup s = twoBackends();
  // These values make the printed forms use the exponent style with a sign and two digits: "1e+06"
  // and "5e-05".
  s.defaults.monthly_budget = 1e6;
  s.defaults.ml_intent_threshold = 0.00005;
  struct Case {
    std::string_view key, want;
  };
  // The key "backend" alone gives the table's names in order, and "defaults.backend.x" reads
  // defaults.backend. Unset fields print as "", "false" or "0".
  for (const Case& c :
       {Case{"backend", "[groq ollama]"}, Case{"backend.groq.type.extra", "openai"}, Case{"backend.groq.base_url", ""},
        Case{"defaults.budget_mode", "false"}, Case{"defaults.monthly_budget", "1e+06"},
        Case{"defaults.max_cost_per_task", "0"}, Case{"defaults.ml_intent_threshold", "5e-05"},
        Case{"defaults.graph_max_files", "0"}, Case{"defaults.backend.x", "groq"}}) {
    SCOPED_TRACE(c.key);
    auto v = getNestedValue(s, c.key);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(FormatConfigValue(*v), c.want);
  }
  // Field names under defaults are case-sensitive ("Mode"). A missing backend gives a shorter
  // message here than in setNestedValue, without the create hint.
  for (const Case& c :
       {Case{"backend.groq", "backend key requires: backend.<name>.<field>"},
        Case{"backend.box.type", "backend box not found"}, Case{"backend.groq.models", "unknown backend field: models"},
        Case{"defaults", "defaults key requires subfield (e.g., defaults.backend)"},
        Case{"defaults.Mode", "unknown defaults field: Mode"}, Case{"e2e", "unknown config section: e2e"}}) {
    SCOPED_TRACE(c.key);
    auto v = getNestedValue(s, c.key);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.want);
  }
}

TEST(SetConfig, RefusedValueLeavesTheFileAlone) {
  TempHome home;
  ASSERT_TRUE(SaveSetup(twoBackends()));
  const std::string before = home.read("setup.yaml");
  // setNestedValue refuses both values, so the whole-file write never happens and the bytes stay
  // as saved.
  EXPECT_FALSE(SetConfig("defaults.graph_max_files", "21"));
  EXPECT_FALSE(SetConfig("defaults.monthly_budget", "inf"));
  EXPECT_EQ(home.read("setup.yaml"), before);
  ASSERT_TRUE(SetConfig("defaults.monthly_budget", "0"));
  EXPECT_EQ(home.read("setup.yaml"), before);  // 0 is left out of the file
}

// Deleting the default backend is refused until SetConfig moves defaults.backend to ollama. After
// that only ollama is left.
TEST(Backends, DeleteRefusesTheDefault) {
  TempHome home;
  ASSERT_TRUE(SaveSetup(twoBackends()));
  auto r = DeleteBackend("groq");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot delete backend groq: it is set as default");
  ASSERT_TRUE(SetConfig("defaults.backend", "ollama"));
  EXPECT_TRUE(DeleteBackend("groq"));
  EXPECT_EQ(*ListBackends(), std::vector<std::string>{"ollama"});
}

TEST(Profiles, ListOrderAndRefusals) {
  TempHome home;
  config::Setup s = twoBackends();
  s.backend["groq"].agent_models.editor = "m-edit";
  s.backend["groq"].profiles["free"] = {};
  s.backend["groq"].profiles["alpha"] = {};
  s.backend["groq"].profiles["fast"] = {};
  s.defaults.profile = "fast";
  ASSERT_TRUE(SaveSetup(s));
  // "default" appears for groq because groq has an agent model of its own. It is sorted together
  // with the named profiles, which puts it between "alpha" and "fast". ollama has no models and no
  // profiles and still lists "default".
  EXPECT_EQ(*ListBackendProfiles("groq"), (std::vector<std::string>{"alpha", "default", "fast", "free"}));
  EXPECT_EQ(*ListBackendProfiles("ollama"), std::vector<std::string>{"default"});

  struct Case {
    Result<void> got;
    std::string_view want;
  };
  // Every call runs while the braced list is built, before the loop checks any of them.
  // DeleteBackendProfile refuses "default" before it looks up the backend, so "nosuch" still gives
  // that message. SetProfileAgentModel checks the profile before the agent name, so the last case
  // reports the profile.
  for (const Case& c : {
           Case{DeleteBackendProfile("nosuch", "default"), "cannot delete default profile"},
           Case{DeleteBackendProfile("groq", "fast"), "cannot delete profile fast: it is currently active"},
           Case{DeleteBackendProfile("groq", "nosuch"), "profile nosuch not found"},
           Case{CreateBackendProfile("groq", "free"), "profile free already exists"},
           Case{CreateBackendProfile("box", "free"), "backend box not found"},
           Case{SetProfileAgentModel("groq", "free", "planner", "m"), "invalid agent type: planner"},
           Case{SetProfileAgentModel("groq", "nosuch", "planner", "m"), "profile nosuch not found"},
       }) {
    SCOPED_TRACE(c.want);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  // This message names the backend as well, unlike the "not found" messages of the change
  // functions.
  auto missing = GetBackendProfile("groq", "nosuch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "profile nosuch not found in backend groq");

  ASSERT_TRUE(SetProfileAgentModel("groq", "default", "query", "m-q"));
  // Setting the editor to "" clears it. GetBackendProfile lists only non-empty entries, so only
  // query remains.
  ASSERT_TRUE(SetProfileAgentModel("groq", "default", "editor", ""));
  auto own = GetBackendProfile("groq", "default");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->AgentModels, (std::map<std::string, std::string>{{"query", "m-q"}}));
}

}  // namespace
}  // namespace tarnvik::config
