// The command framework's dispatch through the built binary: what runs, what
// is printed where, the exit status, and that bad input writes nothing.

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"

namespace tarnvik::e2e {
namespace {

const std::map<std::string, std::string> kDebug{{"TARNVIK_DEBUG", "1"}};

std::string running(std::string_view path, std::string_view args, std::string_view flags = "[]") {
  return "[CLI] running \"" + std::string(path) + "\" with arguments " + std::string(args) + " and flags " +
         std::string(flags) + "\n";
}

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out_prefix;    // standard output starts with this
  std::string err_prefix;    // standard error starts with this
  std::string err_has = "";  // and contains this
};

void check(const Case& c) {
  Sandbox box;
  RunResult r = box.Run(c.args, kDebug);
  EXPECT_EQ(r.status, c.status);
  EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << "stdout:\n" << r.out;
  EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << "stderr:\n" << r.err;
  EXPECT_NE(r.err.find(c.err_has), std::string::npos) << "stderr:\n" << r.err;
  EXPECT_EQ(Sandbox::Tree(box.home()), std::vector<std::string>{});
  EXPECT_EQ(Sandbox::Tree(box.project()), std::vector<std::string>{});
}

TEST(Dispatch, HelpAndGroups) {
  const std::string contextHelp =
      "Universal context management for AI assistants (Warp, Cursor, Claude, etc).\n\n"
      "The context lives in .tarnvik/context/:\n"
      "  shared.md   - Technical context (architecture, stack, patterns)\n"
      "  next.md     - Immediate next tasks\n"
      "  roadmap.md  - Long-term roadmap\n\n"
      "The context can be injected into any AI assistant session.\n\n"
      "Usage:\n  tarnvik context [command]\n\n"
      "Available Commands:\n  add         Add content to context (types: shared, next, roadmap)\n";
  const std::string doHelp =
      "Execute a task autonomously using the agent system.\n\nExamples:\n"
      "  tarnvik do \"add error handling to internal/server/handler.go\"\n"
      "  tarnvik do \"read docs/architecture.md and write a getting-started guide from it\"\n"
      "  tarnvik do \"unify all feature files in features/\"\n\n"
      "Usage:\n  tarnvik do [task] [flags]\n\n"
      "Flags:\n      --dry-run            Show analysis and plan without executing\n  -h, --help               help "
      "for do\n";
  for (const Case& c : {
           Case{{}, 0, "Tarnvik – AI Coding Assistant with Specialized Agents\n", ""},
           Case{{"context"}, 0, contextHelp, ""},
           Case{{"context", "nosuch"}, 0, contextHelp, ""},
           Case{{"help", "do"}, 0, doHelp, ""},
           Case{{"do", "--help"}, 0, doHelp, ""},
           Case{{"do", "-h", "task"}, 0, doHelp, ""},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    check(c);
  }
}

TEST(Dispatch, RootHelpListsExamplesAndCommands) {
  Sandbox box;
  RunResult r = box.Run({});
  EXPECT_EQ(r.status, 0);
  size_t at = 0;
  for (std::string_view want : {"Analyzer → Planner → Editor → Validator",
                                "## COPILOT (Autonomous)",
                                "tarnvik do --supervised",
                                "tarnvik do --interactive",
                                "## INTERACTIVE (Conversational)",
                                "## WORKFLOW (Manual Control)",
                                "## SPECIALIZED TOOLS",
                                "## MODEL MANAGEMENT",
                                "## CONFIGURATION",
                                "## REFACTORING",
                                "## SECURITY",
                                "tarnvik security scan --fix",
                                "## CONFIGURATION",
                                "tarnvik cfg update",
                                "## PERFORMANCE",
                                "## ADVANCED",
                                "tarnvik detect-language",
                                "Usage:\n  tarnvik [command]",
                                "Available Commands:",
                                "  backend         Show and manage backends\n",
                                "  completion ",
                                "  help ",
                                "  training        Training loop management and analysis\n",
                                "Use \"tarnvik [command] --help\" for more information about a command.\n"}) {
    const size_t found = r.out.find(want, at);
    ASSERT_NE(found, std::string::npos) << want;
    at = found + want.size();
  }
}

TEST(Dispatch, HandlersRunWithTheirArguments) {
  for (const Case& c : {
           Case{{"backend", "nosuch"},
                1,
                "",
                running("tarnvik backend", "[nosuch]"),
                "Error: failed to load setup: open "},
           Case{{"detect", "."}, 0, "", running("tarnvik detect-language", "[.]")},
           Case{{"skills", "rm", "x"}, 1, "", running("tarnvik skills remove", "[x]")},
           Case{{"skills", "uninstall", "x"}, 1, "", running("tarnvik skills remove", "[x]")},
           Case{{"demo", "feedback", "feedback:create"}, 1, "", running("tarnvik demo feedback create", "[]")},
           Case{{"gen", "--model", "m", "test", "x.go"}, 1, "", running("tarnvik gen test", "[x.go]", "[--model=m]")},
           Case{{"gen", "test", "x.go", "--model", "m"}, 1, "", running("tarnvik gen test", "[x.go]", "[--model=m]")},
           Case{{"gen", "test", "--model=m", "--", "--x.go"},
                1,
                "",
                running("tarnvik gen test", "[--x.go]", "[--model=m]")},
           Case{{"evolve", "generate", "add index"}, 1, "", running("tarnvik evolve generate", "[add index]")},
           // No message and no terminal: the chat ends at once, asking no model.
           Case{{"chat", "", "b"}, 0, "", running("tarnvik chat", "[ b]")},
           Case{{"coverage", "--model", "m"}, 1, "", running("tarnvik coverage", "[]", "[--model=m]")},
           Case{{"key", "groq", "extra"},
                1,
                "",
                running("tarnvik key", "[groq extra]"),
                "Error: could not load setup: open "},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    check(c);
  }
}

TEST(Dispatch, BadInputFailsWithMessageAndUsage) {
  for (const Case& c : {
           Case{{"nosuch"},
                1,
                "",
                "Error: unknown command \"nosuch\" for \"tarnvik\"\n"
                "Run 'tarnvik --help' for usage.\n"},
           Case{{"models"},
                1,
                "",
                "Error: unknown command \"models\" for \"tarnvik\"\n\n"
                "Did you mean this?\n\tmode\n\tmodel\n\n"
                "Run 'tarnvik --help' for usage.\n"},
           Case{{"--version"}, 1, "", "Error: unknown flag: --version\nUsage:\n  tarnvik [command]\n"},
           Case{{"do"},
                1,
                "",
                "Error: requires at least 1 arg(s), only received 0\n"
                "Usage:\n  tarnvik do [task] [flags]\n"},
           Case{{"implement", "a.md", "b.md"},
                1,
                "",
                "Error: accepts 1 arg(s), received 2\n"
                "Usage:\n  tarnvik implement <plan_file> [flags]\n"},
           Case{{"backend", "show", "a", "b"},
                1,
                "",
                "Error: accepts at most 1 arg(s), received 2\n"
                "Usage:\n  tarnvik backend show [backend] [flags]\n"},
           Case{{"profiles", "set-agent", "a", "b", "c"}, 1, "", "Error: accepts 4 arg(s), received 3\n"},
           Case{{"gen", "test", "x.go", "--bogus"},
                1,
                "",
                "Error: unknown flag: --bogus\nUsage:\n  tarnvik gen test <file> [flags]\n"},
           Case{{"gen", "test", "-x", "x.go"},
                1,
                "",
                "Error: unknown shorthand flag: 'x' in -x\nUsage:\n  tarnvik gen test <file> [flags]\n"},
           Case{{"gen", "test", "x.go", "--model"}, 1, "", "Error: flag needs an argument: --model\n"},
           Case{{"help", "nosuch"}, 1, "", "", "Error: unknown help topic \"nosuch\"\n"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    check(c);
  }
}

TEST(Dispatch, InheritedFlagsShowInHelp) {
  Sandbox box;
  RunResult r = box.Run({"evolve", "generate", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Global Flags:\n"
                       "      --dir string     Migration directory (default \"migrations\")\n"
                       "      --model string   LLM model to use\n"),
            std::string::npos)
      << r.out;
}

TEST(Completion, BashScriptCompletesCommandsAndFlags) {
  Sandbox box;
  const std::string binDir = std::filesystem::path(Binary()).parent_path().string();
  const std::string script = R"(
source <(tarnvik completion bash) || exit 3
complete -p tarnvik
try() { COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=(); _tarnvik_complete; echo "${COMPREPLY[*]}"; }
try tarnvik ge
try tarnvik gen ""
try tarnvik gen --model m te
try tarnvik gen test --m
try tarnvik skills re
try tarnvik nosuch ""
)";
  RunResult r = box.RunProgram("/bin/bash", {"--norc", "-c", script}, {{"PATH", binDir + ":" + std::getenv("PATH")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "complete -o default -F _tarnvik_complete tarnvik\n"
            "gen\n"
            "changelog integration migration mock snapshot test\n"
            "test\n"
            "--model\n"
            "remove\n"
            "\n");
}

TEST(Completion, ScriptsForEveryShell) {
  Sandbox box;
  for (std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    RunResult r = box.Run({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << r.out;
  }
  RunResult r = box.Run({"completion", "tcsh"});
  EXPECT_EQ(r.status, 0);  // a group without a handler prints its help
  EXPECT_TRUE(r.out.starts_with("Generate the autocompletion script")) << r.out;
}

}  // namespace
}  // namespace tarnvik::e2e
