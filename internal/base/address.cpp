#include "internal/base/address.hpp"

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace tarnvik::base {
namespace {

bool schemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || IsDigit(c) || c == '+' || c == '-' || c == '.';
}

// The length of the scheme the address begins with, 0 when none. "host:80"
// has none: a scheme is followed by "//" or by something other than a digit.
size_t schemeLength(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && schemeChar(url[i], i == 0)) ++i;
  if (i == 0 || i >= url.size() || url[i] != ':') return 0;
  std::string_view rest = url.substr(i + 1);
  if (rest.starts_with("//")) return i;
  if (!rest.empty() && IsDigit(rest[0])) return 0;
  return i;
}

}  // namespace

std::string URLScheme(std::string_view url) { return ToLower(url.substr(0, schemeLength(url))); }

std::string RedactedURL(std::string_view url) {
  // However many slashes follow the scheme (a client may read one or three
  // as two), the user information is what comes before the last "@" of the
  // authority. Without a scheme the text is no address anyone reads alike:
  // what comes before its last "@" back to a slash is taken for it.
  size_t host = schemeLength(url);
  if (host > 0) {
    ++host;
    while (host < url.size() && (url[host] == '/' || url[host] == '\\')) ++host;
  } else {
    const std::string_view before = url.substr(0, url.find_first_of("?#"));
    const size_t at = before.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const size_t slash = before.substr(0, at).find_last_of("/\\");
    host = slash == std::string_view::npos ? 0 : slash + 1;
  }
  size_t end = url.find_first_of("/?#\\", host);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(host, end - host);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // A user name alone may be the secret (a token): it goes whole. With a
  // password, the name stays for the user to recognise the address.
  const size_t colon = authority.substr(0, at).find(':');
  std::string out(url.substr(0, colon == std::string_view::npos ? host : host + colon + 1));
  out += "xxxxx";
  out += url.substr(host + at);
  return out;
}

Error CheckHTTPScheme(std::string_view url, std::string_view where) {
  const std::string scheme = URLScheme(url);
  if (scheme.empty()) return Error();
  const std::string in = where.empty() ? "" : " in " + std::string(where);
  if (scheme != "http" && scheme != "https")
    return Error(Sprintf("unsupported scheme %q%s: use http or https", scheme, in), ErrorCode::kInvalid);
  // libcurl reads "http:/host" and "http:///host" as "http://host", while
  // everything else here would take the host for a path: such an address
  // is refused, so every reader of it agrees where its host and its user
  // information are.
  const std::string_view rest = url.substr(scheme.size() + 1);
  if (!rest.starts_with("//") || rest.substr(2).starts_with('/') || rest.find('\\') != std::string_view::npos)
    return Error(Sprintf("malformed address %q%s: write it as %s://host/path", RedactedURL(url), in, scheme),
                 ErrorCode::kInvalid);
  return Error();
}

}  // namespace tarnvik::base
