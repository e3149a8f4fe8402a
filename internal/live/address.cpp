// Addresses of the live client: the dashboard's base address turned into the
// socket address, and the proxy the environment asks for.

#include "internal/base/address.hpp"

#include <cctype>

#include "internal/base/format.hpp"
#include "internal/base/proxy.hpp"
#include "internal/base/strings.hpp"
#include "internal/live/live.hpp"

namespace tarnvik::live {
namespace {

struct ParsedURL {
  std::string scheme, userinfo, host, port;
};

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// scheme://[userinfo@]host[:port][/path][?query][#fragment]; only what the
// socket address keeps is returned.
Result<ParsedURL> parseURL(std::string_view text) {
  // The address as the user may read it: its user information redacted.
  const std::string quoted = Sprintf("%q", base::RedactedURL(text));
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Failf("parse %s: net/url: invalid control character in URL", quoted);
  const size_t colon = text.find(':');
  if (colon == 0) return Failf("parse %s: missing protocol scheme", quoted);
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon)))
    return Failf("parse %s: invalid URI for request", quoted);
  ParsedURL u;
  u.scheme = base::ToLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return Failf("parse %s: invalid URI for request", quoted);
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Failf("parse %s: missing ']' in host", quoted);
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Failf("parse %s: invalid port %q after host", quoted, std::string(after));
      port = after.substr(1);
    }
  } else {
    const size_t pc = authority.rfind(':');
    u.host = std::string(authority.substr(0, pc));
    if (pc != std::string_view::npos) port = authority.substr(pc + 1);
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return Failf("parse %s: invalid port %q after host", quoted, ":" + std::string(port));
  u.port = std::string(port);
  return u;
}

}  // namespace

std::string SocketAddress::PortOrDefault() const {
  if (!port.empty()) return port;
  return scheme == "wss" ? "443" : "80";
}

std::string SocketAddress::HostHeader() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string SocketAddress::String() const {
  return scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + HostHeader() + target;
}

Result<SocketAddress> socketAddress(std::string_view base_url) {
  auto u = parseURL(base_url);
  if (!u) return Failf("invalid URL: %w", u.error());
  SocketAddress a;
  // A secure address keeps its TLS whichever of its two spellings it uses.
  a.scheme = u->scheme == "https" || u->scheme == "wss" ? "wss" : "ws";
  a.userinfo = u->userinfo;
  a.host = u->host;
  a.port = u->port;
  return a;
}

std::string proxyFor(const SocketAddress& addr, const std::function<std::string(std::string_view)>& getenv) {
  if (addr.host.empty() || base::ProxyBypassed(addr.host, addr.PortOrDefault(), getenv)) return "";
  std::string proxy = addr.scheme == "wss" ? base::FirstSetEnv(getenv, "HTTPS_PROXY", "https_proxy")
                                           : base::FirstSetEnv(getenv, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string agentIDFrom(std::string_view hostname, std::string_view cwd) {
  std::string last;
  if (!cwd.empty() && cwd != "/") {
    while (cwd.size() > 1 && cwd.back() == '/') cwd.remove_suffix(1);
    const size_t slash = cwd.rfind('/');
    last = std::string(slash == std::string_view::npos ? cwd : cwd.substr(slash + 1));
  }
  return std::string(hostname.empty() ? "unknown" : hostname) + "-" + last;
}

std::string encodeFrame(int64_t join_ref, int64_t ref, std::string_view topic, std::string_view event,
                        const base::json& payload) {
  // base::json keeps its keys sorted, which is the order the frames use.
  base::json frame = base::json::array({join_ref, ref, std::string(topic), std::string(event), payload});
  return base::MarshalJSON(frame) + "\n";
}

}  // namespace tarnvik::live
