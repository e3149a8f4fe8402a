/*
 * Tests the answer checks. kindOfPath maps file names to kinds, and checkAnswer accepts or refuses
 * text for each kind with an exact message. Inputs that could once end the program, such as huge
 * numbers or very deep nesting, must come back as ordinary refusals. Each test walks a table of
 * cases and traces the input under test, so a failure names its case. The TOML depth test makes
 * sure the nesting bound leaves large but ordinary files alone.
 */
#include "internal/tools/answercheck.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarnvik::tools {
namespace {

// Matching ignores case ("config.JSON" is kJSON). A name is kEnv only when it is ".env" or starts
// with ".env.", so "a.environment" is kText. A bare "go" with no dot is kText, and ".sql" stays
// kText because kSQL is only named by a writer.
TEST(AnswerCheck, KindsByName) {
  struct Case {
    std::string_view path;
    FileKind want;
  };
  for (const Case& c :
       {Case{"a/b.go", FileKind::kGo}, Case{"config.JSON", FileKind::kJSON}, Case{"c/app.yml", FileKind::kYAML},
        Case{"x.yaml", FileKind::kYAML}, Case{"pyproject.toml", FileKind::kTOML}, Case{"tox.ini", FileKind::kINI},
        Case{"setup.cfg", FileKind::kINI}, Case{".env", FileKind::kEnv}, Case{"sub/.env.production", FileKind::kEnv},
        Case{"a.environment", FileKind::kText}, Case{"README.md", FileKind::kText}, Case{"go", FileKind::kText},
        Case{"migrations/1_add.sql", FileKind::kText}}) {
    // Labels any failure in the loop with its path; EXPECT_EQ alone would not show which case
    // broke.
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(kindOfPath(c.path), c.want);
  }
}

// An empty error means the text must be accepted. The cases show that JSON comments pass, that a
// lone YAML scalar like "go" parses but is still refused as no mapping or list, and that each
// "---" document is judged on its own.
TEST(AnswerCheck, AnswersMustParseAsTheirKind) {
  struct Case {
    FileKind kind;
    std::string_view text;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {FileKind::kText, "", "empty answer from the model"},
      {FileKind::kText, " \n\t\n", "empty answer from the model"},
      {FileKind::kText, "anything", ""},
      {FileKind::kGo, "package main\n\nfunc main() {}\n", ""},
      {FileKind::kGo, "Here is the updated file:\npackage main\n",
       "answer is not valid Go: syntax error at line 1, column 1"},
      {FileKind::kJSON, "{\n  // comment\n  \"a\": [1, 2]\n}", ""},
      {FileKind::kJSON, "{\"a\": }", "answer is not valid JSON: syntax error at byte 7"},
      {FileKind::kYAML, "port: 1\nlist:\n  - a\n", ""},
      {FileKind::kYAML, "go", "answer is not valid YAML: not a mapping or a list"},
      {FileKind::kYAML, "a: [1, 2\nb: 3\n", "answer is not valid YAML: syntax error at line 2, column 2"},
      {FileKind::kYAML, "---\n---\n# c\na: 1\n--- x\n", ""},
      {FileKind::kYAML, "--- text\n---\n- a\n", "answer is not valid YAML: not a mapping or a list"},
      // A token that starts no document: the library would hand out empty
      // documents there for ever.
      {FileKind::kYAML, ",v=M=", "answer is not valid YAML: syntax error at line 1, column 1"},
      {FileKind::kYAML, "a: 1\n---\n, ]\n[=", "answer is not valid YAML: syntax error at line 3, column 1"},
      {FileKind::kTOML,
       "# c\ntitle = \"x\" # t\n[server]\nport = 8080\nhosts = [\n  \"a\",\n  'b', # c\n]\n"
       "when = 1979-05-27 07:32:00Z\ninline = { a = 1, b.c = true }\n[[items]]\ntext = \"\"\"\nmulti\n\"\"\"\n",
       ""},
      {FileKind::kTOML, "port = 8080\nHere is the file",
       "answer is not valid TOML: expected '=', saw 'i' at line 2, column 6"},
      {FileKind::kTOML, "go", "answer is not valid TOML: encountered end-of-file at line 1, column 3"},
      // Characters the library's white-space test cannot answer for.
      {FileKind::kTOML, "title = \"caf\u00E9 \u03A9 \u3001 \uFB26\" # \u00A1\n", ""},
      {FileKind::kTOML, "a = \u00CE\n", "answer is not valid TOML: could not determine value type at line 1, column 5"},
      {FileKind::kTOML, "[t]\nb\u00CE = 1\n",
       "answer is not valid TOML: expected '=', saw '\u00CE' at line 2, column 2"},
      {FileKind::kTOML, "x = 1 \u3001\n",
       "answer is not valid TOML: expected a comment or whitespace, saw '\u3001' at line 1, column 7"},
      {FileKind::kEnv, "# c\nexport A=1\nB = two\nC=\"multi\nline\"\nD=\n", ""},
      {FileKind::kEnv, "go", "answer is not valid .env: line 1 is not KEY=VALUE"},
      {FileKind::kEnv, "A=\"open\n", "answer is not valid .env: the value on line 1 is never closed"},
      {FileKind::kINI, "; c\n[section]\nkey = value\n  continued\nother: 2\n", ""},
      {FileKind::kINI, "[section]\nHere is the file", "answer is not valid INI: line 2 is not key = value"},
      {FileKind::kSQL, "-- Up\nALTER TABLE users ADD COLUMN email TEXT;\n", ""},
      {FileKind::kSQL, "Here is the migration:\nALTER TABLE users;\n",
       "answer is not SQL: line 1 begins with \"Here\""},
      {FileKind::kSQL, "-- nothing to do\n", "answer holds no SQL statement"},
  };
  for (const Case& c : cases) {
    // Only the first 200 characters go into the trace, so long texts stay readable in failure
    // output.
    SCOPED_TRACE(std::string(c.text.substr(0, 200)));
    auto checked = checkAnswer(c.text, c.kind);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only on failure, so error() is read only when checked
      // holds one.
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      // ASSERT rather than EXPECT, so the test stops before error() is read from a result that
      // succeeded.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

// Answers a model may send that once ended the program: each is refused
// with the check's own words, whatever the library beneath does with it.
TEST(AnswerCheck, HostileAnswersAreRefusedNotFatal) {
  // Builds the long inputs below: repeat("[", 150000) gives 150000 open brackets, far past the
  // JSON bound of 1000 levels and the TOML bound of 256.
  auto repeat = [](std::string_view piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  struct Case {
    FileKind kind;
    std::string text;
    std::string_view error;
  };
  const Case cases[] = {
      {FileKind::kJSON, "{\"port\": 1e999}", "answer is not valid JSON: number overflow parsing '1e999'"},
      {FileKind::kJSON, "{\"a\": -1e400}", "answer is not valid JSON: number overflow parsing '-1e400'"},
      {FileKind::kJSON, repeat("[", 150000), "answer is not valid JSON: json: nesting deeper than 1000 levels"},
      {FileKind::kTOML, "a = " + repeat("[", 150000), "answer is not valid TOML: nested deeper than 256 levels"},
      {FileKind::kTOML, "a = " + repeat("{b=", 150000), "answer is not valid TOML: nested deeper than 256 levels"},
      {FileKind::kTOML, repeat("a.", 150000) + "b = 1\n", "answer is not valid TOML: nested deeper than 256 levels"},
      {FileKind::kTOML, "[" + repeat("a.", 150000) + "b]\nx = 1\n",
       "answer is not valid TOML: nested deeper than 256 levels"},
      {FileKind::kTOML, "x = {" + repeat("a.", 150000) + "b = 1}\n",
       "answer is not valid TOML: nested deeper than 256 levels"},
      {FileKind::kTOML, "x = " + repeat("{" + repeat("a.", 100) + "b = ", 3) + "1}}}\n",
       "answer is not valid TOML: nested deeper than 256 levels"},
      {FileKind::kTOML, "[" + repeat("a.", 200) + "b]\n" + repeat("c.", 200) + "d = 1\n",
       "answer is not valid TOML: nested deeper than 256 levels"},
      // A multi-line string closed by four quotes ends at the last three,
      // so the dotted key after it is seen.
      {FileKind::kTOML, "server = {name = \"\"\"x\"\"\"\", " + repeat("c.", 150000) + "c = 1}\n",
       "answer is not valid TOML: nested deeper than 256 levels"},
      {FileKind::kTOML, "s = '''x'''''\n" + repeat("c.", 150000) + "c = 1\n",
       "answer is not valid TOML: nested deeper than 256 levels"},
      {FileKind::kYAML, "a: " + repeat("[", 150000), "answer is not valid YAML: syntax error at line 1, column 1"},
      {FileKind::kGo, "ok", "answer is not valid Go: expected package clause, found ok"},
      {FileKind::kGo, "package p\nx := 1\n", "answer is not valid Go: expected declaration, found x at line 2"},
  };
  for (const Case& c : cases) {
    // The trace keeps only 60 characters, because these texts run to hundreds of thousands.
    SCOPED_TRACE(c.text.substr(0, 60));
    auto checked = checkAnswer(c.text, c.kind);
    // Every case here must be refused; continuing after a success would read an error that is not
    // there.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.error);
  }
}

// The depth bound counts levels, not dots: long names side by side, a table
// per header and floats in long arrays stay well inside it.
TEST(AnswerCheck, TOMLDepthBoundLeavesRealFilesAlone) {
  // 300 headers of three parts, each followed by a two-part dotted key. The dots add up across the
  // file, but no line nests more than a few levels.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "[a" + std::to_string(i) + ".b.c]\nx.y = 1.5\n";
  // One array of 5001 floats; the "." inside each "1.5" must not count as a key level.
  std::string floats = "v = [";
  for (int i = 0; i < 5000; ++i) floats += "1.5, ";
  floats += "2.5]\n";
  std::string tables;
  // 300 headers, each with a 200-character part, so long names and many tables stay two levels
  // deep.
  for (int i = 0; i < 300; ++i) tables += "[" + std::string(200, 'a') + ".b" + std::to_string(i) + "]\nk = 1\n";
  for (const std::string& text :
       {wide, floats, tables, std::string("a.b.c = { d.e = [ { f.g = 1.5 } ] }\n\"x.y\".z = 'q.r'\n")}) {
    SCOPED_TRACE(text.substr(0, 60));
    auto checked = checkAnswer(text, FileKind::kTOML);
    EXPECT_TRUE(checked) << checked.error().message();
  }
}

TEST(AnswerCheck, ABlockThatNeverClosesIsCutOff) {
  // The same unclosed fence is refused for text, YAML and Go alike. For YAML the message is the
  // cut-off one, not a parse error, so the fence check runs before the kind's own parse.
  for (FileKind kind : {FileKind::kText, FileKind::kYAML, FileKind::kGo}) {
    auto checked = checkAnswer("```yaml\nport: 8080\n", kind);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "answer was cut off: its code block never closes");
  }
  // A fenced block that closes is ordinary Markdown and must pass as kText.
  EXPECT_TRUE(checkAnswer("# Title\n\n```sh\nmake\n```\n", FileKind::kText));
}

}  // namespace
}  // namespace tarnvik::tools
