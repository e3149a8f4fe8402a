// The command framework: a tree of commands with typed flags and argument
// rules, dispatched once per process on the command line.
//
// A command is fixed data plus attachments: its handler, its flags and its
// children. A command file declares its records and a wiring step that
// attaches them and registers their flags:
//
//   cli::Command genTestCmd({.use = "test <file>", .short_text = "...",
//                            .args = cli::ExactArgs(1), .run = runGenTest});
//   void wireGen(cli::Command& root) {
//     root.AddCommand(genCmd);
//     genCmd.AddCommand(genTestCmd);
//     genCmd.PersistentFlags().String("model", "", "LLM model to use");
//     genTestCmd.Flags().IntP("count", 'n', 3, "How many tests");
//   }
//
// and the handler reads its values: cmd.GetString("model"), cmd.GetInt("count").
#pragma once

#include <forward_list>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/cli/flags.hpp"

namespace tarnvik::cli {

class Command;

using Args = std::vector<std::string>;
using Handler = std::function<Result<void>(Command&, const Args&)>;

// How many positional arguments a command accepts.
struct ArgRule {
  enum class Kind { kAny, kExactly, kAtLeast, kAtMost };
  Kind kind = Kind::kAny;
  int n = 0;

  // The rule's error for this many arguments; empty when they are accepted.
  Error Check(size_t count) const;
};
inline constexpr ArgRule AnyArgs() { return {}; }
inline constexpr ArgRule ExactArgs(int n) { return {ArgRule::Kind::kExactly, n}; }
inline constexpr ArgRule MinimumNArgs(int n) { return {ArgRule::Kind::kAtLeast, n}; }
inline constexpr ArgRule MaximumNArgs(int n) { return {ArgRule::Kind::kAtMost, n}; }

// Wraps a handler that has no error result; the command then always succeeds.
Handler NoErrorHandler(std::function<void(Command&, const Args&)> fn);

// The fixed data of a command. The texts are views of string literals: a
// program declares over a hundred commands, and copying their help texts at
// every start would be most of its start-up. A text made at run time is kept
// by its command (Command::Keep).
struct CommandSpec {
  std::string_view use{};  // name, then the argument synopsis shown in help
  std::vector<std::string_view> aliases{};
  std::string_view short_text{};
  std::string_view long_text{};
  ArgRule args{};
  Handler run{};  // none: the command only groups its children
  bool hidden = false;
};

class Command {
 public:
  explicit Command(CommandSpec spec);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string_view use;
  std::vector<std::string_view> aliases;
  std::string_view short_text;
  std::string_view long_text;
  ArgRule args;
  Handler run;
  bool hidden = false;

  // Attaches a child; the child must outlive this command.
  Command& AddCommand(Command& child);
  Command& AddCommands(std::initializer_list<Command*> children);
  // Attaches a child that this command owns; returns the child.
  Command& AddOwnedCommand(std::unique_ptr<Command> child);

  // Keeps a text made at run time as long as the command lives, for one of
  // the fields above.
  std::string_view Keep(std::string text) const;

  std::string_view Name() const;
  bool HasName(std::string_view word) const;  // name or alias
  // "tarnvik gen test"
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  // Children in name order.
  std::vector<Command*> Children() const;
  bool HasChildren() const { return !children_.empty(); }
  Command* Child(std::string_view word) const;  // by name or alias
  bool Runnable() const { return static_cast<bool>(run); }

  // Flags valid on this command only, and flags valid on it and every
  // command below it.
  FlagSet& Flags() { return local(); }
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& Flags() const { return local(); }
  const FlagSet& PersistentFlags() const { return persistent_; }
  // A flag this command accepts: its own, then the persistent ones of its
  // ancestors, nearest first. Null when there is none.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShortFlag(char shorthand) const;

  // Values of the flags this command accepts; a name it does not accept
  // reads as the type's zero value.
  std::string GetString(std::string_view name) const;
  int64_t GetInt(std::string_view name) const;
  double GetFloat(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  std::vector<std::string> GetStringSlice(std::string_view name) const;
  bool Changed(std::string_view name) const;

  // Where the command's own output goes; standard output and standard error
  // unless Execute was given other streams.
  std::ostream& Out() const;
  std::ostream& Err() const;

  std::string UsageString() const;
  std::string HelpString() const;

 private:
  friend int Execute(Command&, const Args&, std::ostream&, std::ostream&);
  void appendUsage(std::string& out) const;
  std::vector<const Flag*> localFlags() const;
  std::vector<const Flag*> inheritedFlags() const;

  // The local flags, the help flag first. It is added on first look rather
  // than with the command: a run looks at the flags of a few commands, and
  // start-up would otherwise build one for each of them.
  FlagSet& local() const;

  mutable FlagSet local_;
  mutable bool help_added_ = false;
  FlagSet persistent_;
  std::vector<Command*> children_;
  std::vector<std::unique_ptr<Command>> owned_;
  mutable std::forward_list<std::string> kept_;
  Command* parent_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

// Runs the tree once on the arguments (without the program name) and returns
// the process's exit status: 0 on success, 1 when the command or one of the
// framework's checks failed. Adds the `help` and `completion` commands to the
// root on first use.
int Execute(Command& root, const Args& args, std::ostream& out, std::ostream& err);
int Execute(Command& root, const Args& args);

// Commands whose names are spelt like the word (edit distance at most 2, or
// the word is a prefix), in name order.
std::vector<std::string> SuggestionsFor(const Command& parent, std::string_view word);

// The shell-completion script for "bash", "zsh", "fish" or "powershell".
Result<std::string> CompletionScript(const Command& root, std::string_view shell);
// The completion candidates for the words typed after the program name; the
// last word is the one being completed.
std::vector<std::string> CompletionCandidates(Command& root, const Args& words);

}  // namespace tarnvik::cli
