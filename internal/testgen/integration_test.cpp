/*
 * Tests the integration-test generator in three parts. The first runs analyzeFile over a table of
 * Go sources. The second checks the exact framing of integrationPrompt. The third checks the
 * failures of GenerateIntegrationTests that come before any write, in a temporary project with a
 * go.mod. A scripted provider records each request, so the tests can see whether the model was
 * ever asked.
 */
#include "internal/testgen/integration.hpp"

#include <gtest/gtest.h>

#include "internal/agents/agents_testing.hpp"

namespace tarnvik::testgen {
namespace {

using agents::testutil::ScriptedProvider;
using agents::testutil::TempDir;
using agents::testutil::Text;

// The table sets the rules as the tests see them. A name ending in Store is a repository, and a
// field named db or Store makes a service. Handler wins over Service, and Controller also means
// handler. Of several structures the last one wins, and its methods are all those declared after
// it, whatever their receiver.
TEST(AnalyzeFile, ComponentsTheirTypesAndDependencies) {
  struct Case {
    std::string name, source;
    bool found;
    std::string component, type;
    std::vector<std::string> deps, methods;
  };
  // In the dependency case, "a, b *sql.DB" yields one sql.DB and "**Pool" yields Pool. The string,
  // map, func, embedded and int64 fields yield nothing.
  const std::vector<Case> cases = {
      {"a store is a repository",
       "package p\ntype OrderStore struct{ orders []string }\n",
       true,
       "OrderStore",
       "repository",
       {},
       {}},
      {"a db field makes a service", "package p\ntype Cache struct{ db *DB }\n", true, "Cache", "service", {"DB"}, {}},
      {"a store field makes a service",
       "package p\ntype Cache struct{ Store map[string]int }\n",
       true,
       "Cache",
       "service",
       {},
       {}},
      {"no rule matches", "package p\ntype Config struct{ Name string }\n", false, "", "", {}, {}},
      {"handler before service",
       "package p\ntype ServiceHandler struct{}\n",
       true,
       "ServiceHandler",
       "handler",
       {},
       {}},
      {"controller", "package p\ntype UserController struct{}\n", true, "UserController", "handler", {}, {}},
      {"client", "package p\ntype APIClient struct{}\n", true, "APIClient", "client", {}, {}},
      {"one entry per field, pointers and qualified names",
       "package p\nimport \"database/sql\"\ntype UserService struct {\n\ta, b *sql.DB\n\tname string\n"
       "\tcache map[string]int\n\tlog Logger\n\tpp **Pool\n\tfn func()\n\tsql.Tx\n\tcount int64\n}\n",
       true,
       "UserService",
       "service",
       {"sql.DB", "Logger", "Pool"},
       {}},
      {"methods after the structure, whatever their receiver",
       "package p\nfunc (x *Other) Before() {}\ntype UserService struct{}\nfunc (s *UserService) Get() {}\n"
       "func helper() {}\nfunc (o Other) Save() {}\n",
       true,
       "UserService",
       "service",
       {},
       {"Get", "Save"}},
      {"the last structure of a file replaces the first",
       "package p\ntype AService struct{ db *DB }\nfunc (a *AService) Run() {}\ntype BStore struct{}\n"
       "func (b *BStore) Put() {}\n",
       true,
       "BStore",
       "repository",
       {},
       {"Put"}},
      {"a grouped declaration and comments in the fields",
       "package p\ntype (\n\tX int\n\tOrderRepository struct {\n\t\t// the pool\n\t\tpool *Pool // shared\n\t}\n)\n",
       true,
       "OrderRepository",
       "repository",
       {"Pool"},
       {}},
      {"a file that does not parse adds nothing", "package p\ntype UserService struct{\n", false, "", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same file name, so the File field is checked against "f.go".
    auto got = analyzeFile("f.go", c.source);
    // ASSERT returns from the whole test on a mismatch, so a wrong presence ends the loop before
    // the empty optional is dereferenced.
    ASSERT_EQ(got.has_value(), c.found);
    if (!got) continue;
    EXPECT_EQ(got->Name, c.component);
    EXPECT_EQ(got->File, "f.go");
    EXPECT_EQ(got->Type, c.type);
    EXPECT_EQ(got->Dependencies, c.deps);
    EXPECT_EQ(got->Methods, c.methods);
  }
}

// Only the start, one middle section and the end are checked exactly. Lists print in bracketed,
// space-separated form such as "[Get Save]". An empty method list still prints "[]", but a
// component without dependencies gets no Dependencies line.
TEST(IntegrationPrompt, ListsComponentsWithMethodsAndDependencies) {
  const std::string prompt =
      integrationPrompt("svc", {Component{"UserService", "a.go", "service", {"sql.DB"}, {"Get", "Save"}},
                                Component{"OrderStore", "b.go", "repository", {}, {}}});
  EXPECT_TRUE(
      prompt.starts_with("Generate Go integration tests for these components:\n\nPackage: svc\n\n"
                         "Components:\n- UserService (service): [Get Save]\n  Dependencies: [sql.DB]\n"
                         "- OrderStore (repository): []\n\nCreate integration tests that:\n1. "))
      << prompt;
  EXPECT_NE(prompt.find("\n\nRequirements:\n- Package name: svc\n- Build tag: //go:build integration\n"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\n\nReturn ONLY the complete Go test code, no explanations.")) << prompt;
}

// cfg holds no component, and tests has one only in a _test.go file, which does not count. nosuch
// does not exist and py holds only Python, and both of these give the Go-only message.
TEST(GenerateIntegrationTests, FailuresBeforeTheWriteLeaveTheDirectoryAlone) {
  TempDir dir;
  dir.Write("go.mod", "module m\n");
  dir.Write("cfg/config.go", "package cfg\n\ntype Config struct{ Name string }\n");
  dir.Write("tests/only_test.go", "package tests\n\ntype UserService struct{}\n");
  dir.Write("py/a.py", "print('x')\n");
  auto provider = std::make_shared<ScriptedProvider>();
  const IntegrationTestGenerator g = NewIntegrationTestGenerator(provider, "m", dir.path);
  struct Case {
    std::string path, message;
  };
  for (const Case& c : {Case{"cfg", "no components found in cfg"}, Case{"tests", "no components found in tests"},
                        Case{"nosuch", "integration test generation currently only supports Go"},
                        Case{"py", "integration test generation currently only supports Go"}}) {
    SCOPED_TRACE(c.path);
    auto r = g.GenerateIntegrationTests(Context::Background(), c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // Each refused path must be left without an integration_test.go.
    EXPECT_FALSE(dir.Has(c.path + "/integration_test.go"));
  }
  // None of the four failures may reach the model.
  EXPECT_TRUE(provider->requests.empty());

  // The component sits only in a subdirectory and declares package sub. The prompt must still list
  // it under the top directory's name, svc.
  dir.Write("svc/sub/store.go", "package sub\n\ntype OrderStore struct{}\n");
  provider->replies.push_back(Failf("model down"));
  auto r = g.GenerateIntegrationTests(Context::Background(), "svc");
  ASSERT_FALSE(r);
  // The provider's error text is wrapped, not replaced.
  EXPECT_EQ(r.error().message(), "failed to generate test code: model down");
  ASSERT_EQ(provider->requests.size(), 1u);
  EXPECT_NE(provider->requests[0].UserPrompt.find("Package: svc\n\nComponents:\n- OrderStore (repository): []\n"),
            std::string::npos)
      << "components of subdirectories count, the package name is the top directory's";
  EXPECT_EQ(provider->requests[0].SystemPrompt,
            "You are an integration testing expert that generates comprehensive end-to-end tests.");
  // A model failure leaves the directory without a test file.
  EXPECT_FALSE(dir.Has("svc/integration_test.go"));
}

}  // namespace
}  // namespace tarnvik::testgen
