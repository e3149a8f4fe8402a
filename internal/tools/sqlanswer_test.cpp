/*
 * Checks checkSQLAnswer against a table of answers, each with the exact refusal it should get. An
 * empty refusal means the text must pass. The cases cover comments, quotes, a dollar-quoted body,
 * prose before and after statements, an empty reply and a code fence left around the SQL.
 */
#include "internal/tools/sqlanswer.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarnvik::tools {
namespace {

TEST(CheckSQLAnswer, StatementsOnly) {
  struct Case {
    // refusal is compared with the error message word for word.
    std::string name, text, refusal;  // empty refusal: SQL
  };
  for (const Case& c : {
           Case{"up and down", "-- Up\nALTER TABLE a ADD COLUMN b INT;\n-- Down\nALTER TABLE a DROP COLUMN b;", ""},
           Case{"lower case, no final semicolon", "create index i on t (c)", ""},
           Case{"a transaction", "BEGIN;\nUPDATE t SET c = 'a;b';\nCOMMIT;\n", ""},
           Case{"a function body", "CREATE FUNCTION f() AS $body$ x; y; $body$ LANGUAGE sql;", ""},
           Case{"block comments", "/* one;\n two */ DROP TABLE t;", ""},
           Case{"ok", "ok", "answer is not SQL: line 1 begins with \"ok\""},
           Case{"prose on line 3", "-- Up\n\nHere it is:\nALTER TABLE t;",
                "answer is not SQL: line 3 begins with \"Here\""},
           Case{"prose after a statement", "DROP TABLE t;\nDone.", "answer is not SQL: line 2 begins with \"Done\""},
           Case{"comments only", "-- nothing\n/* at all */", "answer holds no SQL statement"},
           Case{"empty", "  \n", "empty answer from the model"},
           Case{"a fence left in", "```sql\nSELECT 1;\n```", "answer is not SQL: line 1 begins with \"`\""},
       }) {
    // Names the failing case in any failure output from this turn of the loop.
    SCOPED_TRACE(c.name);
    auto checked = checkSQLAnswer(c.text);
    if (c.refusal.empty()) {
      // The message is read only when the check failed, to show why an accepted case was refused.
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      // ASSERT stops this test here, so error() is never read from a result that passed.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace tarnvik::tools
