// A project directory held open as a descriptor, and every read and write
// below it resolved beneath that descriptor by the kernel: no link, no
// directory swapped in while a command runs can lead a lookup out of the
// project, and nothing is made, replaced or removed in a repository's .git
// or in any other directory git keeps the repository in.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::files {

// Project files read whole (for a prompt, a patch, a copy) are capped at this.
inline constexpr size_t kProjectFileLimit = size_t{8} << 20;

// What a refused path is, as a cause the callers word in their own messages.
const Error& OutsideRoot();   // "outside the project"
const Error& InsideGit();     // "inside .git"
const Error& NotRegular();    // "not a regular file"
const Error& NotDirectory();  // "not a directory"
const Error& ReadOnly();      // "read-only"
const Error& InsideHooks();   // "beneath git's hooks directory"
// ControlCharacter (files.hpp): a path with a control character.

class Root {
 public:
  // The root for a directory (the working directory when empty). A
  // directory is opened once per process: later calls for the same path
  // share the descriptor, so the root stays the directory the run began in
  // even if the path is moved or replaced meanwhile. The repository's own
  // directories are found here once (see GitDirs) by reading the .git
  // entries on the way up and the commondir file, without starting git.
  static Result<std::shared_ptr<const Root>> Open(const std::string& dir);

  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // The absolute path the root was opened by, and the same with its links
  // followed.
  const std::string& Path() const { return path_; }
  const std::string& Real() const { return real_; }

  // The directories git keeps this work tree's repository in, as device and
  // inode: the git directory and the common directory that the nearest .git
  // entry from the root upward leads to (a directory, or a file saying
  // "gitdir: ..." as a linked worktree, a submodule or a separate git
  // directory has), and those named by GIT_DIR and GIT_COMMON_DIR. Nothing
  // is written beneath any of them, however the path is spelled; a root
  // that lies inside one (or inside a .git) takes no write at all.
  const std::vector<std::pair<dev_t, ino_t>>& GitDirs() const { return git_dirs_; }

  // Whether a directory (by its status) is one git keeps a repository in:
  // one of GitDirs(), or one found in the tree below the root, once per
  // root on first need: a directory that a .git file beneath the root
  // points to (a nested repository's separate git directory) with its
  // common directory, and any directory git would take as a repository
  // itself (HEAD, objects/ and refs/, as a bare repository kept in the
  // project). Nothing is read, listed or written beneath any of them, nor
  // beneath a directory named .git.
  bool IsGitDir(const struct stat& st) const;

  // The same directories found in the tree, as paths below the root (a
  // search by path leaves out what lies beneath them).
  std::vector<std::string> GitDirsBelow() const;

  // InsideGit when rel (links beneath the root followed) lies in a .git or
  // in a directory IsGitDir names; no error otherwise, also when rel does
  // not exist. For a walk of the project, which passes such directories by.
  Error GitRefusal(std::string_view rel) const;

  // The cleaned path below the root that a given path names ("" for the
  // root itself). A relative path must not climb out by "..". An absolute
  // path must lie in the root as spelled by Path() or Real(), or once the
  // links of its existing directories are followed (a project entered
  // through a link); any other absolute path is refused, or with reroot
  // counts from the root ("/etc/x" is "etc/x"). Refusals are OutsideRoot,
  // and ControlCharacter for a path holding a NUL.
  Result<std::string> Relative(std::string_view given, bool reroot = false) const;

  // Reads a regular file below the root whole, up to limit bytes. Links are
  // followed only while they stay beneath the root (OutsideRoot otherwise);
  // a FIFO, device or directory is NotRegular, unopened for reading; a
  // missing file has code kNotFound; a file in a git directory (a remote's
  // address with its token, say) is InsideGit.
  Result<std::string> Read(std::string_view rel, size_t limit = kProjectFileLimit) const;

  // The entries of the directory rel, sorted by name, without "." and "..";
  // a directory in a git directory is InsideGit, a missing one kNotFound.
  struct Entry {
    std::string name;
    bool dir = false;  // the entry itself is a directory (a link is not)
  };
  Result<std::vector<Entry>> List(std::string_view rel) const;

  // The kind of entry at rel, links beneath the root followed; code
  // kNotFound when there is none.
  Result<struct stat> Stat(std::string_view rel) const;

  // The path below the root that a write of rel replaces: rel itself, or for
  // a link the file it leads to (the link stays). Refusals: OutsideRoot,
  // InsideGit for a target with a .git component as spelled or as reached
  // through links, NotRegular for an existing entry that is not a regular
  // file, ReadOnly for one without write permission.
  Result<std::string> WriteTarget(std::string_view rel) const;

  // Writes data as the whole file at rel, checked as WriteTarget says: the
  // text goes to a temporary file created in the target's directory (as
  // opened beneath the root) and is renamed over the target within that
  // directory, so no later lookup by path takes part. The temporary file is
  // removed on every failure, also when an interrupt ends the process; while
  // it is filled it has no name at all where the file system allows
  // (O_TMPFILE), so a killed run leaves nothing, and it is named only for the
  // rename, by a name of the program's own (".<name>.tarnvik-XXXXXX"). No
  // other file in the directory is touched, whatever its name or age. A new
  // file gets the mode, an existing one keeps its own (a private mode is
  // applied on every write, as WriteFileAtomic does). Missing directories on
  // the way are not made (MkdirAll).
  // Nothing is written beneath the directory core.hooksPath of the
  // project's repository names (InsideHooks), read once per root: git runs
  // what lies there as it runs .git/hooks.
  Result<void> Write(std::string_view rel, std::string_view data, mode_t mode = kFileMode) const;

  // Writes data whole as a new file in the directory dir (which must
  // exist) under the first of the names nothing holds, each taken by an
  // exclusive create (WriteNew of files.hpp): nothing there is replaced, a
  // dangling link neither. Each name is checked as a write's target in dir
  // (no .git, no control character, not beneath the hooks directory). The
  // result is the path written below the root; all names taken is kExists.
  Result<std::string> WriteNew(std::string_view dir, const NewName& name, std::string_view data,
                               mode_t mode = kFileMode) const;

  // Whether a symbolic link stands on the way to rel or at its end, as far
  // as the path exists (a missing name ends the look: no link). A file
  // that travels with the project and is to be read or written as itself
  // (a context file) is refused when it is reached so.
  Result<bool> ThroughLink(std::string_view rel) const;

  // Makes the directory rel and the missing ones on the way, beneath the
  // root and never inside .git; an existing entry that is not a directory
  // is NotDirectory.
  Result<void> MkdirAll(std::string_view rel) const;
  // As MkdirAll, but the directory rel itself must be new: one already
  // there (of any kind) is kExists and stays as it was, so two callers
  // taking the same name cannot both have it.
  Result<void> MkdirNew(std::string_view rel) const;

  // Removes the file at rel (not a directory, a link itself rather than its
  // target); a missing one is no error. An entry named .git, and anything
  // inside a .git or a git directory, is InsideGit and stays.
  //
  // Every rel above is a path below the root: an absolute one is
  // OutsideRoot, one with a NUL ControlCharacter, whichever resolver is at
  // work. No file or directory is made whose name holds any other control
  // character (ControlCharacter too); one the repository already has (a
  // committed name with an escape in it) is read and written as any other.
  Result<void> Remove(std::string_view rel) const;

 private:
  Root(int fd, std::string path, std::string real);
  struct Parent;
  Result<Parent> resolveForWrite(std::string_view rel) const;
  Error gitOrOutside(int dirfd, bool hooks = true) const;
  void findRepository(const std::string& cwd);
  struct Guarded;
  struct RepoAt;
  const Guarded& guarded() const;
  bool inHooks(std::string_view rel) const;
  Error closedFile(int dirfd, const std::string& name, const std::string& rel) const;
  void closeFile(Guarded& g, const std::string& abs, bool hook) const;
  void closeHooksDir(Guarded& g, const std::string& abs) const;
  void closeManaged(Guarded& g, const std::string& hooksDir, const std::string& top) const;
  bool askRepository(Guarded& g, const RepoAt& repo) const;
  void readRepository(Guarded& g, const RepoAt& repo) const;
  int fd_ = -1;
  std::string path_, real_;
  std::vector<std::pair<dev_t, ino_t>> git_dirs_;
  // The same by path, and the top of the work tree (or the bare directory)
  // they were found from, for reading the repository's configuration.
  std::vector<std::string> repo_dirs_;
  std::string repo_top_;
  bool in_git_ = false;  // the root itself lies in a git directory
  mutable std::once_flag guarded_once_;
  mutable std::unique_ptr<Guarded> guarded_;
};

// For tests: resolve by walking the components with O_NOFOLLOW, as on a
// kernel without openat2, instead of asking the kernel.
void UseComponentWalkForTesting(bool on);

}  // namespace tarnvik::files
