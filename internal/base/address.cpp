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

// The user information is what comes before the authority's last "@": a
// password may hold an "@" of its own, a host never does, and libcurl
// splits there too. Returns the offset of that "@", npos without one.
size_t userinfoEnd(std::string_view authority) { return authority.rfind('@'); }

// What brackets may hold: an IPv6 address (hex digits, ":" and the "."
// of an IPv4 tail), perhaps with a "%" zone, which is the interface's name.
bool ipv6Literal(std::string_view host) {
  const size_t zone = host.find('%');
  const std::string_view addr = host.substr(0, zone);
  if (addr.find(':') == std::string_view::npos) return false;
  for (char c : addr)
    if (!IsDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) && c != ':' && c != '.') return false;
  return zone == std::string_view::npos || host.find_first_of("[]", zone) == std::string_view::npos;
}

// Host and port of "host[:port]" or "[v6]:port"; the reason when neither.
std::string splitHostPort(std::string_view hostport, URL& u) {
  std::string_view port;
  bool has_port = false;
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    u.host = std::string(hostport.substr(1, close - 1));
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Sprintf("invalid port %q after host", std::string(after));
      port = after.substr(1);
      has_port = true;
    }
    if (u.host.empty()) return "empty host";
    if (!ipv6Literal(u.host)) return Sprintf("invalid IPv6 host %q", std::string(hostport.substr(0, close + 1)));
  } else {
    const size_t colon = hostport.find(':');
    u.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = hostport.substr(colon + 1);
      has_port = true;
      // "::1:80" is the address ::1:80 or ::1 with port 80; readers differ.
      if (port.find(':') != std::string_view::npos)
        return Sprintf("invalid host %q: an IPv6 address goes in brackets", std::string(hostport));
    }
    if (u.host.empty()) return "empty host";
    if (const size_t bad = u.host.find_first_of("[]"); bad != std::string::npos)
      return Sprintf("invalid character %q in host name", u.host.substr(bad, 1));
  }
  if (has_port) {
    // An empty port (a "host:") is the scheme's own, as every reader has it.
    size_t value = 0;
    for (char c : port) {
      if (!IsDigit(c) || (value = value * 10 + static_cast<size_t>(c - '0')) > 65535) {
        return Sprintf("invalid port %q after host", ":" + std::string(port));
      }
    }
    u.port = std::string(port);
  }
  return "";
}

// Takes text apart into u; the reason when it cannot.
std::string parse(std::string_view text, URL& u) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "net/url: invalid control character in URL";
  const size_t colon = text.find(':');
  if (colon == 0) return "missing protocol scheme";
  if (colon == std::string_view::npos) return "invalid URI for request";
  for (size_t i = 0; i < colon; ++i)
    if (!schemeChar(text[i], i == 0)) return "invalid URI for request";
  u.scheme = ToLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return "invalid URI for request";
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Some readers take a "\" for a "/": in the authority it would move the
  // host, and with it the user information, for one of them.
  if (authority.find('\\') != std::string_view::npos) return "invalid character \"\\\" in host name";
  if (const size_t at = userinfoEnd(authority); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    u.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  if (std::string why = splitHostPort(authority, u); !why.empty()) return why;
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    u.query = std::string(rest.substr(question + 1));
    u.has_query = true;
    rest = rest.substr(0, question);
  }
  u.path = std::string(rest);
  return "";
}

}  // namespace

std::string URL::HostLiteral() const { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

std::string URL::HostPort() const { return port.empty() ? HostLiteral() : HostLiteral() + ":" + port; }

std::string URL::PortOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return "";
}

std::string URL::Target() const {
  std::string out = path.empty() ? "/" : path;
  if (has_query) out += "?" + query;
  return out;
}

std::string URL::Origin() const {
  const std::string p = PortOrDefault();
  if (p.empty()) return "";
  // Leading zeros name the same port.
  const size_t digits = p.find_first_not_of('0');
  return scheme + "://" + ToLower(HostLiteral()) + ":" + (digits == std::string::npos ? "0" : p.substr(digits));
}

std::string URL::String() const {
  std::string out = scheme + "://";
  if (has_userinfo) out += userinfo + "@";
  out += HostPort() + path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  URL u;
  if (std::string why = parse(text, u); !why.empty())
    return Fail(Error(Sprintf("parse %q: %s", RedactedURL(text), why), Error(why, ErrorCode::kInvalid)));
  return u;
}

std::string URLScheme(std::string_view url) { return ToLower(url.substr(0, schemeLength(url))); }

std::string RedactedURL(std::string_view url) {
  // However many slashes follow the scheme (a client may read one or three
  // as two), the user information is what comes before the last "@" of the
  // authority. Without a scheme the text is no address anyone reads alike:
  // what comes before its last "@" back to a slash is taken for it. Where
  // ParseURL accepts the address, both find the same user information.
  size_t host = schemeLength(url);
  if (host > 0) {
    ++host;
    while (host < url.size() && (url[host] == '/' || url[host] == '\\')) ++host;
  } else {
    const std::string_view before = url.substr(0, url.find_first_of("?#"));
    const size_t at = userinfoEnd(before);
    if (at == std::string_view::npos) return std::string(url);
    const size_t slash = before.substr(0, at).rfind('/');
    host = slash == std::string_view::npos ? 0 : slash + 1;
  }
  // A "\" ends the authority for some readers, not for libcurl, which takes
  // "u:pw\@host" for the user u with the password "pw\": the authority runs
  // on to the first "/", "?" or "#", so that either reading's password is
  // hidden.
  size_t end = url.find_first_of("/?#", host);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(host, end - host);
  const size_t at = userinfoEnd(authority);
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
  // What the live client and the proxy rule would refuse is not handed to
  // libcurl either, which reads some of it its own way.
  if (auto parsed = ParseURL(url); !parsed)
    return Error(Sprintf("malformed address %q%s: %s", RedactedURL(url), in, parsed.error().cause().message()),
                 ErrorCode::kInvalid);
  return Error();
}

}  // namespace tarnvik::base
