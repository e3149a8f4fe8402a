// Console answers of the setup questions: one line each, blanks trimmed.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvik::config {

// The next line of in without its line end and surrounding blanks; none at
// end of input, so a question can stop asking instead of asking for ever.
std::optional<std::string> ReadAnswer(std::istream& in);

// ReadAnswer for a secret, asked with the prompt written to err: when in is
// standard input and that is a terminal, echo is off before the prompt shows,
// so nothing typed in answer is echoed, however soon it comes. Piped input is
// read as it is.
std::optional<std::string> ReadSecretAnswer(std::istream& in, std::ostream& err, std::string_view prompt);

}  // namespace tarnvik::config
