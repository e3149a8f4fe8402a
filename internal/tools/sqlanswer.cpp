/*
 * Decides whether a model's answer is made only of SQL statements by scanning it once, character
 * by character. White space and comments are skipped everywhere. Inside a statement, quoted and
 * dollar-quoted text is skipped too. A line counter follows every newline crossed, so a failure
 * can name its line. At the start and after each semicolon, the first word must be one of a fixed
 * set of statement words, compared in lower case. Text that never reaches a statement word fails
 * with one of two messages, depending on whether it holds anything but white space.
 */
#include "internal/tools/sqlanswer.hpp"

#include <cctype>
#include <set>
#include <string>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"

namespace tarnvik::tools {
namespace {

// The words a statement of the SQL dialects a migration is written in
// begins with.
const std::set<std::string, std::less<>>& statementWords() {
  // Built once, on the first call, and shared by every later call; lookups use the lower-cased
  // word.
  static const std::set<std::string, std::less<>> words = {
      "alter",      "analyze", "begin",  "call",     "cluster",   "comment", "commit",  "copy",    "create",
      "deallocate", "declare", "delete", "do",       "drop",      "end",     "execute", "explain", "grant",
      "insert",     "lock",    "merge",  "pragma",   "prepare",   "refresh", "reindex", "release", "rename",
      "replace",    "reset",   "revoke", "rollback", "savepoint", "select",  "set",     "show",    "start",
      "truncate",   "update",  "upsert", "use",      "vacuum",    "values",  "with"};
  return words;
}

// The cast keeps a byte above 127 from reaching isalnum as a negative value, which is undefined
// behaviour.
bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

Result<void> checkSQLAnswer(std::string_view s) {
  int statements = 0;
  int line = 1;
  bool atStart = true;  // no word of the current statement read yet
  // Each branch below moves i forward by its own step: one character, a whole comment, a word, or
  // a quoted run.
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    // Newlines are counted here, before the general white space test, because isspace also accepts
    // '\n'.
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
      continue;
    }
    // The scan stops on the newline, not past it, so the next turn counts that line.
    if (s.substr(i).starts_with("--")) {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (s.substr(i).starts_with("/*")) {
      // An unclosed block comment runs to the end of the text.
      const size_t end = s.find("*/", i + 2);
      const size_t stop = end == std::string_view::npos ? s.size() : end + 2;
      for (size_t j = i; j < stop; ++j) line += s[j] == '\n' ? 1 : 0;
      i = stop;
      continue;
    }
    if (c == ';') {
      atStart = true;
      ++i;
      continue;
    }
    // The first token of a statement is checked before quotes are looked at, so a statement that
    // opens with a quote fails here.
    if (atStart) {
      size_t j = i;
      while (j < s.size() && wordChar(s[j])) ++j;
      const std::string word = base::ToLower(s.substr(i, j - i));
      // The word is empty when the character is not a word character. For "```sql", the first '`'
      // gives an empty word, so the message shows that one character, "`".
      if (word.empty() || !statementWords().contains(word)) {
        const std::string shown(j > i ? s.substr(i, j - i) : s.substr(i, 1));
        return Failf("answer is not SQL: line %d begins with %q", line, shown);
      }
      // Statements are counted by their opening words, not by semicolons, so a final statement
      // needs no semicolon.
      ++statements;
      atStart = false;
      i = j;
      continue;
    }
    // Quoted text may hold anything, semicolons too.
    if (c == '\'' || c == '"' || c == '`') {
      // A backslash skips the next character in '...' and `...`, but not in "...". An unclosed
      // quote runs j to the end of the text, and a backslash there can take j one past it.
      size_t j = i + 1;
      while (j < s.size() && s[j] != c) j += s[j] == '\\' && c != '"' ? 2 : 1;
      // The k < s.size() bound keeps the count inside the text when j has run past its end.
      for (size_t k = i; k < j && k < s.size(); ++k) line += s[k] == '\n' ? 1 : 0;
      // After an unclosed quote, i lands past the end and the loop stops.
      i = j + 1;
      continue;
    }
    if (c == '$') {
      // "$body$" and "$$" both form a tag. A '$' with no second '$' after its word characters, as
      // in "$1", falls through and is passed one character at a time.
      size_t j = i + 1;
      while (j < s.size() && wordChar(s[j])) ++j;
      if (j < s.size() && s[j] == '$') {
        const std::string tag(s.substr(i, j - i + 1));
        // The body ends at the next copy of the same tag, so "x; y;" between $body$ and $body$
        // does not split the statement.
        const size_t end = s.find(tag, j + 1);
        const size_t stop = end == std::string_view::npos ? s.size() : end + tag.size();
        for (size_t k = i; k < stop; ++k) line += s[k] == '\n' ? 1 : 0;
        i = stop;
        continue;
      }
    }
    // Any other character of a statement's body is passed one at a time.
    ++i;
  }
  // Both failures here mean no statement word was seen. The text is told apart only by whether
  // anything but Unicode white space remains.
  if (statements == 0) {
    // Said as the writer says it of every empty answer.
    if (base::TrimUnicodeSpace(s).empty()) return Failf("empty answer from the model");
    return Failf("answer holds no SQL statement");
  }
  return Ok();
}

}  // namespace tarnvik::tools
