// Shell completion. Every script asks the program itself for the candidates
// (the hidden `__complete` command), so the scripts stay small and always
// match the command tree of the binary that is installed.

#include <algorithm>
#include <cctype>

#include "internal/base/format.hpp"
#include "internal/cli/dispatch.hpp"

namespace tarnvik::cli {
namespace {

// Passes the words from after the program name up to the cursor word. Splitting on newlines only
// makes each output line one candidate.
constexpr std::string_view kBash = R"(# bash completion for @NAME@
_@FUNC@_complete() {
    local IFS=$'\n'
    local words=("${COMP_WORDS[@]:1:COMP_CWORD}")
    COMPREPLY=($(command @NAME@ __complete "${words[@]}" 2>/dev/null))
}
complete -o default -F _@FUNC@_complete @NAME@
)";

// Drops empty lines from the answer and falls back to file completion when none remain.
constexpr std::string_view kZsh = R"(#compdef @NAME@
# zsh completion for @NAME@
_@FUNC@() {
    local -a candidates
    candidates=("${(@f)$(command @NAME@ __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
    candidates=(${candidates:#})
    if (( ${#candidates} )); then
        compadd -- "${candidates[@]}"
    else
        _files
    fi
}
if [ "$funcstack[1]" = "_@FUNC@" ]; then
    _@FUNC@ "$@"
else
    compdef _@FUNC@ @NAME@
fi
)";

// The current token is quoted, so an empty word still reaches the program as "", marking it as the
// word being completed.
constexpr std::string_view kFish = R"(# fish completion for @NAME@
function __@FUNC@_complete
    set -l words (commandline -opc)
    set -e words[1]
    set -l current (commandline -ct)
    command @NAME@ __complete $words "$current" 2>/dev/null
end
complete -c @NAME@ -a '(__@FUNC@_complete)'
)";

// Sends the line up to the cursor with --line, which completionWords splits. A space is appended
// when the word being completed is empty, so an empty last word is produced.
constexpr std::string_view kPowershell = R"(# powershell completion for @NAME@
Register-ArgumentCompleter -Native -CommandName '@NAME@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $line = $commandAst.ToString()
    $length = [Math]::Max(0, [Math]::Min($line.Length, $cursorPosition - $commandAst.Extent.StartOffset))
    $line = $line.Substring(0, $length)
    if ($wordToComplete -eq '' -and -not $line.EndsWith(' ')) { $line += ' ' }
    & '@NAME@' __complete --line $line 2>$null | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)";

// @FUNC@ must be usable in a shell function name, so each non-alphanumeric byte becomes '_', e.g.
// "my-app" gives "my_app". Both placeholders are 6 characters long, hence i += 6. The name is
// written to a separate string, so placeholder text inside it is never rescanned.
std::string fill(std::string_view tmpl, std::string_view name) {
  std::string func;
  for (char c : name) func += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.substr(i).starts_with("@NAME@")) {
      out += name;
      i += 6;
    } else if (tmpl.substr(i).starts_with("@FUNC@")) {
      out += func;
      i += 6;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

}  // namespace

// The scripts call the binary by the root's name, so they match only when it is installed under
// that name.
Result<std::string> CompletionScript(const Command& root, std::string_view shell) {
  const std::string name(root.Name());
  if (shell == "bash") return fill(kBash, name);
  if (shell == "zsh") return fill(kZsh, name);
  if (shell == "fish") return fill(kFish, name);
  if (shell == "powershell") return fill(kPowershell, name);
  return Failf("unsupported shell %q", shell);
}

// The "--line <text>" form splits the text on whitespace and drops its first word, the program
// name. A trailing space adds an empty word, e.g. "app grp " gives {"grp", ""}. Any other argument
// list is already the word list.
Args completionWords(const Args& args) {
  if (args.size() == 2 && args[0] == "--line") {
    Args words;
    const std::string& line = args[1];
    size_t i = 0;
    bool first = true;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i >= line.size()) break;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (!first) words.push_back(line.substr(start, i - start));
      first = false;  // the program's own name
    }
    if (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) words.push_back("");
    return words;
  }
  return args;
}

std::vector<std::string> CompletionCandidates(Command& root, const Args& words) {
  // Adds help and completion first, so they appear as candidates even though Execute never ran on
  // this tree.
  addDefaultCommands(root);
  const std::string current = words.empty() ? std::string() : words.back();
  Command* cmd = &root;
  bool descending = true;
  bool afterDashes = false;
  bool wantsValue = false;
  // Scans every word except the last, tracking the reached command, whether descent goes on,
  // whether -- was seen, and whether a flag waits for a value.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    // Reset on each word, so it survives only when the last scanned word is a flag still waiting
    // for its value.
    wantsValue = false;
    if (afterDashes) continue;
    if (w == "--") {
      afterDashes = true;
      descending = false;
      continue;
    }
    if (isFlagWord(w)) {
      wantsValue = flagTakesValue(*cmd, w);
      // The value is skipped only when it lies before the word being completed. For {"run",
      // "--num", ""}, i=1 and i+2 = 3 is not below 3, so the empty word is the value and nothing
      // is offered.
      if (wantsValue && i + 2 < words.size()) {
        ++i;
        wantsValue = false;
      }
      continue;
    }
    if (descending) {
      if (Command* child = cmd->Child(w)) {
        cmd = child;
        continue;
      }
      descending = false;
    }
  }
  std::vector<std::string> out;
  if (wantsValue || afterDashes) return out;
  // A lone "-" is not a flag word, since that needs two characters, so it is checked separately.
  if (isFlagWord(current) || current == "-") {
    std::vector<std::string> names;
    // Local flags come only from the reached command, persistent flags from it and every ancestor.
    // Sorting and unique drop names that repeat across levels.
    for (const Command* c = cmd; c; c = c->Parent()) {
      if (c == cmd) {
        for (const auto& f : c->Flags().All()) names.push_back("--" + std::string(f->name));
      }
      for (const auto& f : c->PersistentFlags().All()) names.push_back("--" + std::string(f->name));
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (auto& n : names) {
      if (n.starts_with(current)) out.push_back(std::move(n));
    }
    return out;
  }
  // After a word that is not a child, only positionals remain, so no command names are offered.
  if (!descending) return out;
  for (const Command* c : cmd->Children()) {
    if (!c->hidden && c->Name().starts_with(current)) out.emplace_back(c->Name());
  }
  return out;
}

}  // namespace tarnvik::cli
