/*
 * Checks that both goEndpoints overloads agree on each call form. They accept only selector calls
 * of the five methods, in any letter case, with at least two arguments and a plain identifier as
 * handler, and they keep the path argument's source text. ExtractDoc strips the openers each
 * format allows and only trims for a format it does not know.
 */
#include "internal/docs/api.hpp"

#include <gtest/gtest.h>

#include "internal/gosyntax/gosyntax.hpp"

namespace tarnvik::docs {
namespace {

TEST(GoEndpoints, SelectorCallsWithALiteralAndAnIdentifier) {
  struct Case {
    std::string call;
    bool endpoint;
    std::string method, path, handler;
  };
  // The path is kept as written: backquotes stay and a number is accepted. true counts as an
  // identifier handler. Bare calls, HEAD, a single argument, a non-literal path, and a selector,
  // call or function literal as handler give nothing.
  const std::vector<Case> cases = {
      {"e.GET(\"/users\", listUsers)", true, "GET", "/users", "listUsers"},
      {"r.patch(\"/p\", h, mw)", true, "PATCH", "/p", "h"},
      {"r.Put(`/raw`, h)", true, "PUT", "`/raw`", "h"},
      {"r.Post(42, h)", true, "POST", "42", "h"},
      {"r.Get(\"/c\", /* the handler */ h)", true, "GET", "/c", "h"},
      {"r.Get(\"/t\", true)", true, "GET", "/t", "true"},
      {"a.b.Delete(\"/d\", h)", true, "DELETE", "/d", "h"},
      {"Get(\"/bare\", h)", false, "", "", ""},
      {"r.Head(\"/h\", h)", false, "", "", ""},
      {"r.Get(\"/one\")", false, "", "", ""},
      {"r.Get(path, h)", false, "", "", ""},
      {"r.Get(\"/sel\", h.List)", false, "", "", ""},
      {"r.Get(\"/call\", mk())", false, "", "", ""},
      {"r.Get(\"/lit\", func() {})", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string source = "package p\n\nfunc f() {\n\t" + c.call + "\n}\n";
    auto got = goEndpoints(source, "f.go");
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), c.endpoint ? 1u : 0u);
    auto tree = gosyntax::Parse(source);
    ASSERT_TRUE(tree);
    const std::vector<APIEndpoint> fromTree = goEndpoints(*tree, "f.go");
    ASSERT_EQ(fromTree.size(), got->size());
    if (c.endpoint) {
      EXPECT_EQ(fromTree[0].Method, c.method);
      EXPECT_EQ(fromTree[0].Path, c.path);
      EXPECT_EQ(fromTree[0].Handler, c.handler);
    }
    if (!c.endpoint) continue;
    EXPECT_EQ((*got)[0].Method, c.method);
    EXPECT_EQ((*got)[0].Path, c.path);
    EXPECT_EQ((*got)[0].Handler, c.handler);
    EXPECT_EQ((*got)[0].Line, 4);
  }
  // Only the text overload can fail, here on a syntax error.
  EXPECT_FALSE(goEndpoints("package p\nfunc f( {\n", "f.go"));
}

TEST(ExtractDoc, OpenersByFormat) {
  EXPECT_EQ(APIDocGenerator::extractDoc("```yml\na: 1\n```", "openapi"), "a: 1");
  EXPECT_EQ(APIDocGenerator::extractDoc("```json\n{}\n```", "postman"), "{}");
  EXPECT_EQ(APIDocGenerator::extractDoc("```md\n# A\n```", "markdown"), "# A");
  // "html" is not in the table, so the reply is only trimmed and its fence stays.
  EXPECT_EQ(APIDocGenerator::extractDoc(" ```md\n# A\n``` ", "html"), "```md\n# A\n```");
}

}  // namespace
}  // namespace tarnvik::docs
