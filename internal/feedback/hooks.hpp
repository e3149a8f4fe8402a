// Shell hooks that turn a corrected command line into a negative feedback
// event: Ctrl-G marks the line, the next command run is its correction, and
// the hook hands both to `tarnvik feedback submit`. Built in for zsh, bash
// and fish.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnvik::feedback {

// The hook script for "zsh", "bash" or "fish" with its placeholder filled:
// diff capture on or off. Any other shell: "unsupported shell: <shell>".
Result<std::string> HookScript(std::string_view shell, bool with_diff);

struct InstalledHook {
  std::string hook_path;       // the file written
  std::string rc_path;         // ~/.zshrc or ~/.bashrc; "" for fish
  bool rc_changed = false;     // the loading line was appended
  std::string message;         // "[OK] Installed zsh hook. ..."
  std::string source_command;  // what `--and-source` runs with "-ic"
};

// Creates ~/.tarnvik, writes the hook (fish: ~/.config/fish/conf.d) and, for
// zsh and bash, appends the loading line to the start-up file unless it is
// there already. A start-up file that exists but cannot be read is left
// alone and the install fails with the read error.
Result<InstalledHook> InstallHook(std::string_view shell, bool with_diff);

// The line that loads the hook from ~/.zshrc or ~/.bashrc.
std::string_view LoadingLine(std::string_view shell);

}  // namespace tarnvik::feedback
