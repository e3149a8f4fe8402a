// The checks a model's answer passes before it may replace a whole file of
// the project: not empty, and parsing as the kind of file it replaces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/tools/goanswer.hpp"

namespace tarnvik::tools {

// What a file holds, which decides the check an answer must pass before it
// replaces anything. kText is checked for emptiness only. kSQL is SQL
// statements (checkSQLAnswer), a kind a writer names: a migration.
enum class FileKind { kText, kGo, kJSON, kYAML, kTOML, kEnv, kINI, kSQL };

// The kind a file's name implies: .go, .json, .yaml/.yml, .toml, .ini/.cfg,
// and ".env" or ".env.<anything>"; every other name, .sql too, is kText.
FileKind kindOfPath(std::string_view path);

// Whether text is acceptable as a whole file of the kind: "empty answer from
// the model" when it is empty or white space, "answer was cut off: its code
// block never closes" when it opens a fence it never closes (see
// extract::OpensWithoutClosing), "answer is not valid Go:
// syntax error at line N, column M" (and the like for the other kinds) when
// it does not parse.
Result<void> checkAnswer(std::string_view text, FileKind kind);

// checkAnswer for the file at real (resolved, inside the project), which may
// not exist yet; a Go answer must also keep the package that is there: the
// existing file's, else the one the directory's other Go files agree on
// ("<pkg>_test" too for a test file): "answer is not valid Go: package
// other, but the package here is store".
Result<void> checkAnswerFor(const std::string& real, std::string_view text, FileKind kind);

}  // namespace tarnvik::tools
