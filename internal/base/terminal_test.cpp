#include "internal/base/terminal.hpp"

#include <gtest/gtest.h>

namespace tarnvik::base {
namespace {

TEST(Printable, ShowsControlCharactersAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c :
       {Case{"plain\ttext\n", "plain\ttext\n"}, Case{"\x1b]0;owned\x07", "^[]0;owned^G"},
        Case{"\x1b[2J\x1b[31mred", "^[[2J^[[31mred"}, Case{"over\rwrite", "over^Mwrite"}, Case{"del\x7f", "del^?"},
        Case{"csi\xc2\x9b"
             "31m",
             "csi<U+009B>31m"},
        Case{"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"}, Case{std::string("nul\0x", 5), "nul^@x"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Printable(c.in), c.want);
  }
}

}  // namespace
}  // namespace tarnvik::base
