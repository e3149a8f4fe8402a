// The `skills` group: the library of coding guides under ~/.tarnvik/skills.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <span>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/embedded.hpp"
#include "internal/base/terminal.hpp"
#include "internal/files/files.hpp"
#include "internal/files/walk.hpp"
#include "internal/httpclient/httpclient.hpp"

namespace tarnvik::cmd {

// Implements the `skills` subcommands, which list, install, show and remove Markdown coding guides
// kept as <name>.md files in a skills directory, with a built-in set supplied by
// embeddedSkillGuides. A built-in guide is found by its name plus one of three suffixes (".md",
// "-patterns.md", "-idioms.md"). install writes the text to <name>.md under the skills directory,
// fetching it over HTTP when the argument is an http or https address. show prefers the installed
// file and falls back to the built-in text. list marks a built-in name as installed when a file of
// it exists under any of the suffixes.
std::span<const base::EmbeddedFile> embeddedSkillGuides();

namespace {

// A server that never answers must not hold the command for ever.
constexpr std::chrono::seconds kFetchTimeout(60);

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size check comes first, so substr never gets an offset past the end.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string skillsDir() { return files::UserPathOrLocal("skills"); }

std::string guideFile(const std::string& dir, const std::string& name) { return files::Join(dir, name + ".md"); }

std::vector<std::string> listEmbeddedSkills() {
  std::vector<std::string> names;
  for (const base::EmbeddedFile& f : embeddedSkillGuides()) {
    if (f.name == "README.md" || !endsWith(f.name, ".md")) continue;
    names.emplace_back(f.name.substr(0, f.name.size() - 3));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Tries the suffixes in order and returns the first match, so for "go" a "go.md" wins over
// "go-patterns.md". The README check keeps the name "README" from resolving to the library's
// README.md. The result is kNotFound when no suffix matches.
Result<std::string> getEmbeddedSkill(const std::string& name) {
  for (const char* suffix : {".md", "-patterns.md", "-idioms.md"}) {
    const std::string file = name + suffix;
    if (file == "README.md") continue;
    if (const base::EmbeddedFile* f = base::FindEmbedded(embeddedSkillGuides(), file)) return std::string(f->data);
  }
  return Fail("not found", ErrorCode::kNotFound);
}

// Uses the same three suffixes as getEmbeddedSkill, and only checks that a file exists, not what
// it holds.
bool isSkillInstalled(const std::string& dir, const std::string& name) {
  for (const char* suffix : {".md", "-patterns.md", "-idioms.md"})
    if (files::Exists(files::Join(dir, name + suffix))) return true;
  return false;
}

// Walks only the top level of dir, following links to files, and strips ".md" from each Markdown
// name. Names come in walk order, unsorted. Walk's result is discarded, so a directory that cannot
// be walked gives only the names collected so far, which may be none.
std::vector<std::string> listUserSkills(const std::string& dir) {
  std::vector<std::string> names;
  files::WalkVisitor visit;
  visit.file = [&](const files::WalkEntry& e) {
    if (e.name.ends_with(".md")) names.emplace_back(e.name.substr(0, e.name.size() - 3));
    return true;
  };
  (void)files::Walk(dir, visit, {.links = files::Links::kFiles, .maxDepth = 1});
  return names;
}

struct fetchedSkill {
  std::string text, name;
};

// The skill's name in an address: its last path element without ".md".
std::string skillNameOf(const std::string& address) {
  std::string name = address.substr(address.rfind('/') + 1);
  if (endsWith(name, ".md")) name.resize(name.size() - 3);
  return name;
}

Result<fetchedSkill> fetchSkillFromURL(const std::string& address) {
  // An address that ends in "/" (a directory listing) or ".md" alone names
  // no skill: it would be saved as ".md", a name no listing shows.
  const std::string named = skillNameOf(address);
  if (named.empty() || named == "." || named == "..")
    return Failf("no skill name in %s (the address must end in <name>.md)", address);
  httpclient::Request req;
  req.url = address;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFetchTimeout);
  auto resp = httpclient::Do(Context::Background(), req);
  if (!resp) return std::unexpected(resp.error());
  // Only status 200 is accepted; any other code, including other 2xx codes, becomes an "HTTP
  // <code>" error.
  if (resp->status != 200) return Failf("HTTP %d", resp->status);
  return fetchedSkill{std::move(resp->body), named};
}

Result<void> runSkillsList(cli::Command& cmd, const cli::Args&) {
  std::ostream& out = cmd.Out();
  const std::string dir = skillsDir();
  const std::vector<std::string> builtIn = listEmbeddedSkills();
  out << "📚 Available Skills\n\n";
  if (!builtIn.empty()) {
    out << "Built-in:\n";
    // A tick marks a built-in name that has an installed file under any of its suffixes.
    for (const std::string& name : builtIn) out << Sprintf("  %s%s\n", isSkillInstalled(dir, name) ? "✓ " : "  ", name);
  }
  const std::vector<std::string> installed = listUserSkills(dir);
  if (!installed.empty()) {
    out << "\nUser-installed:\n";
    for (const std::string& name : installed)
      if (!std::binary_search(builtIn.begin(), builtIn.end(), name)) out << Sprintf("  ✓ %s\n", name);
  }
  out << "\nUse 'tarnvik skills install <name>' to install a skill\n"
      << "Use 'tarnvik skills show <name>' to view a skill\n";
  return Ok();
}

Result<void> runSkillsInstall(cli::Command& cmd, const cli::Args& args) {
  const std::string dir = skillsDir();
  // The directory is created before the argument is looked at, so it stays in place even when the
  // install then fails.
  if (auto made = files::MkdirAll(dir); !made) return Failf("failed to create skills directory: %w", made.error());
  const std::string& arg = args[0];
  std::string name, text;
  if (arg.starts_with("http://") || arg.starts_with("https://")) {
    auto fetched = fetchSkillFromURL(arg);
    if (!fetched) return Failf("failed to fetch skill: %w", fetched.error());
    name = std::move(fetched->name);
    text = std::move(fetched->text);
  } else {
    auto found = getEmbeddedSkill(arg);
    if (!found) return Failf("skill '%s' not found in built-in library", arg);
    name = arg;
    text = std::move(*found);
  }
  // The file is named after the argument, or after the address's last path element for a URL. So
  // installing "go", whose text came from go-patterns.md, writes go.md.
  const std::string path = guideFile(dir, name);
  if (auto written = files::WriteFileAtomic(path, text); !written)
    return Failf("failed to write skill: %w", written.error());
  cmd.Out() << Sprintf("✅ Installed skill '%s' to %s\n", name, path);
  return Ok();
}

Result<void> runSkillsInstallAll(cli::Command& cmd, const cli::Args&) {
  const std::string dir = skillsDir();
  if (auto made = files::MkdirAll(dir); !made) return Failf("failed to create skills directory: %w", made.error());
  const std::vector<std::string> names = listEmbeddedSkills();
  std::ostream& out = cmd.Out();
  // A failure on one guide is reported and the loop goes on with the next.
  for (const std::string& name : names) {
    auto text = getEmbeddedSkill(name);
    if (!text) {
      out << Sprintf("⚠️  Skipping %s: %v\n", name, text.error());
      continue;
    }
    if (auto written = files::WriteFileAtomic(guideFile(dir, name), *text); !written) {
      out << Sprintf("⚠️  Failed to install %s: %v\n", name, written.error());
      continue;
    }
    out << Sprintf("✅ Installed %s\n", name);
  }
  // The count covers every built-in name, including any that were skipped or failed to write.
  out << Sprintf("\nInstalled %d skills to %s\n", names.size(), dir);
  return Ok();
}

Result<void> runSkillsShow(cli::Command& cmd, const cli::Args& args) {
  const std::string& name = args[0];
  // The installed file is read first, so a user's edited copy is what gets shown; its text goes
  // through Printable, while the built-in text below does not.
  auto text = files::ReadFile(guideFile(skillsDir(), name));
  if (text) {
    cmd.Out() << base::Printable(*text) << "\n";
    return Ok();
  }
  // An installed guide too large to show, or a FIFO in its place, is there:
  // the built-in one of the name is not what the user has.
  if (text.error().Is(ErrorCode::kInvalid)) return Failf("failed to read skill: %w", text.error());
  // Any other read error, such as a missing file, falls back to the built-in guide of that name.
  auto builtIn = getEmbeddedSkill(name);
  if (!builtIn) return Failf("skill '%s' not found", name);
  cmd.Out() << "(Built-in, not installed)\n\n" << *builtIn << "\n";
  return Ok();
}

Result<void> runSkillsRemove(cli::Command& cmd, const cli::Args& args) {
  const std::string& name = args[0];
  const std::string path = guideFile(skillsDir(), name);
  if (files::MissingNoFollow(path)) return Failf("skill '%s' is not installed", name);
  // The reason for a failed remove comes from errno, read right after the call.
  if (std::remove(path.c_str()) != 0) return Failf("failed to remove skill: %w", ErrnoError("remove " + path, errno));
  cmd.Out() << Sprintf("✅ Removed skill '%s'\n", name);
  return Ok();
}

cli::Command skillsCmd({
    .use = "skills",
    .short_text = "Manage coding skills/guidelines",
    .long_text = "List, install, and view language-specific coding skills that guide the AI agent.",
});
cli::Command skillsListCmd({
    .use = "list",
    .short_text = "List available and installed skills",
    .run = runSkillsList,
});
cli::Command skillsInstallCmd({
    .use = "install <name|url>",
    .short_text = "Install a skill from built-in library or URL",
    .args = cli::ExactArgs(1),
    .run = runSkillsInstall,
});
cli::Command skillsInstallAllCmd({
    .use = "install-all",
    .short_text = "Install all built-in skills",
    .run = runSkillsInstallAll,
});
cli::Command skillsShowCmd({
    .use = "show <name>",
    .short_text = "Display the contents of a skill",
    .args = cli::ExactArgs(1),
    .run = runSkillsShow,
});
cli::Command skillsRemoveCmd({
    .use = "remove <name>",
    .aliases = {"uninstall", "rm"},
    .short_text = "Remove an installed skill",
    .args = cli::ExactArgs(1),
    .run = runSkillsRemove,
});

}  // namespace

void wireSkills(cli::Command& root) {
  root.AddCommand(skillsCmd);
  skillsCmd.AddCommands({&skillsListCmd, &skillsInstallCmd, &skillsInstallAllCmd, &skillsShowCmd, &skillsRemoveCmd});
}

}  // namespace tarnvik::cmd
