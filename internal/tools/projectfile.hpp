// The one way text from a model lands in the user's project: the target is
// resolved inside the project and must be a regular file, the text must not
// be empty and must parse as the file's kind, and the write is whole and
// atomic. Commands keep their own messages around it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/tools/answercheck.hpp"

namespace tarnvik::tools {

// Files read whole for a model are capped at this size.
inline constexpr size_t kMaxProjectFileBytes = size_t{8} << 20;

// Where model text may be written: path (absolute, or relative to
// projectDir) with every link on the way followed must lie inside the real
// project directory, else "refusing to write outside the project: <path>";
// an existing target must be a regular file, else "refusing to write <path>:
// not a regular file". Commands call it before asking the model, so a bad
// target costs no request; the writer checks again. The result is the
// resolved path.
Result<std::string> projectTarget(const std::string& projectDir, std::string_view path);

// A directory that model text will be written into, as projectTarget checks
// a file: inside the project, and a directory when it exists. The result is
// the resolved path.
Result<std::string> projectDirectory(const std::string& projectDir, std::string_view path);

// Reads a regular file of the project whole, under kMaxProjectFileBytes:
// "refusing to read outside the project: <path>" for a path that resolves
// outside, "refusing to read <path>: not a regular file" for a FIFO, device
// or directory, and files::ReadRegularFile's error past the cap. A missing
// file is an error with code kNotFound.
Result<std::string> readProjectFile(const std::string& projectDir, std::string_view path);

struct WriteOptions {
  // When not empty, an existing non-empty target is first copied to
  // path + backupSuffix (inside the project, a regular file); an empty
  // target never replaces a backup that is there.
  std::string backupSuffix;
};

struct Written {
  std::string real;       // the file written (a link's target, for a link in the project)
  bool backedUp = false;  // the earlier content was kept at the backup path
};

// Writes text as the whole file at path after projectTarget and checkAnswer
// pass; nothing on disk changes otherwise. Missing directories on the way
// are made inside the project. The file ends with a line feed; a new file
// gets mode 0644, an existing one keeps its mode. A link inside the project
// stays a link and its target is written.
Result<Written> writeProjectFile(const std::string& projectDir, std::string_view path, std::string_view text,
                                 FileKind kind, const WriteOptions& options = {});

}  // namespace tarnvik::tools
