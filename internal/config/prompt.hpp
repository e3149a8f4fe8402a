// Console answers of the setup questions: one line each, blanks trimmed.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace tarnvik::config {

// The next line of in without its line end and surrounding blanks; none at
// end of input, so a question can stop asking instead of asking for ever.
std::optional<std::string> ReadAnswer(std::istream& in);

// ReadAnswer for a secret: when in is standard input and that is a terminal,
// the typed text is not echoed. Piped input is read as it is.
std::optional<std::string> ReadSecretAnswer(std::istream& in);

}  // namespace tarnvik::config
