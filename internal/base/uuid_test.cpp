/*
 * Checks that formatting forces the version and variant bits and places the dashes, and that
 * generated identifiers have that shape and differ from one another.
 */
#include "internal/base/uuid.hpp"

#include <gtest/gtest.h>

namespace tarnvik::base {
namespace {

TEST(FormatUUIDv4, SetsVersionAndVariant) {
  using Bytes = std::array<unsigned char, 16>;
  struct Case {
    Bytes in;
    std::string want;
  };
  Bytes ones;
  ones.fill(0xff);
  Bytes counting;
  // Each byte shows its index in both hex digits (3 becomes 0x33), so the rewrite is visible: byte
  // 6 goes from 0x66 to 0x46, while 0x88 already has the variant bits.
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<unsigned char>(i * 17);
  for (const Case& c :
       {Case{Bytes{}, "00000000-0000-4000-8000-000000000000"}, Case{ones, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
        Case{counting, "00112233-4455-4677-8899-aabbccddeeff"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatUUIDv4(c.in), c.want);
  }
}

TEST(NewUUIDv4, IsVersion4AndFresh) {
  const std::string a = NewUUIDv4(), b = NewUUIDv4();
  for (const std::string& id : {a, b}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    for (size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(id[i], '-');
      else EXPECT_NE(std::string_view("0123456789abcdef").find(id[i]), std::string_view::npos);
    }
    // Index 14 is the high digit of byte 6, the version nibble.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
  }
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tarnvik::base
