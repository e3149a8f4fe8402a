/*
 * Produces the feedback hook scripts from built-in templates and installs them. A fixed table
 * pairs each supported shell with its template name, which is also the installed file's name, its
 * success message and the command that sources it. HookScript looks the shell up there and fills
 * the template's diff placeholder. InstallHook writes that script atomically, then for zsh and
 * bash appends the loading line to the start-up file if it is not already there.
 */
#include "internal/feedback/hooks.hpp"

#include <span>

#include "internal/base/embedded.hpp"
#include "internal/base/format.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::feedback {

// The built-in templates that HookScript searches by template_name.
std::span<const base::EmbeddedFile> embeddedHooks();

namespace {

struct ShellHook {
  std::string_view shell;
  std::string_view template_name;
  std::string_view message;
  std::string_view source_command;
};

constexpr ShellHook kHooks[] = {
    {"zsh", "feedback_hook.zsh", "[OK] Installed zsh hook. Restart your shell or run: source ~/.zshrc",
     "source ~/.zshrc"},
    {"bash", "feedback_hook.bash", "[OK] Installed bash hook. Restart your shell or run: source ~/.bashrc",
     "source ~/.bashrc"},
    {"fish", "tarnvik_feedback.fish", "[OK] Installed fish hook. Restart fish or open a new session",
     "source ~/.config/fish/conf.d/tarnvik_feedback.fish"},
};

// Exact, case-sensitive match, so "Zsh" or "" give nullptr.
const ShellHook* findHook(std::string_view shell) {
  for (const auto& h : kHooks)
    if (h.shell == shell) return &h;
  return nullptr;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains from is
  // never rescanned and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string_view LoadingLine(std::string_view shell) {
  if (shell == "zsh") return "source $HOME/.tarnvik/feedback_hook.zsh";
  if (shell == "bash") return ". \"$HOME/.tarnvik/feedback_hook.bash\"";
  return "";
}

Result<std::string> HookScript(std::string_view shell, bool with_diff) {
  const ShellHook* hook = findHook(shell);
  if (!hook) return Failf("unsupported shell: %s", shell);
  const base::EmbeddedFile* file = base::FindEmbedded(embeddedHooks(), hook->template_name);
  if (!file) return Failf("hook template %s is not built in", hook->template_name);
  std::string text(file->data);
  // fish gets a whole command line or nothing; the other shells get a 1 or 0 flag.
  if (shell == "fish") {
    replaceAll(text, "%FISH_DIFF%", with_diff ? "set args $args --capture-diff" : "");
  } else {
    replaceAll(text, "%WITH_DIFF%", with_diff ? "1" : "0");
  }
  return text;
}

Result<InstalledHook> InstallHook(std::string_view shell, bool with_diff) {
  // The user directory is created before the shell is checked, so an unknown shell still leaves
  // ~/.tarnvik behind. home is non-empty here, since RequireUserDir fails without HOME.
  auto user_dir = files::RequireUserDir();
  if (!user_dir) return Fail(user_dir.error());
  const std::string home = files::HomeDir();
  if (auto r = files::MkdirAll(*user_dir); !r) return Fail(r.error());
  auto script = HookScript(shell, with_diff);
  if (!script) return Fail(script.error());
  // Cannot be null: HookScript has already failed for any shell not in the table.
  const ShellHook& hook = *findHook(shell);

  InstalledHook done;
  done.message = hook.message;
  done.source_command = hook.source_command;
  if (shell == "fish") {
    const std::string conf_d = files::Join(home, ".config/fish/conf.d");
    if (auto r = files::MkdirAll(conf_d); !r) return Fail(r.error());
    done.hook_path = files::Join(conf_d, hook.template_name);
  } else {
    done.hook_path = files::Join(*user_dir, hook.template_name);
  }
  if (auto r = files::WriteFileAtomic(done.hook_path, *script); !r) return Fail(r.error());
  // No start-up file is touched for fish, and rc_path stays empty.
  if (shell == "fish") return done;

  // Only a start-up file that does not exist counts as empty: one that cannot
  // be read must not be replaced by the loading line alone.
  done.rc_path = files::Join(home, shell == "zsh" ? ".zshrc" : ".bashrc");
  std::string rc;
  if (auto data = files::ReadFile(done.rc_path); data) {
    rc = std::move(*data);
  } else if (!data.error().Is(ErrorCode::kNotFound)) {
    return Fail(data.error());
  }
  const std::string_view line = LoadingLine(shell);
  // A match anywhere in the file counts, so a second install appends nothing and reports
  // rc_changed as false.
  if (rc.find(line) == std::string::npos) {
    // Appended rather than rewritten: the same bytes, but a symlinked rc file
    // stays a link and keeps its mode.
    if (auto r = files::AppendFile(done.rc_path, "\n" + std::string(line) + "\n"); !r) return Fail(r.error());
    done.rc_changed = true;
  }
  return done;
}

}  // namespace tarnvik::feedback
