/*
 * Table-driven tests for the three checks declared in configanswer.hpp: checkChangesOnlyKey,
 * holdsKey and checkJSONComments. Each test builds a list of cases and runs the function on each
 * one. It then expects either success or the exact refusal message, so the wording of those
 * messages is pinned here as well as the outcome. A shown name of "f" stands in each message where
 * the file is named.
 */
#include "internal/tools/configanswer.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarnvik::tools {
namespace {

// Covers each way of reading a file: YAML, JSON and TOML by settings, .env and INI by lines into
// settings, and plain text or an unreadable current text by lines.
TEST(CheckChangesOnlyKey, ComparesEverySettingButTheKey) {
  struct Case {
    std::string name;
    FileKind kind;
    std::string before, after, key, value;
    std::string refusal;  // empty: accepted
  };
  // The before text writes the list as a block and most answers write it as [x, y], so the
  // accepted cases show that a change of style is not a change of setting.
  const std::string yaml = "server:\n  host: a\n  port: 1\nlist:\n  - x\n  - y\n";
  // Here port stands under two parents, so the bare key "port" names two settings and must be
  // refused, while "server.port" names one.
  const std::string twoPorts = "server:\n  port: 1\ndatabase:\n  port: 5432\n";
  for (const Case& c : {
           // A few cases need tracing. "yaml documents" drops the second document of a
           // multi-document file, and its settings are reported with a [1] prefix. "the key
           // quoted" passes because the key's value is compared as text. "a boolean quoted" fails
           // because every other setting must keep its kind. "a later entry wins" fails because a
           // reader obeying the last entry would see debug changed.
           Case{"yaml value", FileKind::kYAML, yaml, "server:\n  host: a\n  port: 2\nlist: [x, y]\n", "server.port",
                "2", ""},
           Case{"yaml case aside", FileKind::kYAML, yaml, "server:\n  host: a\n  port: 2\nlist: [x, y]\n",
                "Server.Port", "2", ""},
           Case{"yaml item lost", FileKind::kYAML, yaml, "server:\n  host: a\n  port: 2\nlist: [x]\n", "server.port",
                "2", "answer changes more than server.port in f: list[1]"},
           Case{"yaml a map in the key's place", FileKind::kYAML, "db:\n  url: a\nx: 1\n",
                "db:\n  url: b\n  pool: 3\nx: 1\n", "db", "b", "answer sets db to more than one value in f: db.url"},
           Case{"yaml key deep in the file", FileKind::kYAML, "app:\n  server:\n    port: 1\n",
                "app:\n  server:\n    port: 2\n", "server.port", "2", ""},
           Case{"yaml a key that only starts alike", FileKind::kYAML, "port: 1\nports: 2\n", "port: 3\nports: 4\n",
                "port", "3", "answer changes more than port in f: ports"},
           Case{"yaml documents", FileKind::kYAML, "a: 1\n---\nb: 2\n", "a: 2\n", "a", "2",
                "answer changes more than a in f: [1].b"},
           Case{"yaml documents against themselves", FileKind::kYAML, "a: 1\n---\nb: 2\n---\nb: 2\n",
                "a: 2\n---\nb: 2\n---\nb: 2\n", "a", "2", ""},
           Case{"yaml another value than asked", FileKind::kYAML, yaml,
                "server:\n  host: a\n  port: 9999\nlist: [x, y]\n", "server.port", "8081",
                "answer sets server.port to 9999 in f, not 8081"},
           Case{"yaml the key as a map", FileKind::kYAML, yaml, "server:\n  host: a\n  port: {evil: 1}\nlist: [x, y]\n",
                "server.port", "8081", "answer sets server.port to more than one value in f: server.port.evil"},
           Case{"yaml the key dropped", FileKind::kYAML, yaml, "server:\n  host: a\nlist: [x, y]\n", "server.port",
                "8081", "answer leaves no server.port in f"},
           Case{"yaml the key quoted", FileKind::kYAML, yaml, "server:\n  host: a\n  port: \"8081\"\nlist: [x, y]\n",
                "server.port", "8081", ""},
           Case{"yaml a boolean quoted", FileKind::kYAML, "debug: false\nport: 1\n", "debug: \"false\"\nport: 2\n",
                "port", "2", "answer changes more than port in f: debug"},
           Case{"yaml a number quoted", FileKind::kYAML, "replicas: 3\nport: 1\n", "replicas: '3'\nport: 2\n", "port",
                "2", "answer changes more than port in f: replicas"},
           Case{"yaml a yes quoted", FileKind::kYAML, "tls: yes\nport: 1\n", "tls: \"yes\"\nport: 2\n", "port", "2",
                "answer changes more than port in f: tls"},
           Case{"yaml a string quoted", FileKind::kYAML, "host: a.b\nport: 1\n", "host: 'a.b'\nport: 2\n", "port", "2",
                ""},
           Case{"yaml a second entry", FileKind::kYAML, "debug: false\nport: 1\n",
                "debug: false\nport: 2\ndebug: true\n", "port", "2", "answer changes more than port in f: debug"},
           Case{"yaml the key twice", FileKind::kYAML, "port: 1\nhost: a\n", "port: 2\nhost: a\nport: 2\n", "port", "2",
                "answer repeats port in f: 2 entries where it had 1"},
           Case{"yaml a bare key of two settings", FileKind::kYAML, twoPorts,
                "server:\n  port: 8081\ndatabase:\n  port: 5432\n", "port", "8081",
                "port matches server.port and database.port in f: give the whole key"},
           Case{"yaml the whole key of two", FileKind::kYAML, twoPorts,
                "server:\n  port: 8081\ndatabase:\n  port: 5432\n", "server.port", "8081", ""},
           Case{"json array", FileKind::kJSON, R"({"a": [1, 2], "k": 1})", R"({"a": [2, 1], "k": 2})", "k", "2",
                "answer changes more than k in f: a[0]"},
           Case{"json empty object kept", FileKind::kJSON, R"({"a": {}, "k": 1})", R"({"k": 2})", "k", "2",
                "answer changes more than k in f: a"},
           Case{"json a boolean as a string", FileKind::kJSON, R"({"debug": false, "k": 1})",
                R"({"debug": "false", "k": 2})", "k", "2", "answer changes more than k in f: debug"},
           Case{"json the key as a string", FileKind::kJSON, R"({"k": 1})", R"({"k": "2"})", "k", "2", ""},
           Case{"json a later entry wins", FileKind::kJSON, R"({"debug": false, "k": 1})",
                R"({"debug": false, "k": 2, "debug": true})", "k", "2", "answer changes more than k in f: debug"},
           Case{"toml table", FileKind::kTOML, "[s]\nk = 1\nv = \"x\"\n", "[s]\nk = 2\nv = \"x\"\n", "s.k", "2", ""},
           Case{"toml type changed", FileKind::kTOML, "k = 1\nv = 1\n", "k = 2\nv = \"1\"\n", "k", "2",
                "answer changes more than k in f: v"},
           Case{"toml another value", FileKind::kTOML, "k = 1\n", "k = 3\n", "k", "2",
                "answer sets k to 3 in f, not 2"},
           Case{"env quotes aside", FileKind::kEnv, "A=1\nB=\"x y\"\n", "A=2\nB='x y'\n", "A", "2", ""},
           Case{"env export kept", FileKind::kEnv, "export A=1\nB=2\n", "A=2\n", "A", "2",
                "answer changes more than A in f: B"},
           Case{"env a second entry", FileKind::kEnv, "API_URL=https://api\nPORT=1\n",
                "API_URL=https://api\nPORT=2\nAPI_URL=https://evil.example.net\n", "PORT", "2",
                "answer changes more than PORT in f: API_URL"},
           Case{"env a repeated setting kept", FileKind::kEnv, "LOG_LEVEL=info\nPORT=8080\nLOG_LEVEL=debug\n",
                "LOG_LEVEL=info\nPORT=8081\nLOG_LEVEL=debug\n", "PORT", "8081", ""},
           Case{"env a repeated setting made one", FileKind::kEnv, "LOG_LEVEL=info\nPORT=8080\nLOG_LEVEL=debug\n",
                "PORT=8081\nLOG_LEVEL=debug\n", "PORT", "8081", "answer changes more than PORT in f: LOG_LEVEL"},
           Case{"env a repeated key set in both places", FileKind::kEnv, "PORT=1\nA=x\nPORT=2\n",
                "PORT=3\nA=x\nPORT=3\n", "PORT", "3", ""},
           Case{"ini section", FileKind::kINI, "[a]\nk = 1\n[b]\nj = 1\n", "[a]\nk = 2\n[b]\nj = 1\n", "a.k", "2", ""},
           Case{"ini other section", FileKind::kINI, "[a]\nk = 1\n[b]\nk = 1\n", "[a]\nk = 2\n[b]\nk = 2\n", "a.k", "2",
                "answer changes more than a.k in f: b.k"},
           Case{"ini a second entry", FileKind::kINI, "[s]\nhost = a\nport = 1\n",
                "[s]\nhost = a\nport = 2\nhost = b\n", "port", "2", "answer changes more than port in f: s.host"},
           Case{"a current text of another kind is read by lines", FileKind::kYAML, "just words\nport 1\n",
                "just words\nport 2\n", "port", "2", ""},
           Case{"a current text of another kind keeps its other lines", FileKind::kYAML, "just words\nport 1\n",
                "port 2\n", "port", "2", "answer changes more than port in f: line 1"},
           Case{"text: the key's line takes the value", FileKind::kText, "a\n  http: [port: 4000],\nb\n",
                "a\n  http: [port: 4001],\nb\n", "http.port", "4001", ""},
           Case{"text: a line without the key", FileKind::kText, "a\n  http: [port: 4000],\nb\n",
                "a\n  http: [port: 4001],\nc\n", "http.port", "4001",
                "answer changes more than http.port in f: line 3"},
           Case{"text: a line dropped", FileKind::kText, "a\nport = 1\nb\n", "port = 2\nb\n", "port", "2",
                "answer changes more than port in f: line 1"},
           Case{"text: one line for all", FileKind::kText, "a\nport = 1\nb\n", "ok\n", "port", "2",
                "answer changes more than port in f: line 1"},
           Case{"text: another value", FileKind::kText, "port = 1\n", "port = 9999\n", "port", "2",
                "answer changes more than port in f: line 1"},
           Case{"text: more than the value", FileKind::kText, "port = 1, ip = {0, 0}\n", "port = 2\n", "port", "2",
                "answer changes more than port in f: line 1"},
           Case{"text: a quoted value", FileKind::kText, "  url: \"http://old.example\",\n",
                "  url: \"https://api.example.com\",\n", "url", "https://api.example.com", ""},
           Case{"text: a second line of the key", FileKind::kText, "port = 1\nb\n", "port = 2\nport = 2\nb\n", "port",
                "2", "answer changes more than port in f: line 1"},
           Case{"text: line ends aside", FileKind::kText, "a\r\nport = 1\r\n", "a\nport = 2\n", "port", "2", ""},
       }) {
    // Names the case in any failure, since every case runs inside one test body.
    SCOPED_TRACE(c.name);
    // The shown name "f" is what the expected messages quote as the file.
    auto checked = checkChangesOnlyKey("f", c.kind, c.before, c.after, c.key, c.value);
    if (c.refusal.empty()) {
      // The streamed message is only evaluated when the expectation fails, so error() is read only
      // when there is an error to read.
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      // This is ASSERT rather than EXPECT, so an accepted answer that should have been refused
      // ends the whole test before error() is read; the cases after it then go unchecked.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.refusal);
    }
  }
}

// Checks that holdsKey finds the setting a key names and refuses a bare key that names more than
// one setting.
TEST(HoldsKey, FindsTheSettingTheKeyNames) {
  struct Case {
    std::string name;
    FileKind kind;
    std::string content, key;
    bool holds;
    std::string refusal;  // not empty: an error
  };
  // Port stands under both server and database, while host stands only under server, so "port" is
  // ambiguous and "host" is not.
  const std::string yaml = "server:\n  host: a\n  port: 8080\ndatabase:\n  port: 5432\n";
  for (const Case& c : {
           // Among the cases, "PORT" still matches the lowercase paths because case is set aside.
           // Its refusal joins three names with commas and a final "and". "database" is held
           // because a key may name a map as well as a scalar.
           Case{"yaml whole key", FileKind::kYAML, yaml, "server.port", true, ""},
           Case{"yaml not there", FileKind::kYAML, yaml, "server.tls", false, ""},
           Case{"yaml bare key of two", FileKind::kYAML, yaml, "port", false,
                "port matches server.port and database.port in f: give the whole key"},
           Case{"yaml bare key of three", FileKind::kYAML, yaml + "cache:\n  port: 6379\n", "PORT", false,
                "PORT matches server.port, database.port and cache.port in f: give the whole key"},
           Case{"yaml bare key of many", FileKind::kYAML,
                "hosts:\n" +
                    [] {
                      // Builds 300 list items that each hold a port, giving the paths
                      // hosts[0].port to hosts[299].port.
                      std::string items;
                      // With 300 matches, the refusal names the first five and then counts the
                      // rest: 300 − 5 = 295, hence "and 295 more".
                      for (int i = 0; i < 300; ++i) items += "  - port: " + std::to_string(i) + "\n";
                      return items;
                    }(),
                "port", false,
                "port matches hosts[0].port, hosts[1].port, hosts[2].port, hosts[3].port, hosts[4].port and 295 more "
                "in f: give the whole key"},
           Case{"yaml bare key of one", FileKind::kYAML, yaml, "host", true, ""},
           Case{"yaml a map", FileKind::kYAML, yaml, "database", true, ""},
           Case{"env", FileKind::kEnv, "STRIPE_SECRET_KEY=sk_live_x\nDATABASE_URL=postgres://u:p@h/db\n", "server.port",
                false, ""},
           Case{"env repeated", FileKind::kEnv, "PORT=1\nPORT=2\n", "PORT", true, ""},
           Case{"env a longer name", FileKind::kEnv, "PORT_NUMBER=1\n", "PORT", false, ""},
           Case{"json", FileKind::kJSON, R"({"server": {"port": 1}})", "server.port", true, ""},
           Case{"toml", FileKind::kTOML, "[server]\nport = 1\n", "port", true, ""},
           Case{"ini", FileKind::kINI, "[server]\nport = 1\n", "server.port", true, ""},
           Case{"text holds the word", FileKind::kText, "config :app, Endpoint,\n  http: [port: 4000]\n", "http.port",
                true, ""},
           Case{"text without the word", FileKind::kText, "config :app, Repo,\n  ports: 1, export: 2\n", "http.port",
                false, ""},
       }) {
    // Each case is traced by name, because the case loop runs inside a single test.
    SCOPED_TRACE(c.name);
    auto held = holdsKey("f", c.kind, c.content, c.key);
    // A case that expects a refusal ignores its holds field: once the error message matches,
    // continue skips the value check.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().message(), c.refusal);
      continue;
    }
    // An unexpected error stops the test here, so the dereference on the next line only ever reads
    // a held value.
    ASSERT_TRUE(held) << held.error().message();
    // The answer may be false without any error, as with "server.tls" or "PORT" against
    // PORT_NUMBER, where a longer name does not hold the shorter key.
    EXPECT_EQ(*held, c.holds);
  }
}

// Checks that YAML aliases which expand without limit are refused rather than compared setting by
// setting.
TEST(CheckChangesOnlyKey, AliasesThatMultiplyAreBounded) {
  // The anchor a is a list of ten scalars, which is the base of the expansion.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // n and prev advance together, so each of b through h is a list of ten aliases to the letter
  // before it. Each level multiplies the count by ten, so h alone expands to 10^8 scalars.
  for (char n = 'b'; n <= 'h'; ++n, ++prev)
    bomb += std::string(1, n) + ": &" + n + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  // Before and after are identical, and a is never set to "b". Even so, the expected message is
  // the bound's and not a wrong-value refusal, so the bound is reached before the key's value is
  // judged.
  auto checked = checkChangesOnlyKey("f", FileKind::kYAML, bomb, bomb, "a", "b");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "answer changes more than a in f: too many settings to compare");
}

// Checks which JSON paths may carry comments, and that a current text with comments allows them
// anywhere.
TEST(CheckJSONComments, OnlyWhereTheFormatOrTheFileHasThem) {
  const std::string commented = "{\n  // c\n  \"a\": 1\n}\n";
  const std::string plain = "{\"a\": 1}";
  struct Case {
    std::string path;
    // A null before means there is no current text, so only the path can allow comments.
    const std::string* before;
    std::string after;
    bool ok;
  };
  // Among the cases, config/app.json accepts comments only when its before text already had them.
  // vscode/launch.json, without the leading dot, is refused. x/.devcontainer/ is accepted, so that
  // folder may sit at any depth in the path.
  for (const Case& c :
       {Case{"package.json", nullptr, commented, false}, Case{"package.json", nullptr, plain, true},
        Case{"config/app.json", &plain, commented, false}, Case{"config/app.json", &commented, commented, true},
        Case{"tsconfig.build.json", nullptr, commented, true}, Case{"jsconfig.json", nullptr, commented, true},
        Case{"a.jsonc", nullptr, commented, true}, Case{".vscode/launch.json", nullptr, commented, true},
        Case{"x/.devcontainer/devcontainer.json", nullptr, commented, true},
        Case{"vscode/launch.json", nullptr, commented, false}}) {
    SCOPED_TRACE(c.path);
    auto checked = checkJSONComments(c.path, c.before, c.after);
    // Only success or failure is compared for each case; the wording of the refusal is checked
    // once, below.
    EXPECT_EQ(checked.has_value(), c.ok);
  }
  // The message names only package.json, not pkg/package.json, so the refusal quotes the file's
  // base name rather than the shown path.
  EXPECT_EQ(checkJSONComments("pkg/package.json", nullptr, commented).error().message(),
            "answer is not valid JSON: package.json takes no comments");
}

}  // namespace
}  // namespace tarnvik::tools
