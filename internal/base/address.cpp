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
  const size_t scheme = schemeLength(url);
  if (scheme == 0 || url.substr(scheme + 1, 2) != "//") return std::string(url);
  const size_t host = scheme + 3;
  size_t end = url.find_first_of("/?#", host);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(host, end - host);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, host + colon + 1));
  out += "xxxxx";
  out += url.substr(host + at);
  return out;
}

Error CheckHTTPScheme(std::string_view url, std::string_view where) {
  const std::string scheme = URLScheme(url);
  if (scheme.empty() || scheme == "http" || scheme == "https") return Error();
  if (where.empty()) return Error(Sprintf("unsupported scheme %q: use http or https", scheme), ErrorCode::kInvalid);
  return Error(Sprintf("unsupported scheme %q in %s: use http or https", scheme, where), ErrorCode::kInvalid);
}

}  // namespace tarnvik::base
