// The one way text from a model lands in the user's project: the target is
// resolved inside the project and must be a regular file, the text must not
// be empty and must parse as the file's kind, and the write is whole and
// atomic. Commands keep their own messages around it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/tools/answercheck.hpp"
#include "internal/tools/configanswer.hpp"
#include "internal/tools/docanswer.hpp"

namespace tarnvik::tools {

// Every path below is resolved beneath the project directory held open
// (files::Root): links are followed only while they stay in the project.
//
// Where model text may be written: path (absolute, or relative to
// projectDir) must lead to a place inside the project, else "refusing to
// write outside the project: <path>"; nothing is written inside a .git
// ("refusing to write inside .git: <path>"); an existing target must be a
// regular file ("refusing to write <path>: not a regular file") that may be
// written ("<path> is read-only"). Commands call it before asking the
// model, so a bad target costs no request; the writer checks again at the
// write itself. The result is the absolute path of the file that a write
// would replace.
Result<std::string> projectTarget(const std::string& projectDir, std::string_view path);

// A directory that model text will be written into, as projectTarget checks
// a file: inside the project, and a directory when it exists. The result is
// the resolved path.
Result<std::string> projectDirectory(const std::string& projectDir, std::string_view path);

// Reads a regular file of the project whole, under files::kProjectFileLimit:
// "refusing to read outside the project: <path>" for a path that resolves
// outside, "refusing to read <path>: not a regular file" for a FIFO, device
// or directory, "read <path>: file is larger than 8 MiB" past the cap. A
// missing file is an error with code kNotFound. With reroot an absolute
// path outside the project counts from the project (the agent's tools).
Result<std::string> readProjectFile(const std::string& projectDir, std::string_view path, bool reroot = false);

// readProjectFile for a file that travels with the project and is read as
// itself (a context file): one reached through a symbolic link, on the way
// or at its end, is refused ("refusing to read <path>: it is reached
// through a symbolic link"), since what it leads to may be any file of the
// project (its .env).
Result<std::string> readProjectFileNoLinks(const std::string& projectDir, std::string_view path);

// Whether path names a regular file reached beneath the project: a filter
// for the files a walk by path yields, so a link among them that leads out
// of the project is passed over.
bool isProjectFile(const std::string& projectDir, std::string_view path);

struct WriteOptions {
  // When not empty, an existing non-empty target is first copied to
  // path + backupSuffix (inside the project, a regular file). A backup that
  // is there is never replaced: the copy takes the first free name of
  // path + backupSuffix + ".1", ".2", and so on. A write that fails
  // afterwards takes its copy away again, the target being as it was.
  std::string backupSuffix{};
  // The text is written byte for byte and may be empty: the user's own text
  // or a copy, not a model's answer, so neither checked nor given a final
  // line feed.
  bool exact = false;
  // An absolute path outside the project counts from the project.
  bool reroot = false;
  // The mode of a new file.
  mode_t mode = 0644;
  // A rewrite of an existing Go file keeps every top-level declaration the
  // file had, unchanged as Go tokens, but for the names in mayChange, and
  // those that use an identifier of mayChangeUsersOf or a package imported
  // from mayChangeUsersOfImport (checkKeepsDeclarations).
  bool keepDeclarations = false;
  std::vector<std::string> mayChange{};
  std::vector<std::string> mayChangeUsersOf{};
  std::string mayChangeUsersOfImport{};
  // A Go file with versions of its own (a merge's two sides) keeps every
  // declaration that all of them have (checkKeepsCommonDeclarations).
  std::vector<std::string> keepCommonOf{};
  // A rewrite of an existing configuration file changes no setting but
  // this key, and that to keyValue (checkChangesOnlyKey); empty for any
  // other write.
  std::string onlyKey{};
  std::string keyValue{};
  // Text that is empty or white space never replaces a file with content:
  // "refusing to write an empty README.md over its 4949 bytes".
  bool keepContent = false;
  // A rewrite of an existing Markdown document is Markdown and keeps every
  // heading the document had (checkKeepsHeadings).
  bool keepHeadings = false;
  // The file is written as itself: a target (or its backup) reached through
  // a symbolic link is refused ("refusing to write <path>: it is reached
  // through a symbolic link"), not followed.
  bool noLinks = false;
};

struct Written {
  std::string real;       // the file written, absolute (a link's target, for a link in the project)
  bool backedUp = false;  // the earlier content was kept at the backup path
  std::string rel;        // the same below the project directory
  std::string backup{};   // where it was kept, spelled as the path was given
};

// Writes text as the whole file at path after projectTarget and checkAnswer
// pass; nothing on disk changes otherwise. A path that ends in "/" names a
// directory and is refused ("refusing to write newdir/: the path names a
// directory"). Missing directories on the way are made inside the project.
// The file ends with a line end, added in the text's own style (else the
// replaced file's): "\r\n" where the lines end so. The check reads exactly
// the bytes written; an exact write of text (kText) is not checked, one of
// another kind is. A new file gets mode 0644, an existing one keeps its mode. A link inside the project
// stays a link and its target is written. The check is bound to the write:
// the temporary file is made in the target's directory as opened beneath
// the project and renamed within it. A Go text adds no name that its
// package already declares (checkAddsNoPackageName).
Result<Written> writeProjectFile(const std::string& projectDir, std::string_view path, std::string_view text,
                                 FileKind kind, const WriteOptions& options = {});

// What writeProjectFile would write, checked as it checks, with nothing
// written: the text with its line end added. A preview uses it, so a
// change it shows is one the write would make.
Result<std::string> checkProjectFile(const std::string& projectDir, std::string_view path, std::string_view text,
                                     FileKind kind, const WriteOptions& options = {});

}  // namespace tarnvik::tools
