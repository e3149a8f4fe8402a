/*
 * Turns a command line into a command and its flag values. findCommand walks the words down the
 * tree, flagTakesValue decides whether a flag word consumes the next word, and parseFlags sets the
 * chosen command's flags and returns the positionals. findCommand's rest is the input parseFlags
 * expects: flag words with their values in order, and any -- with everything after it.
 * SuggestionsFor matches misspelt names by edit distance or prefix, and addDefaultCommands
 * attaches help and completion to a root once.
 */
#include "internal/cli/dispatch.hpp"

#include <algorithm>
#include <cctype>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace tarnvik::cli {
// A lone "-" is a plain word.
bool isFlagWord(std::string_view w) { return w.size() > 1 && w[0] == '-'; }

// Judged by the flags the command accepts. Unknown flags take no value, so
// the search for the command goes on and the error names the deepest command.
bool flagTakesValue(const Command& cmd, std::string_view word) {
  // A --name=value word carries its own value; unknown and bool flags take none.
  if (word.starts_with("--")) {
    std::string_view name = word.substr(2);
    if (name.find('=') != std::string_view::npos) return false;
    const Flag* f = cmd.LookupFlag(name);
    return f && f->type != FlagType::kBool;
  }
  // Bools bundle; the first non-bool in a bundle takes the rest of the word, so it needs the next
  // word only when it comes last. "-vn" gives true, "-nv" and "-r=1.25" give false.
  for (size_t i = 1; i < word.size(); ++i) {
    const Flag* f = cmd.LookupShortFlag(word[i]);
    if (!f) return false;
    if (f->type != FlagType::kBool) return i + 1 == word.size();
  }
  return false;
}

namespace {

// Single-row edit distance: diag holds the previous row's value at j-1 before it is overwritten.
// "rnu" against "run" gives 2.
size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The next search starts after the inserted text, so a replacement containing the pattern is not
  // replaced again.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string shortFlagText(char c) { return std::string("'") + c + "'"; }

}  // namespace

// Descends while words name children. The first other word is recorded as unmatched and stops
// descent; it and all later words, flags included, go to rest.
Found findCommand(Command& root, const Args& args) {
  Found found{&root, {}, std::nullopt};
  bool descending = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") {
      // The -- itself is kept, so parseFlags still treats the words after it as positional.
      found.rest.insert(found.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (isFlagWord(w)) {
      found.rest.push_back(w);
      // The value word is taken unchecked, so in "--model -x" the -x becomes the value. Flags are
      // judged by the command reached so far.
      if (flagTakesValue(*found.cmd, w) && i + 1 < args.size()) found.rest.push_back(args[++i]);
      continue;
    }
    if (descending) {
      if (Command* child = found.cmd->Child(w)) {
        found.cmd = child;
        continue;
      }
      descending = false;
      found.unmatched = w;
    }
    found.rest.push_back(w);
  }
  return found;
}

Result<Args> parseFlags(Command& cmd, const Args& words) {
  Args positional;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      // Skips the -- itself and keeps everything after it verbatim.
      positional.insert(positional.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (!isFlagWord(w)) {
      positional.push_back(w);
      continue;
    }
    if (w.starts_with("--")) {
      const std::string body = w.substr(2);
      const size_t eq = body.find('=');
      const std::string name = body.substr(0, eq);
      Flag* f = cmd.LookupFlag(name);
      // Only the part before any '=' is the name.
      if (!f) return Failf("unknown flag: --%s", name);
      if (eq != std::string::npos) {
        // "--name=" passes an empty value to Set.
        if (auto r = f->Set(std::string_view(body).substr(eq + 1)); !r) return Fail(r.error());
      } else if (f->type == FlagType::kBool) {
        // A bool without '=' is set to true; a following "false" stays positional.
        if (auto r = f->Set("true"); !r) return Fail(r.error());
      } else if (i + 1 < words.size()) {
        if (auto r = f->Set(words[++i]); !r) return Fail(r.error());
      } else {
        return Failf("flag needs an argument: --%s", name);
      }
      continue;
    }
    // A short word is a bundle: each character is looked up in turn.
    const std::string_view shorts = std::string_view(w).substr(1);
    for (size_t j = 0; j < shorts.size(); ++j) {
      const char c = shorts[j];
      Flag* f = cmd.LookupShortFlag(c);
      if (!f) return Failf("unknown shorthand flag: %s in -%s", shortFlagText(c), shorts);
      // "-r=1.25": the value is everything after '=', which ends the bundle.
      if (j + 1 < shorts.size() && shorts[j + 1] == '=') {
        if (auto r = f->Set(shorts.substr(j + 2)); !r) return Fail(r.error());
        break;
      }
      if (f->type == FlagType::kBool) {
        if (auto r = f->Set("true"); !r) return Fail(r.error());
        continue;
      }
      // "-Nbob": the rest of the word is the value; the break below ends the bundle because the
      // value used it up.
      if (j + 1 < shorts.size()) {
        if (auto r = f->Set(shorts.substr(j + 1)); !r) return Fail(r.error());
      } else if (i + 1 < words.size()) {
        if (auto r = f->Set(words[++i]); !r) return Fail(r.error());
      } else {
        return Failf("flag needs an argument: %s in -%s", shortFlagText(c), shorts);
      }
      break;
    }
  }
  return positional;
}

std::vector<std::string> SuggestionsFor(const Command& parent, std::string_view word) {
  // Compares in lower case but returns the names as declared, in Children's name order; hidden
  // commands are never suggested.
  const std::string typed = base::ToLower(word);
  std::vector<std::string> out;
  for (const Command* c : parent.Children()) {
    if (c->hidden) continue;
    const std::string name = base::ToLower(c->Name());
    if (levenshtein(typed, name) <= 2 || name.starts_with(typed)) out.emplace_back(c->Name());
  }
  return out;
}

void addDefaultCommands(Command& root) {
  // Runs once per root, since the presence of help marks it as done. A root without children gets
  // nothing, and an existing help child blocks both defaults.
  if (root.Child("help") || !root.HasChildren()) return;

  const std::string name(root.Name());
  Command& help = root.AddOwnedCommand(std::make_unique<Command>(CommandSpec{
      .use = "help [command]",
      .short_text = "Help about any command",
  }));
  // Keep holds the built string as long as the command lives, so the long_text view stays valid.
  help.long_text =
      help.Keep(Sprintf("Help provides help for any command in the application.\n"
                        "Simply type %s help [path to command] for full details.",
                        name));
  // Finds the topic with findCommand from the root. Only a word unmatched right under the root is
  // an error; "help grp nosuch" shows grp's help.
  help.run = [](Command& self, const Args& args) -> Result<void> {
    Command& top = self.Root();
    Found found = findCommand(top, args);
    if (found.cmd == &top && found.unmatched) {
      return Failf("unknown help topic %q", *found.unmatched);
    }
    self.Out() << found.cmd->HelpString();
    return Ok();
  };

  Command& completion = root.AddOwnedCommand(std::make_unique<Command>(CommandSpec{
      .use = "completion",
      .short_text = "Generate the autocompletion script for the specified shell",
  }));
  completion.long_text =
      completion.Keep(Sprintf("Generate the autocompletion script for %s for the specified shell.\n"
                              "See each sub-command's help for details on how to use the generated "
                              "script.",
                              name));
  struct ShellHelp {
    const char* shell;
    const char* how;
  };
  for (const ShellHelp& s : {
           ShellHelp{"bash",
                     "To load completions in your current shell session:\n\n"
                     "\tsource <(%s completion bash)\n\n"
                     "To load completions for every new session, add that line to "
                     "~/.bashrc."},
           ShellHelp{"fish",
                     "To load completions in your current shell session:\n\n"
                     "\t%s completion fish | source\n\n"
                     "To load completions for every new session, write the output to "
                     "~/.config/fish/completions/%s.fish."},
           ShellHelp{"powershell",
                     "To load completions in your current shell session:\n\n"
                     "\t%s completion powershell | Out-String | Invoke-Expression\n\n"
                     "To load completions for every new session, add that line to "
                     "your PowerShell profile."},
           ShellHelp{"zsh",
                     "To load completions in your current shell session:\n\n"
                     "\tsource <(%s completion zsh)\n\n"
                     "To load completions for every new session, write the output to a "
                     "file named _%s in a directory of your $fpath."},
       }) {
    Command& sub = completion.AddOwnedCommand(std::make_unique<Command>(CommandSpec{
        .use = s.shell,
        .args = ExactArgs(0),
    }));
    sub.short_text = sub.Keep(Sprintf("Generate the autocompletion script for %s", s.shell));
    // Some texts contain %s twice (fish, zsh), so every occurrence is replaced with the name
    // instead of being formatted with one argument.
    sub.long_text = sub.Keep(Sprintf("Generate the autocompletion script for the %s shell.\n\n", s.shell) +
                             replaceAll(s.how, "%s", name));
    // The shell name is copied into the lambda because the handler outlives the loop's ShellHelp
    // records.
    sub.run = [shell = std::string(s.shell)](Command& self, const Args&) -> Result<void> {
      auto script = CompletionScript(self.Root(), shell);
      if (!script) return Fail(script.error());
      self.Out() << *script;
      return Ok();
    };
  }
}

}  // namespace tarnvik::cli
