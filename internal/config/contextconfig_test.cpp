/*
 * Checks the exact text EncodeContextConfig emits for the defaults and that this text decodes back
 * to the same values. A partial file leaves every key it omits false or empty. Unclosed YAML, a
 * non-boolean enabled and a scalar auto_load are each refused.
 */
#include "internal/config/contextconfig.hpp"

#include <gtest/gtest.h>

namespace tarnvik::config {
namespace {

TEST(ContextConfig, DefaultTextAndMissingKeys) {
  // The expected text fixes the four-space indentation and the quoting of the cursor path, so any
  // change in the emitter shows up here.
  EXPECT_EQ(EncodeContextConfig(DefaultContextConfig()),
            "context:\n"
            "    shared: context/shared.md\n"
            "    next: context/next.md\n"
            "    roadmap: context/roadmap.md\n"
            "auto_load:\n"
            "    - shared\n"
            "    - next\n"
            "integrations:\n"
            "    warp:\n"
            "        enabled: true\n"
            "        rule_path: WARP.md\n"
            "    cursor:\n"
            "        enabled: false\n"
            "        doc_path: \".cursor/docs\"\n");
  auto round = DecodeContextConfig(EncodeContextConfig(DefaultContextConfig()));
  ASSERT_TRUE(round) << round.error().message();
  EXPECT_TRUE(round->integrations.warp.enabled);
  EXPECT_EQ(round->integrations.cursor.doc_path, ".cursor/docs");
  EXPECT_EQ(round->auto_load, (std::vector<std::string>{"shared", "next"}));

  // Only cursor.enabled is given here, so warp stays off, doc_path stays "" and auto_load stays
  // empty.
  auto partial = DecodeContextConfig("integrations:\n    cursor:\n        enabled: true\n");
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_FALSE(partial->integrations.warp.enabled);
  EXPECT_TRUE(partial->integrations.cursor.enabled);
  EXPECT_EQ(partial->integrations.cursor.doc_path, "");
  EXPECT_TRUE(partial->auto_load.empty());

  for (const char* bad :
       {"integrations: [1, 2\n", "integrations:\n    warp:\n        enabled: maybe\n", "auto_load: shared\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeContextConfig(bad));
  }
}

}  // namespace
}  // namespace tarnvik::config
