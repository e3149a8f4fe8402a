/*
 * Tests the command framework end to end: each test builds a fresh Tree, runs Execute on it with
 * string streams, and checks the exit status, the captured output and error text, and which
 * handler ran with which arguments. Flag values parsed by a run are read back from the commands
 * afterwards. A new Tree per case keeps those values, and the help and completion commands Execute
 * adds to the root, from leaking between cases. ArgRule messages, FlagUsages layout, suggestions,
 * completion candidates and scripts are also checked directly.
 */
#include "internal/cli/command.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace tarnvik::cli {
namespace {

// A small tree: root with a runnable `run`, a group `grp` with a persistent
// flag and children, and a runnable group `be` with its own child.
struct Tree {
  // No handler, so the root only groups: an empty command line prints its help, while an unknown
  // first word fails with suggestions (UnknownCommandAtTheRoot).
  Command root{{.use = "app", .short_text = "The app"}};
  Command runCmd{{.use = "run [task]", .short_text = "Run a task"}};
  Command grp{{.use = "grp", .short_text = "A group"}};
  // The alias and ExactArgs(1) are what the dispatch and error cases rely on: the leaf resolves by
  // either word and fails on zero or two positional arguments.
  Command grpLeaf{{.use = "leaf <file>", .aliases = {"lf"}, .short_text = "A leaf", .args = ExactArgs(1)}};
  // Has both a handler and a child, so words that are not its children become its arguments rather
  // than an error.
  Command be{{.use = "be", .short_text = "Backends"}};
  Command beList{{.use = "list", .short_text = "List"}};

  // Set by the shared handler; stays null in cases that must not run anything.
  Command* ran = nullptr;
  Args got;

  Tree() {
    // One lambda serves all four runnable commands; recording the command it was called on lets
    // tests tell them apart.
    auto record = [this](Command& cmd, const Args& args) -> Result<void> {
      ran = &cmd;
      got = args;
      return Ok();
    };
    runCmd.run = record;
    grpLeaf.run = record;
    be.run = record;
    beList.run = record;
    // Every local flag of run has a shorthand, so the short-form test can bundle bools (-vq),
    // attach a value (-Nbob) or use -r=1.25.
    runCmd.Flags().IntP("num", 'n', 3, "how many");
    runCmd.Flags().FloatP("ratio", 'r', 0.5, "a ratio");
    runCmd.Flags().BoolP("verbose", 'v', false, "talk more");
    runCmd.Flags().BoolP("quiet", 'q', false, "talk less");
    runCmd.Flags().StringSliceP("tag", 't', {}, "tags");
    runCmd.Flags().StringP("name", 'N', "", "a name");
    // Persistent on grp, so the leaf accepts it through LookupFlag and lists it under Global
    // Flags, in name order (dir before model).
    grp.PersistentFlags().String("model", "", "LLM model to use");
    grp.PersistentFlags().String("dir", "migrations", "Migration directory");
    // Attached in this order, but Children returns name order, which the completion case for an
    // empty word depends on.
    root.AddCommands({&runCmd, &grp, &be});
    grp.AddCommand(grpLeaf);
    be.AddCommand(beList);
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  // Fresh streams per run let stdout and stderr be compared exactly.
  Outcome Exec(const Args& args) {
    std::ostringstream out, err;
    int status = Execute(root, args, out, err);
    return {status, out.str(), err.str()};
  }
};

TEST(Dispatch, FlagsAnywhereAndPersistentFromTheGroup) {
  // Flag before the subcommand, after the argument, in --name=value form, and with the alias. The
  // first form only reaches leaf because grp itself accepts --model, so findCommand knows "m" is
  // its value and not an unknown child.
  for (const Args& args : {Args{"grp", "--model", "m", "leaf", "x.go"}, Args{"grp", "leaf", "x.go", "--model", "m"},
                           Args{"grp", "leaf", "--model=m", "x.go"}, Args{"grp", "lf", "x.go", "--model", "m"}}) {
    Tree t;
    auto r = t.Exec(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.ran, &t.grpLeaf);
    EXPECT_EQ(t.got, Args{"x.go"});
    EXPECT_EQ(t.grpLeaf.GetString("model"), "m");
    EXPECT_TRUE(t.grpLeaf.Changed("model"));
    EXPECT_EQ(t.grpLeaf.GetString("dir"), "migrations");
    // Changed is false for a flag left at its default, even though its value reads back.
    EXPECT_FALSE(t.grpLeaf.Changed("dir"));
  }
}

TEST(Dispatch, TypedValuesAndShortForms) {
  Tree t;
  // Expected trace: -n takes the next word; -r=1.25 uses the '=' branch; -vq sets two bools; -t
  // a,b and --tag c are expected to accumulate to a, b, c; -Nbob takes the rest of the word; only
  // "go" is positional.
  auto r = t.Exec({"run", "-n", "7", "-r=1.25", "-vq", "-t", "a,b", "--tag", "c", "-Nbob", "go"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(t.runCmd.GetInt("num"), 7);
  EXPECT_DOUBLE_EQ(t.runCmd.GetFloat("ratio"), 1.25);
  EXPECT_TRUE(t.runCmd.GetBool("verbose"));
  EXPECT_TRUE(t.runCmd.GetBool("quiet"));
  EXPECT_EQ(t.runCmd.GetStringSlice("tag"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t.runCmd.GetString("name"), "bob");
  EXPECT_EQ(t.got, Args{"go"});
}

TEST(Dispatch, DefaultsWhenNotGiven) {
  Tree t;
  ASSERT_EQ(t.Exec({"run"}).status, 0);
  EXPECT_EQ(t.runCmd.GetInt("num"), 3);
  EXPECT_DOUBLE_EQ(t.runCmd.GetFloat("ratio"), 0.5);
  EXPECT_FALSE(t.runCmd.Changed("num"));
  EXPECT_FALSE(t.runCmd.GetBool("verbose"));
  // A name run does not accept reads as the empty string, not an error.
  EXPECT_EQ(t.runCmd.GetString("nosuch"), "");
}

TEST(Dispatch, DoubleDashEndsFlagsAndCommandSearch) {
  Tree t;
  // After -- nothing is a command or a flag: grp stays an argument and num keeps its default.
  ASSERT_EQ(t.Exec({"run", "--", "-n", "grp", "--x"}).status, 0);
  EXPECT_EQ(t.ran, &t.runCmd);
  EXPECT_EQ(t.got, (Args{"-n", "grp", "--x"}));
  EXPECT_FALSE(t.runCmd.Changed("num"));
}

TEST(Dispatch, GroupWithHandlerTakesUnknownWordsAsArguments) {
  Tree t;
  // "nosuch" is not a child, so descent stops and the later "list" is just a word, not the child
  // command.
  ASSERT_EQ(t.Exec({"be", "nosuch", "list"}).status, 0);
  EXPECT_EQ(t.ran, &t.be);
  EXPECT_EQ(t.got, (Args{"nosuch", "list"}));
}

TEST(Dispatch, GroupWithoutHandlerPrintsHelp) {
  // An empty argument list runs the root, which has no handler either.
  for (const Args& args : {Args{"grp"}, Args{"grp", "nosuch"}, Args{}}) {
    Tree t;
    auto r = t.Exec(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.ran, nullptr);
    // Help printed for a group goes to standard output with status 0, not to the error stream.
    EXPECT_NE(r.out.find("Available Commands:"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Dispatch, Errors) {
  struct Case {
    Args args;
    std::string message;
    std::string usage_of;  // the use line that must follow
  };
  for (const Case& c : {
           // Each message is followed by the usage of the deepest command found; the root, having
           // no handler, shows only its [command] line.
           Case{{"--version"}, "unknown flag: --version", "app [command]"},
           Case{{"run", "-x"}, "unknown shorthand flag: 'x' in -x", "app run [task] [flags]"},
           Case{{"run", "-vx"}, "unknown shorthand flag: 'x' in -vx", "app run [task] [flags]"},
           Case{{"run", "-n", "abc"},
                "invalid argument \"abc\" for \"-n, --num\" flag: not a whole number",
                "app run [task] [flags]"},
           Case{{"run", "--ratio=x"},
                "invalid argument \"x\" for \"-r, --ratio\" flag: not a number",
                "app run [task] [flags]"},
           Case{{"run", "--verbose=maybe"},
                "invalid argument \"maybe\" for \"-v, --verbose\" flag: not a boolean",
                "app run [task] [flags]"},
           Case{{"run", "--num"}, "flag needs an argument: --num", "app run [task] [flags]"},
           Case{{"grp", "leaf"}, "accepts 1 arg(s), received 0", "app grp leaf <file> [flags]"},
           Case{{"grp", "leaf", "a", "b"}, "accepts 1 arg(s), received 2", "app grp leaf <file> [flags]"},
       }) {
    Tree t;
    auto r = t.Exec(c.args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(t.ran, nullptr);
    // Failures print "Error: " and the message, then the usage block, all on the error stream, and
    // nothing on standard output.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\nUsage:\n  " + c.usage_of)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(ArgRule, Messages) {
  EXPECT_FALSE(AnyArgs().Check(9));
  EXPECT_FALSE(ExactArgs(2).Check(2));
  EXPECT_EQ(ExactArgs(1).Check(2).message(), "accepts 1 arg(s), received 2");
  EXPECT_EQ(MinimumNArgs(1).Check(0).message(), "requires at least 1 arg(s), only received 0");
  EXPECT_FALSE(MinimumNArgs(1).Check(3));
  EXPECT_EQ(MaximumNArgs(2).Check(3).message(), "accepts at most 2 arg(s), received 3");
  EXPECT_FALSE(MaximumNArgs(2).Check(0));
}

TEST(Dispatch, HandlerErrorIsPrintedWithUsage) {
  Tree t;
  // A handler's own failure is reported in the same Error-then-Usage form as the framework's
  // checks.
  t.runCmd.run = [](Command&, const Args&) -> Result<void> { return Fail("failed to go: boom"); };
  auto r = t.Exec({"run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: failed to go: boom\nUsage:\n  app run")) << r.err;
}

TEST(Dispatch, NoErrorHandlerAlwaysSucceeds) {
  Tree t;
  bool called = false;
  // The wrapped function returns nothing, so the run's status is always 0.
  t.runCmd.run = NoErrorHandler([&](Command&, const Args&) { called = true; });
  EXPECT_EQ(t.Exec({"run", "x"}).status, 0);
  EXPECT_TRUE(called);
}

TEST(Dispatch, UnknownCommandAtTheRoot) {
  Tree t;
  // "rnu" is two substitutions from "run", within the distance limit of 2, so it is suggested.
  auto r = t.Exec({"rnu"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: unknown command \"rnu\" for \"app\"\n\nDid you mean this?\n\trun\n\n"
            "Run 'app --help' for usage.\n");
  // No child is within reach of "zzzzzz", so the "Did you mean this?" block is left out entirely.
  r = t.Exec({"zzzzzz"});
  EXPECT_EQ(r.err, "Error: unknown command \"zzzzzz\" for \"app\"\nRun 'app --help' for usage.\n");
  // A prefix suggests too, however far the rest of the name is.
  EXPECT_EQ(SuggestionsFor(t.root, "compl"), std::vector<std::string>{"completion"});
  // Both sides are lowercased first: "grpp" is one edit from "grp".
  EXPECT_EQ(SuggestionsFor(t.root, "GRPP"), std::vector<std::string>{"grp"});
}

TEST(Help, FlagAndCommandPrintHelpWithoutRunning) {
  // The long flag, the short flag and the help command all print the same text without running the
  // leaf.
  for (const Args& args : {Args{"grp", "leaf", "--help"}, Args{"grp", "leaf", "-h"}, Args{"help", "grp", "leaf"}}) {
    Tree t;
    auto r = t.Exec(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.ran, nullptr);
    // Layout: short text, usage, name plus aliases, local flags with -h first, then the ancestors'
    // persistent flags.
    EXPECT_EQ(r.out,
              "A leaf\n\n"
              "Usage:\n  app grp leaf <file> [flags]\n\n"
              "Aliases:\n  leaf, lf\n\n"
              "Flags:\n  -h, --help   help for leaf\n\n"
              "Global Flags:\n"
              "      --dir string     Migration directory (default \"migrations\")\n"
              "      --model string   LLM model to use\n");
  }
}

TEST(Help, GroupLayout) {
  Tree t;
  auto r = t.Exec({"be", "--help"});
  // A group with a handler shows both usage lines, its children, and the closing hint.
  EXPECT_EQ(r.out,
            "Backends\n\n"
            "Usage:\n  app be [flags]\n  app be [command]\n\n"
            "Available Commands:\n  list        List\n\n"
            "Flags:\n  -h, --help   help for be\n\n"
            "Use \"app be [command] --help\" for more information about a command.\n");
}

TEST(Help, UnknownTopicIsAnError) {
  Tree t;
  // An unmatched word directly under the root is an unknown help topic, with status 1.
  auto r = t.Exec({"help", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: unknown help topic \"nosuch\"\n")) << r.err;
}

// The framework's own commands are made at run time, their texts naming the
// root: the commands keep those texts as long as they live.
TEST(Help, TextsMadeAtRunTimeNameTheRoot) {
  // Both texts name the root, "app"; they are built with Sprintf and kept by their commands.
  Tree t;
  EXPECT_EQ(t.Exec({"help", "help"}).out,
            "Help provides help for any command in the application.\n"
            "Simply type app help [path to command] for full details.\n\n"
            "Usage:\n  app help [command] [flags]\n\n"
            "Flags:\n  -h, --help   help for help\n");
  // The shell subcommands take no arguments; --help is a flag, so it does not count against that.
  auto bash = t.Exec({"completion", "bash", "--help"}).out;
  EXPECT_TRUE(
      bash.starts_with("Generate the autocompletion script for the bash shell.\n\n"
                       "To load completions in your current shell session:\n\n"
                       "\tsource <(app completion bash)\n"))
      << bash;
  // The completion group lists each shell subcommand with the short text made for it.
  EXPECT_NE(t.Exec({"completion", "--help"}).out.find("  bash        Generate the autocompletion script for bash\n"),
            std::string::npos);
}

TEST(FlagUsages, AlignsAndShowsDefaults) {
  // Output is sorted by name whatever the order given. Bool flags show no type word. Zero defaults
  // (false, 0) are not shown, and columns are padded to the widest entry.
  FlagSet set;
  set.IntP("num", 'n', 3, "how many");
  set.Bool("all", false, "everything");
  set.StringSlice("tag", {"a", "b"}, "tags");
  set.Float("ratio", 0, "a ratio");
  EXPECT_EQ(FlagUsages({set.Lookup("num"), set.Lookup("all"), set.Lookup("tag"), set.Lookup("ratio")}),
            "      --all           everything\n"
            "  -n, --num int       how many (default 3)\n"
            "      --ratio float   a ratio\n"
            "      --tag strings   tags (default [a,b])\n");
}

TEST(Completion, CandidatesForCommandsAndFlags) {
  Tree t;
  struct Case {
    Args words;
    std::vector<std::string> want;
  };
  for (const Case& c : {
           // An empty word lists every visible child, including help and completion added by the
           // call. A value already given (m) is skipped. "--" as the last word is a flag prefix,
           // not the separator. A value being typed or a word after a positional argument gets no
           // candidates.
           Case{{""}, {"be", "completion", "grp", "help", "run"}},
           Case{{"g"}, {"grp"}},
           Case{{"grp", ""}, {"leaf"}},
           Case{{"grp", "--model", "m", "l"}, {"leaf"}},
           Case{{"grp", "leaf", "--"}, {"--dir", "--help", "--model"}},
           Case{{"run", "--n"}, {"--name", "--num"}},
           Case{{"run", "--num", ""}, {}},
           Case{{"run", "x", ""}, {}},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(CompletionCandidates(t.root, c.words), c.want);
  }
}

TEST(Completion, ScriptsForEveryShell) {
  Tree t;
  // Every script must call back into the program's __complete command; an unknown shell such as
  // tcsh is an error.
  for (std::string_view shell : {"bash", "zsh", "fish", "powershell"}) {
    auto script = CompletionScript(t.root, shell);
    ASSERT_TRUE(script) << shell;
    EXPECT_NE(script->find("__complete"), std::string::npos) << *script;
  }
  EXPECT_FALSE(CompletionScript(t.root, "tcsh"));
}

}  // namespace
}  // namespace tarnvik::cli
