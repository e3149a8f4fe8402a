#include "internal/tools/configanswer.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarnvik::tools {
namespace {

TEST(CheckChangesOnlyKey, ComparesEverySettingButTheKey) {
  struct Case {
    std::string name;
    FileKind kind;
    std::string before, after, key;
    std::string refusal;  // empty: accepted
  };
  const std::string yaml = "server:\n  host: a\n  port: 1\nlist:\n  - x\n  - y\n";
  for (const Case& c : {
           Case{"yaml value", FileKind::kYAML, yaml, "server:\n  host: a\n  port: 2\nlist: [x, y]\n", "server.port",
                ""},
           Case{"yaml case aside", FileKind::kYAML, yaml, "server:\n  host: a\n  port: 2\nlist: [x, y]\n",
                "Server.Port", ""},
           Case{"yaml item lost", FileKind::kYAML, yaml, "server:\n  host: a\n  port: 2\nlist: [x]\n", "server.port",
                "answer changes more than server.port in f: list[1]"},
           Case{"yaml nested under the key", FileKind::kYAML, "db:\n  url: a\nx: 1\n",
                "db:\n  url: b\n  pool: 3\nx: 1\n", "db", ""},
           Case{"yaml key deep in the file", FileKind::kYAML, "app:\n  server:\n    port: 1\n",
                "app:\n  server:\n    port: 2\n", "server.port", ""},
           Case{"yaml a key that only starts alike", FileKind::kYAML, "port: 1\nports: 2\n", "port: 3\nports: 4\n",
                "port", "answer changes more than port in f: ports"},
           Case{"yaml documents", FileKind::kYAML, "a: 1\n---\nb: 2\n", "a: 2\n", "a",
                "answer changes more than a in f: [1].b"},
           Case{"json array", FileKind::kJSON, R"({"a": [1, 2], "k": 1})", R"({"a": [2, 1], "k": 2})", "k",
                "answer changes more than k in f: a[0]"},
           Case{"json empty object kept", FileKind::kJSON, R"({"a": {}, "k": 1})", R"({"k": 2})", "k",
                "answer changes more than k in f: a"},
           Case{"toml table", FileKind::kTOML, "[s]\nk = 1\nv = \"x\"\n", "[s]\nk = 2\nv = \"x\"\n", "s.k", ""},
           Case{"toml type changed", FileKind::kTOML, "k = 1\nv = 1\n", "k = 2\nv = \"1\"\n", "k",
                "answer changes more than k in f: v"},
           Case{"env quotes aside", FileKind::kEnv, "A=1\nB=\"x y\"\n", "A=2\nB='x y'\n", "A", ""},
           Case{"env export kept", FileKind::kEnv, "export A=1\nB=2\n", "A=2\n", "A",
                "answer changes more than A in f: B"},
           Case{"ini section", FileKind::kINI, "[a]\nk = 1\n[b]\nk = 1\n", "[a]\nk = 2\n[b]\nk = 1\n", "a.k", ""},
           Case{"ini other section", FileKind::kINI, "[a]\nk = 1\n[b]\nk = 1\n", "[a]\nk = 2\n[b]\nk = 2\n", "a.k",
                "answer changes more than a.k in f: b.k"},
           Case{"a current text of another kind", FileKind::kYAML, "just words", "a: 1\n", "a", ""},
           Case{"text has no settings", FileKind::kText, "a", "b", "a", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto checked = checkChangesOnlyKey("f", c.kind, c.before, c.after, c.key);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.refusal);
    }
  }
}

TEST(CheckChangesOnlyKey, AliasesThatMultiplyAreBounded) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char n = 'b'; n <= 'h'; ++n, ++prev)
    bomb += std::string(1, n) + ": &" + n + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  auto checked = checkChangesOnlyKey("f", FileKind::kYAML, bomb, bomb, "a");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "answer changes more than a in f: too many settings to compare");
}

TEST(CheckJSONComments, OnlyWhereTheFormatOrTheFileHasThem) {
  const std::string commented = "{\n  // c\n  \"a\": 1\n}\n";
  const std::string plain = "{\"a\": 1}";
  struct Case {
    std::string path;
    const std::string* before;
    std::string after;
    bool ok;
  };
  for (const Case& c :
       {Case{"package.json", nullptr, commented, false}, Case{"package.json", nullptr, plain, true},
        Case{"config/app.json", &plain, commented, false}, Case{"config/app.json", &commented, commented, true},
        Case{"tsconfig.build.json", nullptr, commented, true}, Case{"jsconfig.json", nullptr, commented, true},
        Case{"a.jsonc", nullptr, commented, true}, Case{".vscode/launch.json", nullptr, commented, true},
        Case{"x/.devcontainer/devcontainer.json", nullptr, commented, true},
        Case{"vscode/launch.json", nullptr, commented, false}}) {
    SCOPED_TRACE(c.path);
    auto checked = checkJSONComments(c.path, c.before, c.after);
    EXPECT_EQ(checked.has_value(), c.ok);
  }
  EXPECT_EQ(checkJSONComments("pkg/package.json", nullptr, commented).error().message(),
            "answer is not valid JSON: package.json takes no comments");
}

}  // namespace
}  // namespace tarnvik::tools
