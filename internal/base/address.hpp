// Service addresses as the program shows them and as it accepts them: a
// password in an address never reaches a terminal, a log or a record, and
// only http and https are spoken.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnvik::base {

// The address with the password of its user information replaced by
// "xxxxx" ("http://user:xxxxx@host/v1"); an address without one, or that
// is no address, is returned as it is. For every address printed, logged
// or kept in a file; the request itself still uses the original.
std::string RedactedURL(std::string_view url);

// The scheme an address names, lower-cased; "" when it names none (a bare
// "host:port" names none).
std::string URLScheme(std::string_view url);

// No error when the address is http or https, or names no scheme (the URL
// parser judges that); otherwise "unsupported scheme \"file\" in WHERE: use
// http or https", or without " in WHERE" when where is empty.
Error CheckHTTPScheme(std::string_view url, std::string_view where);

}  // namespace tarnvik::base
