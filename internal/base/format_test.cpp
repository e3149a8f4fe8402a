/*
 * Checks that Sprintf renders Go-style verbs to exact text. The verbs covered are %v, %t, %q, %d,
 * %f, %s and %x, along with widths, padding, durations and a missing argument. It also checks that
 * Errorf with %w keeps its cause findable through Is while %v keeps only the text, and that an
 * empty Error is false and an exit status survives Wrap. Every case is computed before the loop
 * and compared by EXPECT_EQ, so one failing case does not stop the rest.
 */
#include "internal/base/format.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

TEST(Sprintf, GoVerbs) {
  struct Case {
    std::string got, want;
  };
  const std::vector<std::string> list{"a", "b"};
  // The float cases bracket the switch to exponent form: 0.0001 and 123456 stay plain, while
  // 0.00001 and values from 1e6 up take an exponent of at least two digits.
  for (const Case& c : {
           // In %05d the sign counts toward the width, so -42 pads to -0042; %.0f of 2.5 gives 2,
           // rounding the half to even.
           Case{Sprintf("%v", 1000000.0), "1e+06"},
           Case{Sprintf("%v", 123456.0), "123456"},
           Case{Sprintf("%v", 0.5), "0.5"},
           Case{Sprintf("%v", 0.0001), "0.0001"},
           Case{Sprintf("%v", 0.00001), "1e-05"},
           Case{Sprintf("%v", 1234567.5), "1.2345675e+06"},
           Case{Sprintf("%v", 3.0), "3"},
           Case{Sprintf("%v", -2.25), "-2.25"},
           Case{Sprintf("%v", list), "[a b]"},
           Case{Sprintf("%v", std::vector<std::string>{}), "[]"},
           Case{Sprintf("%v", nullptr), "<nil>"},
           Case{Sprintf("%v", Error()), "<nil>"},
           Case{Sprintf("%v %t", true, false), "true false"},
           Case{Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
           Case{Sprintf("%q", "ü"), "\"ü\""},
           Case{Sprintf("%d|%5d|%-5d|%05d", 42, 42, 42, -42), "42|   42|42   |-0042"},
           Case{Sprintf("%.2f|%6.1f|%.0f", 3.14159, 2.0, 2.5), "3.14|   2.0|2"},
           Case{Sprintf("%s=%v%%", "x", 7), "x=7%"},
           Case{Sprintf("%-8s|", "ab"), "ab      |"},
           Case{Sprintf("%x", 255), "ff"},
           Case{Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s"},
           Case{Sprintf("%v", std::chrono::milliseconds(850)), "850ms"},
           Case{Sprintf("%v", std::chrono::seconds(123)), "2m3s"},
           Case{Sprintf("%v", std::chrono::seconds(0)), "0s"},
           Case{Sprintf("%v", std::chrono::microseconds(1500)), "1.5ms"},
           Case{Sprintf("%d"), "%!d(MISSING)"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

// Is matches a cause through the %w chain, by its code or by the cause itself, but not by equal
// text: a fresh Error with the same message does not match, and a %v argument adds its text only.
TEST(Errorf, WrapKeepsCause) {
  Error cause("no such file", ErrorCode::kNotFound);
  Error e = Errorf("failed to load setup: %w", cause);
  EXPECT_EQ(e.message(), "failed to load setup: no such file");
  EXPECT_TRUE(e.Is(ErrorCode::kNotFound));
  EXPECT_TRUE(e.Is(cause));
  EXPECT_FALSE(e.Is(Error("no such file")));
  // Wrapping a wrapped error still reaches the innermost code, and messages join with ": " at each
  // level.
  Error outer = Errorf("outer: %w", e);
  EXPECT_TRUE(outer.Is(ErrorCode::kNotFound));
  EXPECT_EQ(outer.message(), "outer: failed to load setup: no such file");
  Error plain = Errorf("plain %v", cause);
  EXPECT_FALSE(plain.Is(ErrorCode::kNotFound));
  EXPECT_EQ(plain.message(), "plain no such file");
}

TEST(Error, EmptyAndExitStatus) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  Error exit = Error("exit status 3").WithExitStatus(3);
  // Wrap keeps the exit status and its kExitStatus code while prefixing the message with the given
  // text.
  EXPECT_TRUE(Wrap("go build", exit).Is(ErrorCode::kExitStatus));
  EXPECT_EQ(Wrap("go build", exit).exit_status(), 3);
  EXPECT_EQ(Wrap("go build", exit).message(), "go build: exit status 3");
  // ErrnoError maps ENOENT to kNotFound and appends the system's text for that number.
  EXPECT_TRUE(ErrnoError("open x", ENOENT).Is(ErrorCode::kNotFound));
  EXPECT_EQ(ErrnoError("open x", ENOENT).message(), "open x: no such file or directory");
}

}  // namespace
}  // namespace tarnvik
