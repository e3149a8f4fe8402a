// Files and directories as this program keeps them: the per-user directory,
// whole-file writes that never leave a truncated file, appends for JSON Lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.hpp"

namespace tarnvik::files {

inline constexpr mode_t kDirMode = 0755;
inline constexpr mode_t kFileMode = 0644;
inline constexpr mode_t kSecretMode = 0600;  // keys and credentials

// The home directory from $HOME; empty when none is known.
std::string HomeDir();
// The error of an unknown home directory: "$HOME is not defined".
Error HomeDirError();

// Paths under the per-user directory ~/.tarnvik. Records differ in what they
// do without a home directory, so there is one helper per rule:
//
// UserDir, UserPath: the working directory stands in for ~/.tarnvik, so
// "." and "./<name>" (the setup file's rule).
std::string UserDir();
std::string UserPath(std::string_view name);
// UserDirOrLocal, UserPathOrLocal: ".tarnvik" under the working directory
// stands in, so ".tarnvik" and ".tarnvik/<name>" (catalog, feedback, event
// log, plans, symphonies).
std::string UserDirOrLocal();
std::string UserPathOrLocal(std::string_view name);
// RequireUserDir, RequireUserPath: no stand-in; an unknown home directory is
// the HomeDirError (keys, usage, execution history, guidelines).
Result<std::string> RequireUserDir();
Result<std::string> RequireUserPath(std::string_view name);

// Project state: <projectDir>/.tarnvik/<name>; ".tarnvik/<name>" under the
// working directory when projectDir is empty.
std::string ProjectPath(std::string_view projectDir, std::string_view name);

// The nearest project state directory: from the working directory upward,
// the first D for which D/.tarnvik exists (of any kind) gives D/.tarnvik.
// None up to the file system's root: ".tarnvik directory not found"
// (kNotFound); a working directory that cannot be read is its own error.
Result<std::string> FindTarnvikDir();

// "invalid path: contains a control character": the system calls would see
// a path with a NUL only up to the NUL, so no check of the whole text could
// be trusted; the other control characters name no file a user meant.
const Error& ControlCharacter();

// Whether the text holds a NUL or another control character (C0, DEL, or a
// C1 control written in UTF-8). Every project path from outside is refused
// with ControlCharacter when it does, before anything is looked up (the
// project root, root.hpp); the readers and writers below refuse a path
// with a NUL, which would name another file than its text says.
bool HasControlCharacter(std::string_view path);

// a + "/" + b, with no doubled separators.
std::string Join(std::string_view a, std::string_view b);

// The shortest lexical form of a path: no doubled or trailing separators,
// no "." parts, ".." taken back where it can be; "." for an empty path.
std::string Clean(std::string_view path);

// Whether path names an entry: Exists follows symbolic links, so a dangling
// link is none; ExistsNoFollow counts the link itself.
bool Exists(const std::string& path);
bool ExistsNoFollow(const std::string& path);
// Whether path surely names nothing: only "no such entry" (a missing name,
// or a part of the path that is no directory) counts, so a caller that
// stops on it lets any other status error (no permission) surface where
// the work itself fails. MissingNoFollow looks at a link itself.
bool Missing(const std::string& path);
bool MissingNoFollow(const std::string& path);
// A directory, and a regular file, with links followed.
bool IsDir(const std::string& path);
bool IsFile(const std::string& path);

// Reads a whole regular file of at most limit bytes. A missing file is an
// error with code kNotFound; every other failure (a directory, no
// permission) is a different error, so a caller can tell "does not exist"
// from "cannot be read". Anything but a regular file (a FIFO, a device such
// as /dev/zero, a socket) is refused unopened for reading, "read <path>: not
// a regular file", and a larger file is "read <path>: file is larger than
// <limit>"; both with code kInvalid.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);

// The caps of whole-file reads. Records under ~/.tarnvik (usage, feedback,
// catalog, setup, keys, history, saved conversations, training results)
// stay far below kStateFileLimit; other files the user names are read under
// kReadFileLimit. Project files go through the project root (root.hpp) and
// its kProjectFileLimit.
inline constexpr size_t kStateFileLimit = size_t{64} << 20;
inline constexpr size_t kReadFileLimit = size_t{256} << 20;

// ReadRegularFile under kReadFileLimit.
Result<std::string> ReadFile(const std::string& path);

// Creates the directory and its missing parents with the mode.
Result<void> MkdirAll(const std::string& path, mode_t mode = kDirMode);

// Writes a file whole through a temporary file in the same directory and a
// rename, so readers see the old or the new content, never a part; the
// temporary file goes on failure and on an interrupt. A symbolic link is
// followed and its target replaced, the link kept; a target that is not a
// regular file (a device, a FIFO) is refused: "write <path>: not a regular
// file". A new file gets the mode; an existing one keeps its own, except
// that a private mode (nothing for group or others, as kSecretMode) is
// applied on every write. The directory must exist.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = kFileMode);

// The names a new file may take, tried in turn: name(1) first, then
// name(2), ...; an empty name ends the search.
using NewName = std::function<std::string(int n)>;

// Writes data whole as a new file in the directory dir under the first of
// the names nothing holds, taken by an exclusive create: a name already
// there (of any kind, a dangling link too) is never replaced, and two runs
// at once never take the same one. The result is the path written
// (Join(dir, name)); every name taken is "write <dir>/<first name>: File
// exists" (kExists). The directory must exist.
Result<std::string> WriteNew(const std::string& dir, const NewName& name, std::string_view data,
                             mode_t mode = kFileMode);

// The change of one read-change-write: given the file's content (or the
// read's error, kNotFound for a missing file), the new content; nothing to
// leave the file as it is without failing (a file the change cannot read is
// never overwritten as empty); or an error, which also leaves the file.
using Change = std::function<Result<std::optional<std::string>>(Result<std::string> current)>;

// Reads the state file at path (under kStateFileLimit), changes it and
// writes it back whole with the mode, all under its hold, so that two runs
// changing the same file each see what the other wrote. The hold is a flock
// on "<path>.lock" beside the name the program uses (not beside a link's
// target), waited for up to ten seconds; it ends with the process however
// that ends. A directory that does not exist fails with the file system's
// error. A run that is inside an Update must not update the same file. The
// holder also removes the file's temporaries that runs killed part-way
// through a write left beside it (untouched for a minute).
Result<void> Update(const std::string& path, const Change& change, mode_t mode = kFileMode);

// Appends data (opening with O_APPEND, creating the file with the mode).
Result<void> AppendFile(const std::string& path, std::string_view data, mode_t mode = kFileMode);

// Appends one line of a JSON Lines file (the line feed is added when
// missing). When the file ends in a cut-off line, a line feed goes first so
// the new record stands on its own line.
Result<void> AppendLine(const std::string& path, std::string_view line, mode_t mode = kFileMode);

// The working directory; empty when it cannot be read.
std::string CurrentDir();

}  // namespace tarnvik::files
