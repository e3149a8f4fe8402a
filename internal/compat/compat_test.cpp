/*
 * Checks calculateBreakingVersion against a table of versions: prefixed and bare, short, without a
 * dot, and a first part that is not a number.
 */
#include "internal/compat/compat.hpp"

#include <gtest/gtest.h>

namespace tarnvik::compat {
namespace {

TEST(CalculateBreakingVersion, Table) {
  struct Case {
    std::string_view version, want;
  };
  // "02.1" gives 3 because the digits parse as 2. "v2rc.1" falls back because the first part has
  // letters after its number.
  for (const Case& c : {Case{"v2.0.0", "v3.0.0 (next major)"}, Case{"1.5.0", "2.0.0 (next major)"},
                        Case{"v1.5.0", "v2.0.0 (next major)"}, Case{"v10.1", "v11.0.0 (next major)"},
                        Case{"02.1", "3.0.0 (next major)"}, Case{"release-9.1", "release-10.0.0 (next major)"},
                        Case{"v2", "next major version"}, Case{"", "next major version"},
                        Case{"release.1", "next major version"}, Case{"v2rc.1", "next major version"},
                        Case{".1", "next major version"}, Case{"v99999999999999999999.1", "next major version"}}) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(calculateBreakingVersion(c.version), c.want);
  }
}

}  // namespace
}  // namespace tarnvik::compat
