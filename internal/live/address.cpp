// Addresses of the live client: the dashboard's base address turned into the
// socket address, and the proxy the environment asks for.

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal/base/format.hpp"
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
  const std::string quoted = Sprintf("%q", std::string(text));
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

bool isLoopback(const std::string& host) {
  const std::string h = base::ToLower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&v6, &loop, sizeof v6) == 0;
  }
  return false;
}

// The address bytes of an IP text (4 or 16), empty when it is no IP.
std::string ipBytes(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return std::string(reinterpret_cast<char*>(&v4), 4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::string(reinterpret_cast<char*>(&v6), 16);
  return "";
}

bool inCIDR(const std::string& ip, std::string_view cidr) {
  const size_t slash = cidr.find('/');
  const std::string net = ipBytes(std::string(cidr.substr(0, slash)));
  if (net.empty() || net.size() != ip.size()) return false;
  int bits = 0;
  for (char c : cidr.substr(slash + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    bits = bits * 10 + (c - '0');
    if (bits > 128) return false;
  }
  if (bits > static_cast<int>(ip.size()) * 8) return false;
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, mask = 0x80 >> (i % 8);
    if ((ip[byte] & mask) != (net[byte] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY sends this host:port around the proxy.
bool bypassed(const std::string& no_proxy, const std::string& host, const std::string& port) {
  const std::string h = base::ToLower(host);
  const std::string ip = ipBytes(h);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = base::ToLower(base::TrimSpace(std::string_view(no_proxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (!ip.empty() && inCIDR(ip, entry)) return true;
      continue;
    }
    // An entry may name a port: "[::1]:8080", "example.com:8080".
    std::string entry_port;
    if (entry.starts_with("[")) {
      const size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const size_t colon = entry.find(':');
      entry_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (!ip.empty()) {
      if (ipBytes(entry) == ip) return true;
      continue;
    }
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with(".")) {
      if (h.ends_with(entry)) return true;
    } else if (h == entry || h.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

std::string firstSet(const std::function<std::string(std::string_view)>& getenv, std::string_view upper,
                     std::string_view lower) {
  std::string v = getenv(upper);
  return v.empty() ? getenv(lower) : v;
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
  if (addr.host.empty() || isLoopback(addr.host)) return "";
  std::string proxy = addr.scheme == "wss" ? firstSet(getenv, "HTTPS_PROXY", "https_proxy")
                                           : firstSet(getenv, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  if (bypassed(firstSet(getenv, "NO_PROXY", "no_proxy"), addr.host, addr.PortOrDefault())) return "";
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
