/*
 * Tests the exact wording of TypeError and FieldTypeError for each JSON kind, along with the
 * ReadField readers. Absent or null members must leave the target as it was, and each reader must
 * accept its own kinds. A mismatch must give the expected message while the target keeps its
 * earlier value.
 */
#include "internal/base/jsonrecord.hpp"

#include <gtest/gtest.h>

namespace tarnvik::base {
namespace {

using nlohmann::json;

TEST(TypeError, NamesFieldWantAndKind) {
  struct Case {
    Error err;
    std::string want;
  };
  // The kind named is the JSON kind of got, so 1.5 is "number" even where an integer was wanted,
  // and a null is named "null".
  for (const Case& c :
       {Case{TypeError("object", json::array()), "expected object, got array"},
        Case{FieldTypeError("models.name", "string", json(3)), "field models.name: expected string, got number"},
        Case{FieldTypeError("x", "boolean", json(nullptr)), "field x: expected boolean, got null"},
        Case{FieldTypeError("x", "integer", json(1.5)), "field x: expected integer, got number"},
        Case{FieldTypeError("x", "string", json::object()), "field x: expected string, got object"},
        Case{FieldTypeError("x", "number", json(true)), "field x: expected number, got boolean"},
        Case{FieldTypeError("x", "number", json("1")), "field x: expected number, got string"}}) {
    EXPECT_EQ(c.err.message(), c.want);
    EXPECT_TRUE(c.err.Is(ErrorCode::kInvalid));
  }
}

TEST(ReadField, MissingAndNullKeepTheValue) {
  const json obj = json::parse(R"({"n": null})");
  std::string s = "keep";
  int64_t i = 7;
  double d = 0.5;
  bool b = true;
  std::vector<std::string> list{"keep"};
  // A null member and a missing key must both succeed without touching any target.
  for (std::string_view key : {"n", "absent"}) {
    EXPECT_TRUE(ReadField(obj, key, "f", s));
    EXPECT_TRUE(ReadField(obj, key, "f", i));
    EXPECT_TRUE(ReadField(obj, key, "f", d));
    EXPECT_TRUE(ReadField(obj, key, "f", b));
    EXPECT_TRUE(ReadField(obj, key, "f", list));
  }
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 7);
  EXPECT_EQ(d, 0.5);
  EXPECT_TRUE(b);
  EXPECT_EQ(list, std::vector<std::string>{"keep"});
}

TEST(ReadField, ReadsEachKindAndRefusesOthers) {
  const json obj = json::parse(R"({"s": "x", "i": 3, "f": 2.5, "b": false, "l": ["a", null], "bad": [1]})");
  std::string s;
  int64_t i = 0;
  double d = 0;
  bool b = true;
  std::vector<std::string> list;
  ASSERT_TRUE(ReadField(obj, "s", "r.s", s));
  ASSERT_TRUE(ReadField(obj, "i", "r.i", i));
  // An integer member read into a double succeeds and converts 3 to 3.0.
  ASSERT_TRUE(ReadField(obj, "i", "r.i", d));
  EXPECT_EQ(d, 3);
  ASSERT_TRUE(ReadField(obj, "f", "r.f", d));
  ASSERT_TRUE(ReadField(obj, "b", "r.b", b));
  ASSERT_TRUE(ReadField(obj, "l", "r.l", list));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(i, 3);
  EXPECT_EQ(d, 2.5);
  EXPECT_FALSE(b);
  // The null item became an empty string.
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));

  struct Case {
    Result<void> got;
    std::string want;
  };
  // Each mismatch names the field path given, not the key; for [1] the kind named is that of the
  // item.
  for (const Case& c :
       {Case{ReadField(obj, "i", "r.i", s), "field r.i: expected string, got number"},
        Case{ReadField(obj, "f", "r.f", i), "field r.f: expected integer, got number"},
        Case{ReadField(obj, "s", "r.s", d), "field r.s: expected number, got string"},
        Case{ReadField(obj, "s", "r.s", b), "field r.s: expected boolean, got string"},
        Case{ReadField(obj, "s", "r.s", list), "field r.s: expected list of strings, got string"},
        Case{ReadField(obj, "bad", "r.bad", list), "field r.bad: expected list of strings, got number"}}) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  // The failed string read left s at its earlier value.
  EXPECT_EQ(s, "x");
}

}  // namespace
}  // namespace tarnvik::base
