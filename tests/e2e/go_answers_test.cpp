// Go answers through the model-file door, end to end: a rewrite keeps every
// declaration it was not asked to change (counted, with its directives), an
// addition redeclares nothing of its package, and a run with a refused
// change never reads as a success.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/git_repo.hpp"

// A namespace of its own: the e2e sources are compiled as one unit.
namespace tarnvik::e2e::goanswers {
namespace {

namespace fs = std::filesystem;
using fakemodel::ChatText;

// An answer for requests whose system prompt starts with system and whose
// user prompt holds marker (any, when empty).
struct Answer {
  std::string system, marker, text;
};

// Each test gets its own sandbox, fake model server and git repository rooted at the sandbox
// project, and the answers list decides what the server replies to every chat request the tool
// makes.
class GoAnswers : public ::testing::Test {
 protected:
  // The setup file points the tool's default backend at the fake server, so every model call in a
  // test lands in the handler below.
  void SetUp() override {
    // The config directory must exist before the setup file can be written into it.
    fs::create_directories(box.home() + "/.tarnvik");
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() + "\n        default_model: default-model\n");
    // The handler reads the first message as the system prompt and the second as the user prompt,
    // then walks the answers in order and returns the first match, so order matters: an entry for
    // "You are a type" also matches a prompt starting "You are a type refactoring expert" unless
    // the longer entry is listed before it.
    server.Handle("/chat/completions", [this](const fakemodel::RecordedRequest& r) {
      const std::string system = r.BodyJSON()["messages"][0]["content"];
      const std::string user = r.BodyJSON()["messages"][1]["content"];
      for (const Answer& a : answers)
        if (system.starts_with(a.system) && (a.marker.empty() || Contains(user, a.marker))) return ChatText(a.text);
      // A request no answer covers gets a 500 error naming its system prompt, so an unplanned
      // model call makes the run fail rather than receive some other step's text.
      return fakemodel::APIError("no answer for " + system, "", 500);
    });
  }
  // GOPROXY=off keeps the go tool from fetching modules, and GOCACHE points at a shared build
  // cache; FAKE_API_KEY supplies a key so the tool can send requests to the fake server.
  RunResult run(const std::vector<std::string>& args) {
    auto env = repo.Env();
    env["FAKE_API_KEY"] = "k";
    env["GOPROXY"] = "off";
    env["GOCACHE"] = GoCache();
    return box.Run(args, env);
  }
  // Paths passed to write and read are relative to the project directory.
  std::string p() const { return box.project(); }
  void write(const std::string& rel, std::string_view text) { Sandbox::WriteFile(p() + "/" + rel, text); }
  std::string read(const std::string& rel) const { return Sandbox::ReadFile(p() + "/" + rel); }
  // Every file of the project with its content.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const std::string& rel : Sandbox::Tree(p())) {
      // Git's own state is left out, so commits, index updates or merges never count as a change;
      // ".gitignore" is still kept, since only ".git" itself and paths under ".git/" are skipped.
      if (rel == ".git" || rel.starts_with(".git/")) continue;
      const std::string path = p() + "/" + rel;
      // Directories are recorded as "<dir>", so a newly created empty directory also makes two
      // snapshots differ.
      out[rel] = fs::is_regular_file(path) ? Sandbox::ReadFile(path) : "<dir>";
    }
    return out;
  }
  // The shell receives the project path as $0 and changes into it before vetting every package,
  // offline and with HOME set to the sandbox home.
  RunResult goVet() const {
    return box.RunProgram("/bin/sh", {"-c", "cd \"$0\" && go vet ./...", p()},
                          {{"GOPROXY", "off"}, {"GOCACHE", GoCache()}, {"HOME", box.home()}});
  }

  // Members are built in declaration order, and repo's initializer reads box.project(), so box has
  // to stay declared before repo.
  Sandbox box;
  fakemodel::FakeModelServer server;
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
  std::vector<Answer> answers;
};

// Wraps Go code in a fenced block, adding a newline before the closing fence when it is missing:
// "x" becomes "```go\nx\n```".
std::string fenced(std::string_view code) {
  std::string text = "```go\n" + std::string(code);
  if (!text.ends_with('\n')) text += '\n';
  return text + "```";
}

// --- a rewrite keeps every declaration, counted, with its directives --------

constexpr std::string_view kLoaderHead =
    "package main\n\nimport (\n\t\"embed\"\n\t\"fmt\"\n)\n\n//go:generate echo generated\n\n";
// Go allows init and the blank identifier to be declared more than once, so dropping one of the
// two can only be caught by counting them, which the "1 of 2" messages below check.
constexpr std::string_view kLoaderInits =
    "func init() { fmt.Print(\"a\") }\n\nfunc init() { fmt.Print(\"b\") }\n\n"
    "var _ = fmt.Sprint(1)\nvar _ = fmt.Sprint(2)\n\n";
// The //go:embed line sits between the doc comment and the variable, so it belongs to templates;
// dropping it leaves a var that still compiles but embeds nothing.
constexpr std::string_view kLoaderEmbed =
    "// templates holds the pages.\n//go:embed tmpl/*\nvar templates embed.FS\n\n";
// Not a call: the line is no call site, and it builds with either signature.
constexpr std::string_view kLoaderRest = "func main() { f := Load; _ = f }\n";

// Builds the whole main.go with the given Load declaration placed between the embedded variable
// and main.
std::string loader(std::string_view load) {
  return std::string(kLoaderHead) + std::string(kLoaderInits) + std::string(kLoaderEmbed) + std::string(load) + "\n\n" +
         std::string(kLoaderRest);
}

// Each refused answer must exit with status 1, print the exact "drops declarations" message, show
// no success mark and leave every project file as it was; then a faithful answer must be written
// unchanged and pass go vet.
TEST_F(GoAnswers, SignatureRewriteKeepsEachInitBlankAndDirective) {
  const std::string original = loader("func Load(name string) error { _ = templates; return nil }");
  const std::string changed = loader("func Load(ctx int) error { _ = templates; return nil }");
  struct Case {
    std::string name, answer, said;
  };
  // Same file as the changed one, but with the second init and the second blank var removed, so
  // the expected message counts both.
  const std::string noSecondInit =
      std::string(kLoaderHead) + "func init() { fmt.Print(\"a\") }\n\nvar _ = fmt.Sprint(1)\n\n" +
      std::string(kLoaderEmbed) + "func Load(ctx int) error { _ = templates; return nil }\n\n" +
      std::string(kLoaderRest);
  std::string noEmbed = changed;
  noEmbed.erase(noEmbed.find("//go:embed tmpl/*\n"), 18);
  std::string noGenerate = changed;
  // 30 is the length of "//go:generate echo generated\n\n", the directive together with its
  // following blank line.
  noGenerate.erase(noGenerate.find("//go:generate echo generated\n\n"), 30);
  for (const Case& c : {
           Case{"one init and one blank dropped", noSecondInit, ": _ (1 of 2), init (1 of 2)"},
           Case{"the embed directive dropped", noEmbed, ": templates (//go:embed tmpl/*)"},
           Case{"the generate line dropped", noGenerate, ": //go:generate echo generated"},
       }) {
    SCOPED_TRACE(c.name);
    // The files are written again in each iteration, so every case starts from the same original
    // tree.
    write("go.mod", "module example.com/m\n\ngo 1.19\n");
    write("tmpl/index.html", "<p>hi</p>\n");
    write("main.go", original);
    // Only the function prompt is answered; any other model call the refactoring makes gets the
    // 500 error.
    answers = {{"You are a function", "", fenced(c.answer)}};
    // Taken after the files are written, so the comparison below proves the refused run changed
    // nothing, the tmpl directory included.
    const auto before = snapshot();
    RunResult r = run({"refactor", "signature", "Load", "(ctx int) error"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(
        Contains(r.out, "failed to update definition: answer drops declarations of " + p() + "/main.go" + c.said))
        << r.out;
    EXPECT_FALSE(Contains(r.out, "✅")) << r.out;
    EXPECT_EQ(snapshot(), before);
  }

  // The answer that changes only the function is written, and the program
  // still builds.
  answers = {{"You are a function", "", fenced(changed)}};
  // The same files stay in place from the last loop case, because the refused run left them
  // untouched.
  RunResult r = run({"refactor", "signature", "Load", "(ctx int) error"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "\n✅ Signature refactoring complete\n")) << r.out;
  EXPECT_EQ(read("main.go"), changed);
  RunResult vet = goVet();
  EXPECT_EQ(vet.status, 0) << vet.out << vet.err;
}

// --- a rewrite changes only the declarations the request names ---------------

// A package shaped like a small store: a build constraint, an embedded secret
// beside a public variable, a constant, a type with a method, and functions
// that call each other.
constexpr std::string_view kStore = R"(//go:build linux

package store

import (
	_ "embed"
	"errors"
)

//go:embed secret.txt
var secret string

var public string

const Port = 8080

var registry []string

type T struct{ name string }

func (t T) String() string { return t.name }

// Save records a key.
func Save(k string) error {
	if k == "" {
		return errors.New("empty key")
	}
	registry = append(registry, k)
	return nil
}

func Load() error { _, _ = secret, public; return nil }

func Run() error { return Load() }
)";

// kStore with one text replaced.
std::string storeWith(std::string_view from, std::string_view to) {
  // The search text must appear in kStore; when it does not, the EXPECT marks the test failed and
  // the text comes back unchanged.
  std::string out(kStore);
  const size_t at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

TEST_F(GoAnswers, ARewriteChangesOnlyWhatTheRequestNames) {
  write("go.mod", "module example.com/m\n\ngo 1.19\n");
  write("secret.txt", "s3cret\n");
  write("store.go", kStore);
  // Load's new parameter and its one call in Run change together, so newLoad is the smallest
  // rewrite that still builds.
  const std::string newLoad = storeWith(
      "func Load() error { _, _ = secret, public; return nil }\n\nfunc Run() error { return Load() }",
      "func Load(ctx int) error { _, _ = secret, public; return nil }\n\nfunc Run() error { return Load(0) }");
  const std::string saveBody =
      "\tif k == \"\" {\n\t\treturn errors.New(\"empty key\")\n\t}\n\tregistry = append(registry, k)\n";
  // Applies a second, unwanted edit on top of newLoad; each case's text is taken from newLoad
  // itself.
  auto withNewLoad = [&](std::string_view from, std::string_view to) {
    std::string out = newLoad;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // Shared prefix of the message listing changed declarations the request did not name.
  const std::string unnamed = "answer changes declarations of " + p() + "/store.go that the request does not name: ";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string answer, said;
  };
  const std::vector<std::string> signature = {"refactor", "signature", "Load", "(ctx int) error"};
  // The type refactoring of T, whose answers are judged by the same rules as the signature ones.
  const std::vector<std::string> type = {"refactor", "type", "T", "struct{ name string; id int }"};
  // Each answer carries the Load change plus one extra edit: another body emptied, a constant or
  // method changed, the build line moved where Go no longer reads it, the embed moved to another
  // variable, or, for the type request, Load and Run changed as well, which is why that case names
  // "Load, Run".
  for (const Case& c : std::vector<Case>{
           {"another function's body emptied", signature, withNewLoad(saveBody, ""), unnamed + "Save"},
           {"a constant changed", signature, withNewLoad("Port = 8080", "Port = 8081"), unnamed + "Port"},
           {"a method returning \"\"", signature, withNewLoad("return t.name", "return \"\""), unnamed + "T.String"},
           {"the build constraint moved below the package clause", signature,
            withNewLoad("//go:build linux\n\npackage store\n", "package store\n\n//go:build linux\n"),
            "answer moves build constraints of " + p() + "/store.go below its package clause: //go:build linux"},
           {"the embed moved onto the public variable", signature,
            withNewLoad("//go:embed secret.txt\nvar secret string\n\nvar public string",
                        "var secret string\n\n//go:embed secret.txt\nvar public string"),
            "answer drops declarations of " + p() + "/store.go: secret (//go:embed secret.txt)"},
           {"a type change that changes another signature too", type,
            withNewLoad("type T struct{ name string }\n", "type T struct{ name string; id int }\n"),
            unnamed + "Load, Run"},
       }) {
    SCOPED_TRACE(c.name);
    // The "type refactoring expert" entry comes first so its plain REPORT is not shadowed by the
    // shorter "You are a type" prefix that also matches it.
    answers = {{"You are a type refactoring expert", "", "REPORT"},
               {"You are a function", "", fenced(c.answer)},
               {"You are a type", "", fenced(c.answer)}};
    const auto before = snapshot();
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, c.said)) << r.out;
    EXPECT_FALSE(Contains(r.out, "✅")) << r.out;
    // No file may be reported as updated either, not only the success mark withheld.
    EXPECT_FALSE(Contains(r.out, "📝 Updated")) << r.out;
    EXPECT_EQ(snapshot(), before);
  }

  // The signature changed with its call rewritten, laid out anew, is
  // written, and the package still builds.
  const std::string sound =
      withNewLoad("func Run() error { return Load(0) }", "// Run loads.\nfunc Run() error {\n\treturn Load(0)\n}");
  answers = {{"You are a function", "", fenced(sound)}};
  RunResult r = run(signature);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "\n✅ Signature refactoring complete\n")) << r.out;
  EXPECT_EQ(read("store.go"), sound);
  RunResult vet = goVet();
  EXPECT_EQ(vet.status, 0) << vet.out << vet.err;

  // A type change may change the type's method and what uses the type.
  write("store.go", kStore);
  // The struct is laid out anew, and 13 below is the length of "return t.name", so the method body
  // also changes; both touch T and are expected to be accepted.
  std::string typed = storeWith("type T struct{ name string }\n", "type T struct {\n\tname string\n\tid   int\n}\n");
  typed.replace(typed.find("return t.name"), 13, "return t.name + \"!\"");
  answers = {{"You are a type refactoring expert", "", "REPORT"}, {"You are a type", "", fenced(typed)}};
  r = run(type);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read("store.go"), typed);
}

// --- what may change is the symbol, not its neighbours -----------------------

constexpr std::string_view kUser =
    "package m\n\ntype User struct{ ID int }\n\n"
    "// Validate checks the user.\nfunc (u *User) Validate() error { return nil }\n\n"
    "func (u *User) Rename(name string) { _ = name }\n";

// Neither a type's methods nor a method sharing a function's name count as the requested symbol,
// so an answer that leaves them out is refused as dropping them.
TEST_F(GoAnswers, TheSymbolIsItsOwnDeclarationOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string file, content, system, answer, said;
  };
  // Cache.Get and the function Get share a name; only the function is the one the request names.
  const std::string cache =
      "package m\n\ntype Cache struct{}\n\nfunc (c *Cache) Get(key string) string { return key }\n\n"
      "func Get(key string) string { return key }\n";
  // In the first case the answer drops both of User's methods, which the message lists as
  // User.Rename, User.Validate; in the second it drops the method and keeps the function.
  for (const Case& c : {
           Case{"a type's methods are not the type",
                {"refactor", "type", "User", "struct { ID int64; Name string }"},
                "user.go",
                std::string(kUser),
                "You are a type definition expert",
                "package m\n\ntype User struct {\n\tID   int64\n\tName string\n}\n",
                "failed to update definition: answer drops declarations of " + p() +
                    "/user.go: User.Rename, User.Validate"},
           Case{"a method of the same name is not the function",
                {"refactor", "signature", "Get", "(key string, d int) string"},
                "cache.go",
                cache,
                "You are a function signature",
                "package m\n\ntype Cache struct{}\n\nfunc Get(key string, d int) string { return key }\n",
                "failed to update definition: answer drops declarations of " + p() + "/cache.go: Cache.Get"},
       }) {
    SCOPED_TRACE(c.name);
    write("go.mod", "module example.com/m\n\ngo 1.19\n");
    write(c.file, c.content);
    answers = {{"You are a type refactoring expert", "", "REPORT"}, {c.system, "", fenced(c.answer)}};
    const auto before = snapshot();
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, c.said)) << r.out;
    EXPECT_FALSE(Contains(r.out, "✅")) << r.out;
    EXPECT_FALSE(Contains(r.out, "📝 Updated")) << r.out;
    EXPECT_EQ(snapshot(), before);
    // Removing the case's file means the next case starts with only its own source file beside
    // go.mod.
    fs::remove(p() + "/" + c.file);
  }

  // A rewrite that changes only the type is written; its methods stand.
  write("user.go", kUser);
  // Besides the struct, Rename now uses the new Name field; the test expects a type change to be
  // allowed to rewrite a method of the type.
  const std::string changed =
      "package m\n\ntype User struct {\n\tID   int64\n\tName string\n}\n\n"
      "// Validate checks the user.\nfunc (u *User) Validate() error { return nil }\n\n"
      "func (u *User) Rename(name string) { u.Name = name }\n";
  // The same text answers both the definition and the usage prompts, and the output has to report
  // one updated file.
  answers = {{"You are a type refactoring expert", "", "REPORT"},
             {"You are a type definition expert", "", fenced(changed)},
             {"You are a type usage expert", "", fenced(changed)}};
  RunResult r = run({"refactor", "type", "User", "struct { ID int64; Name string }"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "📝 Updated 1 file(s)")) << r.out;
  EXPECT_EQ(read("user.go"), changed);
}

// --- an addition never redeclares a name of its package ----------------------

TEST_F(GoAnswers, APIAdditionsRedeclareNothingOfThePackage) {
  write("go.mod", "module example.com/m\n\ngo 1.19\n");
  // main.go declares handler and calls register; main_test.go already holds handlerTest1.
  write("main.go",
        "package main\n\nimport \"net/http\"\n\nfunc handler(w http.ResponseWriter, r *http.Request) {}\n\n"
        "func main() { register(group{}, group{}) }\n");
  write("main_test.go", "package main\n\nfunc handlerTest1() {}\n");
  // register adds the same GET /test route under two groups, so a test generated for each route
  // can come out with the same name.
  write("routes.go",
        "package main\n\nimport \"net/http\"\n\ntype group struct{}\n\n"
        "func (group) GET(path string, h http.HandlerFunc) {}\n\n"
        "func register(v1, login group) {\n\tv1.GET(\"/test\", handler)\n\tlogin.GET(\"/test\", handler)\n}\n");
  // Every line in said must appear on stdout, and err on stderr.
  struct Case {
    std::string name, test;
    std::vector<std::string> said;
    std::string err;
  };
  for (const Case& c : {
           // The only test answer redeclares a helper of another file, so every change is refused
           // and the whole coordination fails.
           Case{"a helper another test file has",
                "func handlerTest1() {}",
                {"answer redeclares handlerTest1, already declared in main_test.go"},
                "Error: API coordination failed: every change failed"},
           Case{"the same test for two routes",
                "func TestGetTestEndpoint(t *testing.T) {}",
                {"answer declares TestGetTestEndpoint twice", "answer redeclares handler, already declared in main.go",
                 "\n⚠️  API coordination completed with errors\n"},
                "Error: API coordination completed with errors"},
       }) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's output; removing a file that does not exist is no error.
    fs::remove(p() + "/routes_test.go");
    answers = {
        {"You are an API testing expert", "", fenced(c.test)},
        {"You are an API handler expert", "", fenced("func handler(w http.ResponseWriter, r *http.Request) {}\n")}};
    // routes.go and main.go are recorded before the run, so the checks below show neither was
    // rewritten.
    const std::string routes = read("routes.go"), main = read("main.go");
    RunResult r = run({"refactor", "api"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const std::string& said : c.said) EXPECT_TRUE(Contains(r.out, said)) << r.out;
    EXPECT_FALSE(Contains(r.out, "✅")) << r.out;
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    EXPECT_EQ(read("routes.go"), routes);
    EXPECT_EQ(read("main.go"), main);
    // What was written still builds with the package.
    RunResult vet = goVet();
    EXPECT_EQ(vet.status, 0) << vet.out << vet.err;
  }
  // The first route's test went in once; the second's identical one did not.
  EXPECT_EQ(Count(read("routes_test.go"), "func "), 1u) << read("routes_test.go");
}

// --- a byte-order mark hides no package --------------------------------------

TEST_F(GoAnswers, AByteOrderMarkHidesNoPackage) {
  write("go.mod", "module example.com/m\n\ngo 1.19\n");
  // The file starts with the UTF-8 byte-order mark, so its package clause is not at the very first
  // byte.
  const std::string lib = "\xEF\xBB\xBFpackage lib\n\nfunc Load(name string) error { return nil }\n";
  write("lib/a.go", lib);
  // An answer naming another package must be refused with the package read from behind the mark.
  answers = {{"You are a function", "", fenced("package evil\n\nfunc Load(ctx int) error { return nil }\n")}};
  const auto before = snapshot();
  RunResult r = run({"refactor", "signature", "Load", "(ctx int) error"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "answer is not valid Go: package evil, but the package here is lib")) << r.out;
  EXPECT_EQ(snapshot(), before);

  // The file's own package is kept through the mark.
  answers = {{"You are a function", "", fenced("package lib\n\nfunc Load(ctx int) error { return nil }\n")}};
  r = run({"refactor", "signature", "Load", "(ctx int) error"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The written file keeps package lib and, as the expected text shows, no longer starts with the
  // mark.
  EXPECT_EQ(read("lib/a.go"), "package lib\n\nfunc Load(ctx int) error { return nil }\n");
}

// --- a second deprecation keeps the first -------------------------------------

TEST_F(GoAnswers, ASecondDeprecationKeepsTheFirst) {
  write("go.mod", "module example.com/m\n\ngo 1.19\n");
  // Compat answers are picked by the "Old API:" line in the user prompt, so each run gets its own
  // wrapper, while the migration guide prompt always gets the same text.
  answers = {{"You are a helpful assistant that writes clear migration", "", "# Guide\n"},
             {"You are a helpful assistant that generates backward", "Old API: ProcessData",
              fenced("package compat\n\nimport \"log\"\n\n// ProcessData is deprecated: use ProcessDataV2.\n"
                     "func ProcessData() { log.Print(\"deprecated\") }\n")},
             {"You are a helpful assistant that generates backward", "Old API: LoadUser",
              fenced("package compat\n\nimport (\n\t\"fmt\"\n\t\"log\"\n)\n\n"
                     "// LoadUser is deprecated: use LoadUserV2.\nfunc LoadUser() { log.Print(fmt.Sprint(1)) }\n")},
             {"You are a helpful assistant that generates backward", "Old API: Again",
              fenced("package compat\n\nfunc ProcessData() {}\n")}};
  // The first run creates compat/deprecated.go; the second one adds to it.
  RunResult r = run({"refactor", "compat", "ProcessData", "ProcessDataV2", "v2.0.0"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = run({"refactor", "compat", "LoadUser", "LoadUserV2", "v2.0.0"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string both = read("compat/deprecated.go");
  // The second wrapper's log import is already there, so only fmt is added, in a new import block,
  // and both deprecated functions remain after it.
  EXPECT_EQ(both,
            "package compat\n\nimport \"log\"\n\nimport (\n\t\"fmt\"\n)\n\n"
            "// ProcessData is deprecated: use ProcessDataV2.\nfunc ProcessData() { log.Print(\"deprecated\") }\n\n"
            "// LoadUser is deprecated: use LoadUserV2.\nfunc LoadUser() { log.Print(fmt.Sprint(1)) }\n");
  RunResult vet = goVet();
  EXPECT_EQ(vet.status, 0) << vet.out << vet.err;

  // A wrapper that declares one of the earlier ones again changes nothing.
  const auto before = snapshot();
  // This wrapper declares ProcessData again, so it must be refused on stderr with the tree
  // unchanged.
  r = run({"refactor", "compat", "Again", "AgainV2", "v2.0.0"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "answer declares ProcessData twice")) << r.err;
  EXPECT_EQ(snapshot(), before);
}

// --- a resolution keeps what both sides declare -------------------------------

TEST_F(GoAnswers, AResolutionKeepsWhatBothSidesDeclare) {
  // Files written through the repo are committed, so the merge below has a shared base.
  repo.Write("go.mod", "module example.com/m\n\ngo 1.19\n");
  repo.Write("binding.go", "package m\n\n// Default is the binding.\nfunc Default() int { return 1 }\n");
  repo.Write("use.go", "package m\n\nvar x = Default()\n");
  repo.CommitAll("base");
  repo.Git({"checkout", "-q", "-b", "other"});
  // Both sides change Default, and ours adds Ours beside it: one conflict
  // holds them all, so what the resolution may drop is the Go check's call.
  repo.Write("binding.go", "package m\n\n// Default is the binding, theirs.\nfunc Default() int { return 2 }\n");
  repo.CommitAll("theirs");
  // "checkout -" goes back to the branch that was current before "other" was created.
  repo.Git({"checkout", "-q", "-"});
  repo.Write("binding.go",
             "package m\n\n// Default is the binding, ours.\nfunc Default() int { return 3 }\n\nfunc Ours() {}\n");
  repo.CommitAll("ours");
  (void)repo.Git({"merge", "-q", "other"});
  const std::string conflicted = read("binding.go");
  ASSERT_TRUE(Contains(conflicted, "<<<<<<< ")) << conflicted;

  // The resolution renames Default, which both sides declare, so it must be refused and the
  // conflicted file left as it was; this answer has no code fence.
  answers = {{"You are a helpful assistant that resolves", "",
              "package m\n\n// Default is the binding.\nfunc XDefault() int { return 1 }\n\nfunc Ours() {}\n"}};
  RunResult r = run({"merge", "resolve"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "answer drops declarations both sides have in binding.go: Default")) << r.out;
  EXPECT_FALSE(Contains(r.out, "Resolved and staged")) << r.out;
  EXPECT_EQ(read("binding.go"), conflicted);

  // What only one side declares may go; what both have stays.
  answers = {{"You are a helpful assistant that resolves", "",
              "package m\n\n// Default is the binding, both.\nfunc Default() int { return 1 }\n"}};
  r = run({"merge", "resolve"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "✅ Resolved and staged")) << r.out;
  EXPECT_EQ(read("binding.go"), "package m\n\n// Default is the binding, both.\nfunc Default() int { return 1 }\n");
}

// --- a breaking change is found beside a method of the same name -------------

TEST_F(GoAnswers, BreakingChangesKeyMethodsByTheirReceiver) {
  repo.Write("go.mod", "module example.com/m\n\ngo 1.19\n");
  // The package viper has a method and a function both named GetString, living at the module root.
  repo.Write("viper.go",
             "package viper\n\ntype Viper struct{}\n\nfunc (v *Viper) GetString(key string) string { return key }\n\n"
             "func GetString(key string) string { return key }\n");
  // The consumers import the package: a file that neither imports it nor
  // belongs to it cannot call its function.
  repo.Write("a/a.go",
             "package a\n\nimport \"example.com/m\"\n\nfunc a() {\n\t_ = viper.GetString(\"x\")\n"
             "\t_ = viper.GetString(\"y\")\n}\n");
  repo.Write("b/b.go", "package b\n\nimport \"example.com/m\"\n\nfunc b() { _ = viper.GetString(\"z\") }\n");
  repo.CommitAll("base");
  // The plan prompt gets PLAN, and each update prompt is picked by the function its file holds.
  answers = {{"You are a breaking change expert", "", "PLAN"},
             {"You are a code update expert", "func a()", "package a\n\nfunc a() {}\n"},
             {"You are a code update expert", "func b()", "package b\n\nfunc b() {}\n"}};
  struct Case {
    std::string name, viper;
    std::vector<std::string> said;
  };
  for (const Case& c : {
           // One case deletes the function and keeps the method; the other changes the method and
           // keeps the function, and each must be reported under its own symbol with two affected
           // files.
           Case{"the function deleted beside the method",
                "package viper\n\ntype Viper struct{}\n\nfunc (v *Viper) GetString(key string) string { return key }\n",
                {"1. Function GetString was removed\n   Type: function_removed\n   Symbol: viper.GetString\n"
                 "   Old: func GetString(key string) string\n   Affected: 2 file(s)\n"}},
           Case{"the method changed",
                "package viper\n\ntype Viper struct{}\n\nfunc (v *Viper) GetString(key string, d int) string { return "
                "key }\n\n"
                "func GetString(key string) string { return key }\n",
                {"1. Function Viper.GetString signature changed\n   Type: signature_changed\n"
                 "   Symbol: viper.Viper.GetString\n   Old: func (*Viper) GetString(key string) string\n"
                 "   New: func (*Viper) GetString(key string, d int) string\n   Affected: 2 file(s)\n"}},
       }) {
    SCOPED_TRACE(c.name);
    // Restores the tracked files to the committed base before each case.
    repo.Git({"checkout", "-q", "--", "."});
    // Only the working copy of viper.go changes; the committed version stays the base it is
    // compared with.
    write("viper.go", c.viper);
    RunResult r = run({"refactor", "breaking"});
    EXPECT_FALSE(Contains(r.out, "No breaking changes detected")) << r.out;
    for (const std::string& said : c.said) EXPECT_TRUE(Contains(r.out, said)) << r.out;
    // Every chat request the fake server has received so far is searched for the plan prompt's
    // file count.
    const auto sent = server.RequestsTo("/chat/completions");
    ASSERT_FALSE(sent.empty());
    // Three lines in two files: the plan counts the files.
    bool planned = false;
    for (const auto& req : sent)
      planned =
          planned || Contains(req.BodyJSON()["messages"][1]["content"].get<std::string>(), "   Affected files: 2\n");
    EXPECT_TRUE(planned);
  }
}

}  // namespace
}  // namespace tarnvik::e2e::goanswers
