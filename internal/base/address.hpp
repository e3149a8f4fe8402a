// Service addresses: the one reader of "scheme://user@host:port/path?query"
// that every client, check and printout here takes apart with, so that they
// all agree where an address's host and its user information are; how the
// program shows them (a password never reaches a terminal, a log or a
// record) and which it accepts (only http and https are spoken).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnvik::base {

// An absolute address taken apart:
// scheme://[userinfo@]host[:port][/path][?query][#fragment].
struct URL {
  std::string scheme;         // lower-cased
  std::string userinfo;       // as written, before the authority's last "@"
  bool has_userinfo = false;  // an "@" was there, even with nothing before it
  std::string host;           // as written; an IPv6 address without its brackets
  std::string port;           // digits, "" when none is given
  std::string path;           // from the first "/" after the authority, "" when none
  std::string query;          // after "?", without it
  bool has_query = false;
  std::string fragment;  // after "#", without it
  bool has_fragment = false;

  // The host as an address names it: an IPv6 address in brackets.
  std::string HostLiteral() const;
  // HostLiteral, with ":port" when a port was given (a Host header's value).
  std::string HostPort() const;
  // The port given, else the scheme's own (443 for https and wss, 80 for
  // http and ws), else "".
  std::string PortOrDefault() const;
  // The path and query a request line asks for; "/" for none.
  std::string Target() const;
  // "scheme://host:port" in lower case with the port always spelled out:
  // two addresses of one origin give the same text. "" without a port.
  std::string Origin() const;
  // The address written out again from its parts.
  std::string String() const;
};

// Takes an absolute address apart. Refused, with "parse \"ADDR\": WHY" (the
// address redacted, WHY also kept as the cause): a control character, no
// scheme, no "//" after it, an empty host, a host with ":", "[" or "]"
// outside brackets, brackets around anything but an IPv6 address, a "\" in
// the authority, or a port that is not a number up to 65535.
Result<URL> ParseURL(std::string_view text);

// The address with the password of its user information replaced by
// "xxxxx" ("http://user:xxxxx@host/v1"), or a user name given alone (it
// may be a token) by "xxxxx"; an address without one, or that is no
// address, is returned as it is. For every address printed, logged or kept
// in a file; the request itself still uses the original. Lenient where
// ParseURL is strict: an address no client would read still has its
// password hidden however many slashes follow its scheme.
std::string RedactedURL(std::string_view url);

// The scheme an address names, lower-cased; "" when it names none (a bare
// "host:port" names none).
std::string URLScheme(std::string_view url);

// No error when the address names no scheme (the URL parser of the request
// judges that), or is http or https and ParseURL accepts it with exactly two
// slashes after the scheme and no "\" anywhere. Otherwise "unsupported
// scheme \"file\" in WHERE: use http or https", "malformed address \"ADDR\"
// in WHERE: write it as http://host/path", or "malformed address \"ADDR\" in
// WHERE: WHY" with ParseURL's reason; without " in WHERE" when where is
// empty.
Error CheckHTTPScheme(std::string_view url, std::string_view where);

}  // namespace tarnvik::base
