// `refactor signature`, `refactor type` and `refactor compat` end to end: the
// built binary in a Go project, the model answering by system prompt.

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using fakemodel::ChatText;

// Each test gets its own sandbox home and project plus a fake model server. One handler picks the
// reply from the request's system prompt: routed entries also need their marker in the user prompt
// and are tried first, then the answers map. A request neither one covers gets an error reply.
// Tests fill answers and routed before calling run.
class RefactorCode : public ::testing::Test {
 protected:
  // The directory is created before writeSetup so the setup file has a place to go. The handler
  // captures this and reads answers and routed on each request, so a test can change them between
  // runs; SignatureRewritesFailing does this.
  void SetUp() override {
    fs::create_directories(box.home() + "/.tarnvik");
    writeSetup(server.BaseURL());
    // messages[0] is taken as the system prompt and messages[1] as the user prompt. answers is a
    // std::map walked in key order, so when two keys both prefix a system prompt, the one that
    // sorts first wins.
    server.Handle("/chat/completions", [this](const fakemodel::RecordedRequest& r) {
      const std::string system = r.BodyJSON()["messages"][0]["content"];
      const std::string user = r.BodyJSON()["messages"][1]["content"];
      for (const auto& [start, marker, answer] : routed)
        if (system.starts_with(start) && user.find(marker) != std::string::npos) return ChatText(answer);
      for (const auto& [start, answer] : answers)
        if (system.starts_with(start)) return ChatText(answer);
      // The 500 reply names the system prompt. An unanswered request therefore makes the command
      // fail, and CompatFailures and ADefinitionThatFailsStopsTheRun rely on that.
      return fakemodel::APIError("no answer for " + system, "", 500);
    });
  }
  // Writes the backend as an openai-type provider at url. The editor agent model is editor-model,
  // which SignatureRewritesAndCallSites checks on every request. Rewriting the file with another
  // url moves the next run off the fake server.
  void writeSetup(const std::string& url) {
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           url +
                           "\n        default_model: default-model\n        agent_models:\n"
                           "            query: query-model\n            editor: editor-model\n");
  }
  // The only variable passed is the fake backend's key.
  RunResult run(const std::vector<std::string>& args) { return box.Run(args, {{"FAKE_API_KEY", "k"}}); }
  // Requests pile up across every run in one test, so tests that run more than once compare
  // against a count taken earlier.
  std::vector<fakemodel::RecordedRequest> requests() const { return server.RequestsTo("/chat/completions"); }
  // The user prompt is the second message of the chat body.
  static std::string userPrompt(const fakemodel::RecordedRequest& r) { return r.BodyJSON()["messages"][1]["content"]; }
  std::string p() const { return box.project(); }
  void write(const std::string& name, std::string_view text) { Sandbox::WriteFile(p() + "/" + name, text); }
  std::string read(const std::string& name) const { return Sandbox::ReadFile(p() + "/" + name); }

  Sandbox box;
  fakemodel::FakeModelServer server;
  std::map<std::string, std::string> answers;
  // Answers for the requests whose user prompt holds a marker, before answers.
  std::vector<std::tuple<std::string, std::string, std::string>> routed;
};

// Plain substring test, used where only part of an output or prompt is fixed.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// --- refactor signature ---------------------------------------------------------

constexpr std::string_view kDecl = "package m\n\nfunc ProcessData(data []byte) error { return nil }\n";
constexpr std::string_view kCall = "package m\n\nfunc use() { _ = ProcessData(nil) }\n";
// The same call from a _test.go file, which the signature test expects to stay as it is and to go
// unlisted.
constexpr std::string_view kTestCall = "package m\n\nfunc helper() { _ = ProcessData(nil) }\n";
constexpr std::string_view kNewDecl =
    "package m\n\nfunc ProcessData(ctx context.Context, data []byte) error { return nil }\n";
// The call adapted to the new signature, with nil passed for the added context parameter.
constexpr std::string_view kNewCall = "package m\n\nfunc use() { _ = ProcessData(nil, nil) }\n";

// Rewrites a definition and the call in b.go, and shows exactly what is printed, sent and written.
TEST_F(RefactorCode, SignatureRewritesDefinitionAndCallSites) {
  write("a.go", kDecl);
  write("b.go", kCall);
  write("b_test.go", kTestCall);
  // Each file's call-site answer keeps what that file declared, and adds
  // nothing its package has.
  answers["You are a function signature refactoring expert"] = "```go\n" + std::string(kNewDecl) + "```";
  // Any call-site request without the routed marker would get the new declaration back. Only
  // b.go's request carries "func use()", and it gets kNewCall.
  answers["You are a function call site expert"] = "```go\n" + std::string(kNewDecl) + "```";
  routed.emplace_back("You are a function call site expert", "func use()", "```go\n" + std::string(kNewCall) + "```");
  // The new signature is given as a parameter list with its result, without the name.
  RunResult r = run({"refactor", "signature", "ProcessData", "(ctx context.Context, data []byte) error"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The list names a.go and b.go only; b_test.go is neither listed nor asked about.
  EXPECT_EQ(r.out,
            "🔄 Refactoring function ProcessData...\n\n📍 Function signature changed:\n"
            "  Old: func ProcessData(data []byte) error\n"
            "  New: func ProcessData(ctx context.Context, data []byte) error\n\n"
            "📝 Updated 2 file(s):\n  - " +
                p() + "/a.go\n  - " + p() +
                "/b.go\n\n"
                "✅ Signature refactoring complete\n");
  auto sent = requests();
  // The definition, then the one file that calls it: the declaration's own
  // line is no call.
  ASSERT_EQ(sent.size(), 2u);
  // Both rewrites use the editor agent's model from the setup file.
  for (const auto& req : sent) EXPECT_EQ(req.BodyJSON()["model"], "editor-model");
  const std::string def = userPrompt(sent[0]);
  // The definition prompt is pinned byte for byte, with the whole source file in its middle.
  EXPECT_EQ(def,
            "Update this function definition to the new signature:\n\n"
            "Current: func ProcessData(data []byte) error\n"
            "New: func ProcessData(ctx context.Context, data []byte) error\n\n"
            "Source file content:\n" +
                std::string(kDecl) +
                "\n\n"
                "Return ONLY the complete updated file content, no explanations.");
  EXPECT_TRUE(
      contains(userPrompt(sent[1]), "Call site at line 3: func use() { _ = ProcessData(nil) }\n\nSource file:\n"))
      << userPrompt(sent[1]);
  EXPECT_EQ(read("a.go"), kNewDecl);
  EXPECT_EQ(read("b.go"), kNewCall);
  // With exactly two requests sent, the test file's call got no request of its own.
  EXPECT_EQ(read("b_test.go"), kTestCall);
}

// Every type of the old signature is printed whole, to the user and to the
// model.
TEST_F(RefactorCode, SignaturePrintsEveryType) {
  // Parameters of map, function and channel type, whose printed forms contain brackets,
  // parentheses and spaces.
  const std::string decl =
      "package m\n\nfunc Process(m map[string]int, f func() error, c chan int) error { return nil }\n";
  const std::string changed = "package m\n\nfunc Process(m map[string]int) error { return nil }\n";
  write("p.go", decl);
  // One file only, so both system prompts get the same changed file as their answer.
  answers["You are a function signature refactoring expert"] = "```go\n" + changed + "```";
  answers["You are a function call site expert"] = "```go\n" + changed + "```";
  RunResult r = run({"refactor", "signature", "Process", "(m map[string]int) error"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The old signature is printed whole, so the f and c parameters show up on the Old line.
  EXPECT_TRUE(contains(r.out,
                       "  Old: func Process(m map[string]int, f func() error, c chan int) error\n"
                       "  New: func Process(m map[string]int) error\n"))
      << r.out;
  auto sent = requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(
      contains(userPrompt(sent[0]), "Current: func Process(m map[string]int, f func() error, c chan int) error\n"))
      << userPrompt(sent[0]);
  EXPECT_EQ(read("p.go"), changed);
}

// Bad input fails before any model request, and no file changes.
TEST_F(RefactorCode, SignatureBadInput) {
  write("a.go", kDecl);
  RunResult r = run({"refactor", "signature", "Nope", "()"});
  EXPECT_EQ(r.status, 1);
  // Only the announcement comes before the lookup fails.
  EXPECT_EQ(r.out, "🔄 Refactoring function Nope...\n");
  EXPECT_TRUE(contains(r.err, "refactoring failed: failed to find function: function Nope not found")) << r.err;
  // One positional argument short: argument counting rejects it.
  r = run({"refactor", "signature", "ProcessData"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "accepts 2 arg(s), received 1")) << r.err;
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(read("a.go"), kDecl);
}

// A definition that can't be rewritten stops the whole run, whether the model can't be reached,
// answers empty or answers the file unchanged.
TEST_F(RefactorCode, SignatureRewritesFailing) {
  write("a.go", kDecl);
  write("b.go", kCall);
  // The backend now points away from the fake server, so this run's definition request can't reach
  // it.
  writeSetup("http://127.0.0.1:1");
  RunResult r = run({"refactor", "signature", "ProcessData", "(data string) error"});
  EXPECT_EQ(r.status, 1);
  // The definition could not be changed: no call is adapted to it.
  EXPECT_TRUE(contains(r.out, "\n⚠️  1 error(s) occurred:\n  - failed to update definition: ")) << r.out;
  // b.go is neither listed nor rewritten.
  EXPECT_FALSE(contains(r.out, "/b.go")) << r.out;
  EXPECT_FALSE(contains(r.out, "Updated")) << r.out;
  EXPECT_TRUE(contains(r.err, "refactoring completed with errors")) << r.err;
  EXPECT_EQ(read("a.go"), kDecl);
  EXPECT_EQ(read("b.go"), kCall);

  // An empty answer changes no file either.
  writeSetup(server.BaseURL());
  // This prefix matches both the signature-expert and call-site prompts. The answer is a fenced
  // block with nothing in it.
  answers["You are a function"] = "```go\n```";
  r = run({"refactor", "signature", "ProcessData", "(data string) error"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "failed to update definition: empty answer from the model")) << r.out;
  // The run before sent nothing to this server, so the one recorded request is this run's
  // definition request.
  EXPECT_EQ(requests().size(), 1u) << "nothing is asked after the definition failed";
  EXPECT_EQ(read("a.go"), kDecl);
  EXPECT_EQ(read("b.go"), kCall);

  // So does an answer that is the file as it was.
  answers["You are a function"] = "```go\n" + std::string(kDecl) + "```";
  r = run({"refactor", "signature", "ProcessData", "(data string) error"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "failed to update definition: the answer left " + p() + "/a.go as it was")) << r.out;
  EXPECT_FALSE(contains(r.out, "Updated")) << r.out;
  // One more definition request, and still no call-site request.
  EXPECT_EQ(requests().size(), 2u);
}

// The lines `git status --porcelain` prints: the files whose bytes changed.
size_t changedFiles(const Sandbox& box) {
  RunResult st = box.RunProgram("/usr/bin/env", {"git", "status", "--porcelain"});
  size_t n = 0;
  for (char c : st.out) n += c == '\n';
  return n;
}

// git init, stage everything, and commit with a name and email passed through -c, so nothing
// depends on the user's git config.
void commitAll(const Sandbox& box) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"git", "init", "-q"}, std::vector<std::string>{"git", "add", "-A"},
        std::vector<std::string>{"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "x"}})
    ASSERT_EQ(box.RunProgram("/usr/bin/env", args).status, 0);
}

// A project shaped like one that wraps the standard library's function of
// the same name: only calls of the project's own function are usages, one
// request per file carries every call in it, the run is announced first,
// and the files listed are those git shows changed.
TEST_F(RefactorCode, SignatureAsksOncePerCallingFileOfItsOwnFunction) {
  // The module path lets the sub-packages import the root package as example.com/caddy.
  write("go.mod", "module example.com/caddy\n\ngo 1.19\n");
  const std::string decl =
      "package caddy\n\nimport \"time\"\n\n// ParseDuration parses a duration with days.\n"
      "func ParseDuration(s string) (time.Duration, error) { return time.ParseDuration(s) }\n\n"
      "func defaultTimeout() time.Duration {\n\td, _ := ParseDuration(\"1s\")\n\treturn d\n}\n";
  write("duration.go", decl);
  const std::string config =
      "package caddy\n\nimport \"strconv\"\n\nfunc loadConfig(a, b string) string {\n"
      "\t_, _ = ParseDuration(a)\n\t_, _ = ParseDuration(b)\n\treturn strconv.Itoa(1)\n}\n";
  write("config.go", config);
  // Calls qualified by the package name, twice on two lines.
  const std::string server =
      "package httpserver\n\nimport \"example.com/caddy\"\n\nfunc serve(a string) {\n"
      "\t_, _ = caddy.ParseDuration(a)\n\t_, _ = caddy.ParseDuration(a + \"s\")\n}\n";
  write("modules/httpserver/server.go", server);
  // The package imported under the alias cd; its one call is still a usage.
  const std::string tls =
      "package tls\n\nimport cd \"example.com/caddy\"\n\nfunc handshake(a string) { _, _ = cd.ParseDuration(a) }\n";
  write("modules/tls/tls.go", tls);
  // Names caddy.ParseDuration as a value and never calls it, so the test expects no request
  // carrying this file.
  const std::string untouched =
      "package tls\n\nimport \"example.com/caddy\"\n\nvar _ = caddy.ParseDuration\n\nfunc renew() {}\n";
  write("modules/tls/renew.go", untouched);
  // Another package's function of that name, and the standard library's.
  const std::string other =
      "package other\n\nimport \"time\"\n\nfunc ParseDuration(s string) int { return 0 }\n\n"
      "func wait(s string) {\n\t_, _ = time.ParseDuration(s)\n\t_ = ParseDuration(s)\n}\n";
  write("other/other.go", other);
  // Committing first means changedFiles counts only what the refactor writes.
  commitAll(box);

  // Replaces every occurrence of from. The search resumes after the inserted text, so a
  // replacement that contains from, as "(a)" becomes "(a, false)", isn't matched again.
  auto adapted = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  const std::string newDecl =
      adapted(adapted(decl, "(s string)", "(s string, strict bool)"), "(\"1s\")", "(\"1s\", false)");
  // The definition request is told apart by its file's defaultTimeout function.
  routed.emplace_back("You are a function signature refactoring expert", "func defaultTimeout",
                      "```go\n" + newDecl + "```");
  routed.emplace_back("You are a function call site expert", "func loadConfig",
                      "```go\n" + adapted(adapted(config, "(a)", "(a, false)"), "(b)", "(b, false)") + "```");
  // The second replacement also drops the spaces around +, so the answer differs from a purely
  // mechanical edit.
  routed.emplace_back(
      "You are a function call site expert", "func serve",
      "```go\n" + adapted(adapted(server, "(a)", "(a, false)"), "(a + \"s\")", "(a+\"s\", false)") + "```");
  // The last file's answer is the file as it was: no update.
  routed.emplace_back("You are a function call site expert", "func handshake", "```go\n" + tls + "```");
  // The new signature's result list is kept whole, parentheses included.
  RunResult r = run({"refactor", "signature", "ParseDuration", "(s string, strict bool) (time.Duration, error)"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The announced size is the sum of the four files sent: duration.go, config.go, server.go and
  // tls.go. renew.go and other.go add nothing.
  const size_t bytes = decl.size() + config.size() + server.size() + tls.size();
  EXPECT_TRUE(
      contains(r.out, "📤 Sending 4 request(s) to the model, about " + std::to_string(bytes) + " bytes of code...\n"))
      << r.out;
  const auto sent = requests();
  // One definition request and one each for config.go, server.go and tls.go.
  ASSERT_EQ(sent.size(), 4u) << r.out;
  // The definition's request carries the call in its own file.
  EXPECT_TRUE(contains(userPrompt(sent[0]),
                       "Update the calls in this file to match as well:\n"
                       "Call site at line 9: d, _ := ParseDuration(\"1s\")\n"))
      << userPrompt(sent[0]);
  // Counts the requests that carry config.go, which has two calls, to show they share a single
  // request.
  int configRequests = 0;
  for (const auto& req : sent) {
    if (contains(userPrompt(req), "func loadConfig")) {
      ++configRequests;
      EXPECT_TRUE(contains(userPrompt(req),
                           "Call site at line 6: _, _ = ParseDuration(a)\n"
                           "Call site at line 7: _, _ = ParseDuration(b)\n\nSource file:\n"))
          << userPrompt(req);
    }
    // Neither other.go nor renew.go is ever sent.
    EXPECT_FALSE(contains(userPrompt(req), "func wait(")) << userPrompt(req);
    EXPECT_FALSE(contains(userPrompt(req), "func renew(")) << userPrompt(req);
  }
  EXPECT_EQ(configRequests, 1);
  // duration.go comes first in the list and git reports exactly three changed files. tls.go, whose
  // answer was unchanged, is left out of both.
  EXPECT_TRUE(contains(r.out, "📝 Updated 3 file(s):\n  - " + p() + "/duration.go\n")) << r.out;
  for (const char* f : {"/config.go\n", "/modules/httpserver/server.go\n"})
    EXPECT_TRUE(contains(r.out, "  - " + p() + f)) << r.out;
  EXPECT_FALSE(contains(r.out, "/tls.go")) << r.out;
  EXPECT_EQ(changedFiles(box), 3u);
  EXPECT_EQ(read("other/other.go"), other);
  EXPECT_EQ(read("modules/tls/tls.go"), tls);
  EXPECT_EQ(read("modules/tls/renew.go"), untouched);
}

// --- refactor type --------------------------------------------------------------

constexpr std::string_view kTypes = "package m\n\ntype User struct{ ID int }\n";
constexpr std::string_view kUse = "package m\n\nfunc name(u User) int { return u.ID }\n";

// With no new definition, or an empty one, only the impact report is asked for and no file is
// written.
TEST_F(RefactorCode, TypeReportOnly) {
  write("types.go", kTypes);
  write("use.go", kUse);
  answers["You are a type refactoring expert"] = "REPORT";
  // The same run with three arguments and then with four, the last one empty.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"refactor", "type", "User"},
                                               std::vector<std::string>{"refactor", "type", "User", ""}}) {
    // Traced by argument count, 3 or 4, to tell the two runs apart.
    SCOPED_TRACE(args.size());
    const size_t before = requests().size();
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "🔍 Analyzing type User...\n\n📊 Impact Analysis:\nREPORT\n");
    auto sent = requests();
    ASSERT_EQ(sent.size(), before + 1);
    const std::string prompt = userPrompt(sent.back());
    // The usage list includes the definition's own line, which is why it finds 2 usages and not 1.
    EXPECT_TRUE(contains(prompt, "Type: User\nCurrent definition: type User struct{ ID int }\nLocation: " + p() +
                                     "/types.go\n\nFound 2 usage(s):\n" + p() +
                                     "/types.go:3 - type User struct{ ID int }\n" + p() +
                                     "/use.go:3 - func name(u User) int { return u.ID }\n\nProvide:\n"))
        << prompt;
    EXPECT_TRUE(prompt.ends_with("Be concise and actionable.")) << prompt;
  }
  EXPECT_EQ(read("types.go"), kTypes);
  EXPECT_EQ(read("use.go"), kUse);
}

// Report, definition rewrite, and one usage request per file that uses User; unfenced answers are
// written as they are.
TEST_F(RefactorCode, TypeApplied) {
  write("types.go", kTypes);
  write("use.go", kUse);
  answers["You are a type refactoring expert"] = "REPORT";
  // Each file's usage answer keeps what that file declared.
  const std::string definition = "package m\n\ntype User struct{ID int; Email string}\n";
  // The added comment line makes use.go differ from before, so it counts as updated.
  const std::string usage = "package m\n\n// name adapted.\nfunc name(u User) int { return u.ID }\n";
  answers["You are a type definition expert"] = "```go\n" + definition + "```";
  // Files without the routed marker get the new definition text, unfenced, back as their content.
  // types.go ends up holding that text.
  answers["You are a type usage expert"] = definition;
  routed.emplace_back("You are a type usage expert", "func name(", usage);
  RunResult r = run({"refactor", "type", "User", "struct{ID int; Email string}"});
  ASSERT_EQ(r.status, 0) << r.err;
  // An applied type refactor prints only a count, with no list of files.
  EXPECT_EQ(r.out, "🔍 Analyzing type User...\n\n📊 Impact Analysis:\nREPORT\n\n📝 Updated 2 file(s)\n");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  // The definition request is pinned in full; the first request is the report.
  EXPECT_EQ(userPrompt(sent[1]),
            "Update type definition:\n\nType: User\nCurrent: type User struct{ ID int }\n"
            "New: struct{ID int; Email string}\n\nFile content:\n" +
                std::string(kTypes) + "\n\nReturn ONLY the complete updated file content.");
  EXPECT_TRUE(contains(userPrompt(sent[3]),
                       "Type: User changed\nNew definition: struct{ID int; Email string}\n"
                       "Usage at line 3: func name(u User) int { return u.ID }\n\nFile:\n"));
  EXPECT_EQ(read("types.go"), definition);
  EXPECT_EQ(read("use.go"), usage);
}

// The definition could not be changed: the run fails with the report, as a
// signature refactoring does, and no usage is rewritten (nor asked about)
// for a definition that stayed as it was.
TEST_F(RefactorCode, ADefinitionThatFailsStopsTheRun) {
  write("types.go", kTypes);
  write("use.go", kUse);
  answers["You are a type refactoring expert"] = "REPORT";
  const size_t before = requests().size();
  // No definition-expert answer is set, so the definition request gets the handler's error reply.
  RunResult r = run({"refactor", "type", "User", "int"});
  EXPECT_EQ(r.status, 1);
  // When the first change fails, the run ends as though every change failed.
  EXPECT_EQ(FirstLine(r.err), "Error: type refactoring failed: every change failed");
  EXPECT_TRUE(contains(r.out, "REPORT\n\n⚠️  1 error(s):\n  - failed to update definition: ")) << r.out;
  EXPECT_FALSE(contains(r.out, "/use.go")) << r.out;
  EXPECT_FALSE(contains(r.out, "Updated")) << r.out;
  EXPECT_EQ(requests().size(), before + 2);  // the report and the definition
  EXPECT_EQ(read("types.go"), kTypes);
  EXPECT_EQ(read("use.go"), kUse);
}

// Usages are whole identifiers (CommandPath and HasSubCommands are none of
// Command's), each file is asked about once with every usage in it, and a
// run of more than a few requests is announced with its size first.
TEST_F(RefactorCode, TypeUsagesAreAskedForOncePerFile) {
  // CommandPath contains Command but is another identifier. The struct line and the method's
  // receiver are types.go's two usages.
  const std::string types =
      "package m\n\ntype Command struct{ Use string }\n\n"
      "func (c *Command) CommandPath() string { return c.Use }\n";
  write("types.go", types);
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    write("u" + n + ".go", "package m\n\nfunc f" + n + "(c Command) {}\nfunc g" + n +
                               "(c *Command) string { return c.CommandPath() }\n");
  }
  // HasSubCommands holds "Command" inside one identifier, so x.go holds no usage and is never
  // sent.
  write("x.go", "package m\n\nfunc HasSubCommands() bool { return true }\nvar _ = HasSubCommands()\n");
  answers["You are a type refactoring expert"] = "REPORT";
  answers["You are a type definition expert"] =
      "```go\npackage m\n\ntype Command struct{ Use string; Short string }\n\n"
      "func (c *Command) CommandPath() string { return c.Use }\n```";
  // The usage answers are empty: each is refused, each file stays as it
  // was, and the run ends as one with errors.
  answers["You are a type usage expert"] = "";
  RunResult r = run({"refactor", "type", "Command", "struct{ Use string; Short string }"});
  // Five refused usages after a good definition end in status 1, as a run with errors.
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(FirstLine(r.err), "Error: type refactoring completed with errors");
  const auto sent = requests();
  // The report, the definition, and one request for each of the five files.
  ASSERT_EQ(sent.size(), 7u) << r.out;
  EXPECT_TRUE(contains(userPrompt(sent[0]), "Found 10 usage(s):\n")) << userPrompt(sent[0]);
  // What follows the line: the definition and the five files.
  EXPECT_TRUE(contains(r.out, "\n📤 Sending 6 request(s) to the model, about ")) << r.out;
  EXPECT_TRUE(contains(r.out, " bytes of code...\n")) << r.out;
  int u2 = 0;
  // Skips the report and definition; what remains are the usage requests.
  for (size_t i = 2; i < sent.size(); ++i) {
    const std::string prompt = userPrompt(sent[i]);
    EXPECT_FALSE(contains(prompt, "HasSubCommands")) << prompt;
    if (!contains(prompt, "func f2(c Command)")) continue;
    ++u2;
    EXPECT_TRUE(contains(prompt,
                         "Usage at line 3: func f2(c Command) {}\n"
                         "Usage at line 4: func g2(c *Command) string { return c.CommandPath() }\n\nFile:\n"))
        << prompt;
  }
  // u2.go's two usages came in exactly one request.
  EXPECT_EQ(u2, 1);
}

TEST_F(RefactorCode, TypeManyUsagesAliasAndBadInput) {
  // An alias declaration; 11 variables follow, so with the declaration line there are 12 usages.
  std::string many = "package m\n\ntype ID = pkg.Name\n";
  for (int i = 0; i < 11; ++i) many += "var v" + std::to_string(i) + " ID\n";
  write("ids.go", many);
  answers["You are a type refactoring expert"] = "REPORT";
  RunResult r = run({"refactor", "type", "ID"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto sent = requests();
  // No new definition is given, so only the report is asked for.
  ASSERT_EQ(sent.size(), 1u);
  const std::string prompt = userPrompt(sent[0]);
  // The prompt shows the alias without its equals sign.
  EXPECT_TRUE(contains(prompt, "Current definition: type ID pkg.Name\n")) << prompt;
  EXPECT_TRUE(contains(prompt, "Found 12 usage(s):\n")) << prompt;
  EXPECT_TRUE(contains(prompt, ":12 - var v8 ID\n\nProvide:")) << prompt;  // the tenth
  EXPECT_FALSE(contains(prompt, "var v9 ID")) << prompt;

  // An unknown type and a missing argument both fail without a request; the count stays at the
  // report's one.
  r = run({"refactor", "type", "Missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "type refactoring failed: failed to find type: type Missing not found")) << r.err;
  r = run({"refactor", "type"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "requires at least 1 arg(s), only received 0")) << r.err;
  EXPECT_EQ(requests().size(), 1u);
}

// --- refactor compat ------------------------------------------------------------

TEST_F(RefactorCode, CompatWritesWrapperAndGuide) {
  // The wrapper answer is fenced and the guide answer is plain markdown.
  answers["You are a helpful assistant that generates backward"] = "```go\npackage compat\n// wrapper\n```";
  answers["You are a helpful assistant that writes clear migration"] = "# Guide\n";
  RunResult r = run({"refactor", "compat", "ProcessData", "ProcessDataV2", "v2.0.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  // From v2.0.0 the breaking change is set for v3.0.0, the next major.
  EXPECT_EQ(r.out,
            "🔄 Creating backward compatibility for ProcessData...\n\n✅ Generated:\n"
            "  - Wrapper code (compat/deprecated.go)\n  - Migration guide (MIGRATION.md)\n"
            "  - Breaking change scheduled: v3.0.0 (next major)\n\n📝 Next steps:\n"
            "  1. Review generated files\n  2. Add deprecation notices to docs\n  3. Update CHANGELOG\n");
  // The fence is stripped and the code inside is written as it is.
  EXPECT_EQ(read("compat/deprecated.go"), "package compat\n// wrapper\n");
  // The guide goes under a heading that names both functions and the version.
  EXPECT_EQ(read("MIGRATION.md"), "## Migrating from ProcessData to ProcessDataV2 (v2.0.0)\n\n# Guide\n");
  // Only the permission bits are compared; the compat directory must be 0755.
  EXPECT_EQ(fs::status(p() + "/compat").permissions() & fs::perms::all, fs::perms(0755));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  // No reason is given on the command line, so both prompts carry "API improvement".
  EXPECT_TRUE(contains(userPrompt(sent[0]),
                       "Old API: ProcessData\nNew API: ProcessDataV2\nDeprecated in: v2.0.0\n"
                       "Reason: API improvement\n"));
  EXPECT_TRUE(contains(userPrompt(sent[1]),
                       "From: ProcessData\nTo: ProcessDataV2\nVersion: v2.0.0\n"
                       "Reason: API improvement\n"));

  // A second run adds its guide as a section of its own.
  answers["You are a helpful assistant that writes clear migration"] = "# Second\n";
  r = run({"refactor", "compat", "GetUser", "GetUserByID", "v1.5.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The second guide follows the first after a blank line, under its own heading.
  EXPECT_EQ(read("MIGRATION.md"),
            "## Migrating from ProcessData to ProcessDataV2 (v2.0.0)\n\n# Guide\n\n"
            "## Migrating from GetUser to GetUserByID (v1.5.0)\n\n# Second\n");
}

// The user's notes in MIGRATION.md stay byte for byte, each run's guide after
// them under its own heading, and the wrappers of both runs stay.
TEST_F(RefactorCode, CompatKeepsTheUsersMigrationNotes) {
  // A go.mod makes `go vet ./...` at the end type-check the project.
  write("go.mod", "module example.com/cli\n\ngo 1.19\n");
  // Text that is in no commit, so only the file itself can keep it.
  const std::string notes =
      "# Migrating to v3\n\nUNCOMMITTED precious text: flags now parse\nbefore actions.\n\n"
      "## Hand-written section\n\n- keep `Run` as it is\n";
  write("MIGRATION.md", notes);
  // Each run's wrapper and guide are told apart by the old API's name in the prompt.
  routed.emplace_back("You are a helpful assistant that generates backward", "Old API: OldRun",
                      "```go\npackage compat\n\n// OldRun is deprecated: use Run.\nfunc OldRun() {}\n```");
  routed.emplace_back("You are a helpful assistant that generates backward", "Old API: OldAction",
                      "```go\npackage compat\n\n// OldAction is deprecated: use Action.\nfunc OldAction() {}\n```");
  routed.emplace_back("You are a helpful assistant that writes clear migration", "From: OldRun",
                      "# Guide for Run\n\nCall Run.\n");
  routed.emplace_back("You are a helpful assistant that writes clear migration", "From: OldAction",
                      "# Guide for Action\n\nCall Action.\n");
  ASSERT_EQ(run({"refactor", "compat", "OldRun", "Run", "v3.0.0"}).status, 0);
  RunResult r = run({"refactor", "compat", "OldAction", "Action", "v3.0.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string guide = read("MIGRATION.md");
  // The notes must stay as the exact start of the file.
  ASSERT_TRUE(guide.starts_with(notes)) << guide;
  // Each run's section follows after one blank line, in the order the runs happened.
  EXPECT_EQ(guide.substr(notes.size()),
            "\n## Migrating from OldRun to Run (v3.0.0)\n\n# Guide for Run\n\nCall Run.\n\n"
            "## Migrating from OldAction to Action (v3.0.0)\n\n# Guide for Action\n\nCall Action.\n");
  // Both runs' wrappers end up in the one file.
  const std::string wrappers = read("compat/deprecated.go");
  EXPECT_TRUE(contains(wrappers, "func OldRun() {}")) << wrappers;
  EXPECT_TRUE(contains(wrappers, "func OldAction() {}")) << wrappers;
  // GOPROXY off keeps go vet from downloading anything; it passes only if the combined wrapper
  // file is valid Go.
  RunResult vet = box.RunProgram("/usr/bin/env", {"go", "vet", "./..."}, {{"GOCACHE", GoCache()}, {"GOPROXY", "off"}});
  EXPECT_EQ(vet.status, 0) << vet.out << vet.err;
}

// 1.5.0 and v10.1 get their major number bumped and the rest set to zero, keeping any v. Versions
// with no dot, or whose major isn't all digits, print the generic text.
TEST_F(RefactorCode, CompatBreakingVersions) {
  // This prefix matches both system prompts, so one unfenced answer serves as the wrapper and as
  // the guide.
  answers["You are a helpful assistant"] = "package compat";  // valid Go, and a guide
  struct Case {
    std::string version, want;
  };
  for (const Case& c :
       {Case{"1.5.0", "2.0.0 (next major)"}, Case{"v2", "next major version"}, Case{"v10.1", "v11.0.0 (next major)"},
        Case{"release.1", "next major version"}, Case{"v2rc.1", "next major version"}}) {
    SCOPED_TRACE(c.version);
    // Every case writes into the same project; only the printed schedule line is checked.
    RunResult r = run({"refactor", "compat", "A", "B", c.version});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "  - Breaking change scheduled: " + c.want + "\n")) << r.out;
  }
}

TEST_F(RefactorCode, CompatFailures) {
  // With no answers set, the wrapper request gets the error reply. The guide is never asked for
  // and the project stays empty.
  RunResult r = run({"refactor", "compat", "A", "B", "v1.0.0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "failed to create compatibility layer: failed to generate wrapper: ")) << r.err;
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(Sandbox::Tree(p()).empty());

  answers["You are a helpful assistant"] = "package compat";
  // A plain file sits where the compat directory must go.
  write("compat", "a plain file");
  r = run({"refactor", "compat", "A", "B", "v1.0.0"});
  EXPECT_EQ(r.status, 1);
  // The way to the wrapper file is refused before anything is written.
  EXPECT_TRUE(contains(r.err,
                       "failed to generate wrapper: refusing to write compat/deprecated.go: "
                       "a directory on the way is not one"))
      << r.err;
  // MIGRATION.md is not created and the blocking file keeps its content.
  EXPECT_FALSE(fs::exists(p() + "/MIGRATION.md"));
  EXPECT_EQ(read("compat"), "a plain file");
}

}  // namespace
}  // namespace tarnvik::e2e
