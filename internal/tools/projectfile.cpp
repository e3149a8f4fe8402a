#include "internal/tools/projectfile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"
#include "internal/files/files.hpp"
#include "internal/files/root.hpp"

namespace tarnvik::tools {
namespace {

enum class Access { kWrite, kRead, kDirectory };

// A refusal of the root handle in the words of the command that met it.
Error refusal(const Error& why, Access access, const std::string& shown) {
  const char* verb = access == Access::kRead ? "read" : "write";
  // Said without the path: its text is what cannot be shown or trusted.
  if (why.Is(files::ControlCharacter())) return why;
  std::string said;
  if (why.Is(files::OutsideRoot())) said = Sprintf("refusing to %s outside the project: %s", verb, shown);
  else if (why.Is(files::InsideGit())) said = Sprintf("refusing to %s inside .git: %s", verb, shown);
  else if (why.Is(files::InsideHooks())) said = Sprintf("refusing to write beneath git's hooks directory: %s", shown);
  else if (why.Is(files::ReadOnly())) said = Sprintf("%s is read-only", shown);
  else if (why.Is(files::NotRegular())) said = Sprintf("refusing to %s %s: not a regular file", verb, shown);
  else if (why.Is(files::NotDirectory()) && access == Access::kDirectory)
    said = Sprintf("refusing to write into %s: not a directory", shown);
  else if (why.Is(files::NotDirectory()))
    said = Sprintf("refusing to write %s: a directory on the way is not one", shown);
  // The root's own messages already name the path ("write main.go: ...").
  else if (why.message().starts_with(Sprintf("%s %s:", verb, shown))) return why;
  else return Wrap(Sprintf("%s %s", verb, shown), why);
  // The cause stays attached, so a caller can word the refusal its own way.
  return Error(std::move(said), why);
}

struct Resolved {
  std::shared_ptr<const files::Root> root;
  std::string rel;  // the path as given, below the root
};

Result<Resolved> resolve(const std::string& projectDir, std::string_view path, Access access, bool reroot) {
  const std::string shown(path);
  auto root = files::Root::Open(projectDir);
  if (!root) return Fail(root.error());
  auto rel = (*root)->Relative(path, reroot);
  if (!rel) return Fail(refusal(rel.error(), access, shown));
  return Resolved{*root, *rel};
}

// The absolute path of a file below the root, as commands print it.
std::string absolute(const files::Root& root, const std::string& rel) {
  return rel.empty() ? root.Path() : files::Join(root.Path(), rel);
}

Result<std::string> checkTarget(const std::string& projectDir, std::string_view path, Access access,
                                bool reroot = false) {
  const std::string shown(path);
  auto r = resolve(projectDir, path, access, reroot);
  if (!r) return Fail(r.error());
  if (access == Access::kDirectory) {
    auto st = r->root->Stat(r->rel);
    if (!st) {
      if (st.error().Is(ErrorCode::kNotFound)) return absolute(*r->root, r->rel);
      return Fail(refusal(st.error(), access, shown));
    }
    if (!S_ISDIR(st->st_mode)) return Fail(refusal(files::NotDirectory(), access, shown));
    if (auto inGit = r->root->WriteTarget(r->rel + "/.probe"); !inGit && inGit.error().Is(files::InsideGit()))
      return Fail(refusal(inGit.error(), access, shown));
    return absolute(*r->root, r->rel);
  }
  auto target = r->root->WriteTarget(r->rel);
  if (!target) {
    // A directory on the way that is not there yet is made by the write.
    if (target.error().Is(ErrorCode::kNotFound)) return absolute(*r->root, r->rel);
    return Fail(refusal(target.error(), access, shown));
  }
  return absolute(*r->root, *target);
}

}  // namespace

Result<std::string> projectTarget(const std::string& projectDir, std::string_view path) {
  return checkTarget(projectDir, path, Access::kWrite);
}

Result<std::string> projectDirectory(const std::string& projectDir, std::string_view path) {
  return checkTarget(projectDir, path, Access::kDirectory);
}

Result<std::string> readProjectFile(const std::string& projectDir, std::string_view path, bool reroot) {
  auto r = resolve(projectDir, path, Access::kRead, reroot);
  if (!r) return Fail(r.error());
  auto text = r->root->Read(r->rel);
  if (!text) {
    if (text.error().Is(ErrorCode::kNotFound)) return Fail(text.error());
    if (text.error().Is(files::OutsideRoot()) || text.error().Is(files::NotRegular()) ||
        text.error().Is(files::InsideGit()))
      return Fail(refusal(text.error(), Access::kRead, std::string(path)));
    return Fail(text.error());
  }
  return text;
}

namespace {

Error linkedRefusal(const files::Root& root, const std::string& rel, Access access, const std::string& shown) {
  auto linked = root.ThroughLink(rel);
  if (!linked) return refusal(linked.error(), access, shown);
  if (*linked)
    return Errorf("refusing to %s %s: it is reached through a symbolic link",
                  access == Access::kRead ? "read" : "write", shown);
  return Error();
}

}  // namespace

Result<std::string> readProjectFileNoLinks(const std::string& projectDir, std::string_view path) {
  // A link out of the project is refused as any read refuses it, in the
  // same words; one that stays inside is refused after.
  auto text = readProjectFile(projectDir, path);
  if (!text) return Fail(text.error());
  auto r = resolve(projectDir, path, Access::kRead, false);
  if (!r) return Fail(r.error());
  if (Error e = linkedRefusal(*r->root, r->rel, Access::kRead, std::string(path))) return Fail(e);
  return text;
}

bool isProjectFile(const std::string& projectDir, std::string_view path) {
  auto r = resolve(projectDir, path, Access::kRead, false);
  if (!r) return false;
  auto st = r->root->Stat(r->rel);
  return st && S_ISREG(st->st_mode);
}

namespace {

// The line end the writer adds to a text that lacks a final one: the
// text's own, else the file's it replaces, so a CRLF file stays CRLF.
std::string_view lineEnd(std::string_view text, std::string_view before) {
  for (std::string_view t : {text, before}) {
    const size_t lf = t.rfind('\n');
    if (lf != std::string_view::npos) return lf > 0 && t[lf - 1] == '\r' ? "\r\n" : "\n";
  }
  return "\n";
}

// Backups past this many are a loop gone wrong, not a user's history.
constexpr int kMaxBackups = 1000;

// The suffix of the first backup name not taken: suffix itself, else
// suffix + ".1", ".2", ... A name the root refuses (a link out of the
// project, a directory) refuses the write as the first one would, so a
// backup never lands where the file itself could not.
Result<std::string> freeBackupSuffix(const files::Root& root, const std::string& rel, const std::string& shown,
                                     const std::string& suffix) {
  for (int n = 0; n <= kMaxBackups; ++n) {
    const std::string candidate = n == 0 ? suffix : Sprintf("%s.%d", suffix, n);
    auto target = root.WriteTarget(rel + candidate);
    if (!target && !target.error().Is(ErrorCode::kNotFound))
      return Fail(refusal(target.error(), Access::kWrite, shown + candidate));
    auto st = root.Stat(rel + candidate);
    if (!st && st.error().Is(ErrorCode::kNotFound)) return candidate;
    if (!st) return Fail(refusal(st.error(), Access::kWrite, shown + candidate));
  }
  return Failf("refusing to write %s: its backups %s to %s.%d are all taken", shown, shown + suffix, shown + suffix,
               kMaxBackups);
}

// What a file's name decides of the checks beyond its kind: a Go test file
// is checked as one (its package may be <pkg>_test), and the module files
// the go command reads by name. Two names that differ here are different
// files to every check.
std::string nameRuleOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string name = base::ToLower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.ends_with("_test.go")) return "go test";
  if (name == "go.mod" || name == "go.sum" || name == "go.work" || name == "go.work.sum") return name;
  return "";
}

Result<Written> landProjectFile(const std::string& projectDir, std::string_view path, std::string_view text,
                                const FileKind given, const WriteOptions& options, bool write, std::string* checked) {
  FileKind kind = given;
  const std::string shown(path);
  // A name that ends in a slash names a directory, whatever the file
  // system below would make of it.
  if (path.ends_with('/') || path.ends_with("/.") || path == ".")
    return Failf("refusing to write %s: the path names a directory", shown);
  auto r = resolve(projectDir, path, Access::kWrite, options.reroot);
  if (!r) return Fail(r.error());
  const files::Root& root = *r->root;
  // Checked before the answer: a bad target is named as such, not as a
  // bad answer.
  auto target = root.WriteTarget(r->rel);
  if (!target && !target.error().Is(ErrorCode::kNotFound)) return Fail(refusal(target.error(), Access::kWrite, shown));
  if (options.noLinks)
    if (Error e = linkedRefusal(root, r->rel, Access::kWrite, shown)) return Fail(e);
  // A link in the project leads the write to another file: the text is
  // judged by the file it reaches, so one checked as notes.md never lands
  // in main.go as prose. A target whose name has rules of its own other
  // than the name written (a test file, go.mod) is refused.
  const bool linked = target && *target != r->rel;
  const std::string anotherKind =
      linked ? Sprintf("refusing to write %s: it is a link to %s, a file of another kind", shown, *target) : "";
  if (linked && nameRuleOf(*target) != nameRuleOf(r->rel)) return Fail(anotherKind, ErrorCode::kInvalid);
  // The checks of the file reached, where its name asks for any: notes.md
  // leading to main.go is checked as Go.
  if (linked && kindOfPath(*target) != FileKind::kText) kind = kindOfPath(*target);
  std::string backupSuffix;
  if (!options.backupSuffix.empty()) {
    auto free = freeBackupSuffix(root, r->rel, shown, options.backupSuffix);
    if (!free) return Fail(free.error());
    backupSuffix = std::move(*free);
    if (options.noLinks)
      if (Error e = linkedRefusal(root, r->rel + backupSuffix, Access::kWrite, shown + backupSuffix)) return Fail(e);
  }
  Written written{absolute(root, target ? *target : r->rel), false, target ? *target : r->rel, {}};
  auto existing = root.Stat(r->rel);
  std::optional<std::string> previous;
  if (existing) {
    auto read = root.Read(r->rel);
    if (read) previous = std::move(*read);
    // A file that cannot be read is never replaced on a guess about it.
    else if (!options.backupSuffix.empty() || options.keepDeclarations || options.keepContent || options.keepHeadings ||
             !options.onlyKey.empty())
      return Fail(refusal(read.error(), Access::kRead, shown));
  }
  std::string content(text);
  if (!options.exact && !content.ends_with('\n')) content += lineEnd(text, previous ? *previous : "");
  // The check reads exactly the bytes that the write puts down.
  if (!options.exact || kind != FileKind::kText) {
    if (auto ok = checkAnswerFor(written.real, content, kind); !ok) {
      if (kind != given) return Failf("%s: %w", anotherKind, ok.error());
      return Fail(ok.error());
    }
  }
  if (options.keepContent && previous && !base::TrimUnicodeSpace(*previous).empty() &&
      base::TrimUnicodeSpace(content).empty())
    return Failf("refusing to write an empty %s over its %d bytes", shown, static_cast<int>(previous->size()));
  if (kind == FileKind::kJSON) {
    if (auto plain = checkJSONComments(shown, previous ? &*previous : nullptr, content); !plain)
      return Fail(plain.error());
  }
  if (options.keepHeadings && previous) {
    if (auto outline = checkKeepsHeadings(shown, *previous, content); !outline) return Fail(outline.error());
  }
  if (!options.onlyKey.empty() && previous) {
    if (auto only = checkChangesOnlyKey(shown, kind, *previous, content, options.onlyKey, options.keyValue); !only)
      return Fail(only.error());
  }
  if (options.keepDeclarations && previous && kind == FileKind::kGo) {
    if (auto kept = checkKeepsDeclarations(shown, *previous, content, options.mayChange, options.mayChangeUsersOf,
                                           options.mayChangeUsersOfImport);
        !kept)
      return Fail(kept.error());
  }
  if (kind == FileKind::kGo && !options.keepCommonOf.empty()) {
    if (auto kept = checkKeepsCommonDeclarations(shown, options.keepCommonOf, content); !kept)
      return Fail(kept.error());
  }
  // Model text joins its package without redeclaring what the package has.
  if (kind == FileKind::kGo) {
    if (auto fits = checkAddsNoPackageName(written.real, previous ? *previous : "", content); !fits)
      return Fail(fits.error());
  }
  if (checked) *checked = content;
  if (!write) return written;

  const std::string backupPath = r->rel + backupSuffix;
  if (previous && !backupSuffix.empty() && !previous->empty()) {
    const std::string backupShown = shown + backupSuffix;
    if (auto kept = root.Write(backupPath, *previous, existing->st_mode & 0777); !kept)
      return Failf("failed to keep the existing file as %s: %w", backupShown,
                   refusal(kept.error(), Access::kWrite, backupShown));
    written.backedUp = true;
    written.backup = backupShown;
  }
  // The target is whole as it was when its write fails, so a copy made for
  // it would only be one more file to clear away.
  auto dropBackup = [&] {
    if (written.backedUp) (void)root.Remove(backupPath);
  };
  const size_t slash = r->rel.rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (auto made = root.MkdirAll(r->rel.substr(0, slash)); !made) {
      dropBackup();
      return Fail(refusal(made.error(), Access::kWrite, shown));
    }
  if (auto done = root.Write(r->rel, content, options.mode); !done) {
    dropBackup();
    return Fail(refusal(done.error(), Access::kWrite, shown));
  }
  return written;
}

}  // namespace

Result<Written> writeProjectFile(const std::string& projectDir, std::string_view path, std::string_view text,
                                 FileKind kind, const WriteOptions& options) {
  return landProjectFile(projectDir, path, text, kind, options, true, nullptr);
}

Result<std::string> checkProjectFile(const std::string& projectDir, std::string_view path, std::string_view text,
                                     FileKind kind, const WriteOptions& options) {
  std::string content;
  auto checked = landProjectFile(projectDir, path, text, kind, options, false, &content);
  if (!checked) return Fail(checked.error());
  return content;
}

}  // namespace tarnvik::tools
