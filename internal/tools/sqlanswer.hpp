// The check a SQL answer passes before it lands as a migration: it is SQL
// statements, not prose or an empty reply.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"

namespace tarnvik::tools {

// Whether text is one or more SQL statements: comments (-- and /* */) and
// quoted text ('...', "...", $tag$...$tag$) aside, each statement between
// semicolons begins with a statement word (CREATE, ALTER, INSERT, BEGIN,
// ...). "answer holds no SQL statement" for an answer of comments, a word
// ("empty answer from the model" for white space); "answer is not SQL:
// line 1 begins with \"Here\"" for prose.
Result<void> checkSQLAnswer(std::string_view text);

}  // namespace tarnvik::tools
