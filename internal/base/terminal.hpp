// Text that came from outside (model replies, catalog entries, service
// errors) made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace tarnvik::base {

// The text with every control character other than line feed and tab shown
// in caret form ("^[" for ESC, "^M" for a carriage return, "^?" for DEL) and
// the C1 controls as "<U+009B>", so an escape sequence in a reply cannot
// move the cursor, recolour or retitle the user's terminal. Everything else,
// multi-byte UTF-8 included, is kept as it is.
std::string Printable(std::string_view text);

}  // namespace tarnvik::base
