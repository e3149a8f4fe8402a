// Internals of the framework shared by dispatch, help and completion.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/cli/command.hpp"

namespace tarnvik::cli {

// The hidden command the completion scripts call back.
inline constexpr std::string_view kCompleteCommand = "__complete";

struct Found {
  Command* cmd = nullptr;
  Args rest;                             // the words left for flag parsing
  std::optional<std::string> unmatched;  // the first word that named no child
};

// Descends from the root along the words that name children; flags may stand
// anywhere, and the words after "--" never name commands.
Found findCommand(Command& root, const Args& args);

// Whether a word is a flag: a dash and at least one more character.
bool isFlagWord(std::string_view w);

// Whether a flag word consumes the next word as its value.
bool flagTakesValue(const Command& cmd, std::string_view word);

// Parses the words' flags into the command's flags and those it inherits;
// returns the positional arguments.
Result<Args> parseFlags(Command& cmd, const Args& words);

// Adds `help` and `completion` to the root, once.
void addDefaultCommands(Command& root);

// The words of a `__complete` call: either the words as given, or
// "--line <text>" with the text up to the cursor split at blanks.
Args completionWords(const Args& args);

}  // namespace tarnvik::cli
