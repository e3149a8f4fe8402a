#include "internal/base/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/base/strings.hpp"

namespace tarnvik::base {
namespace {

// The host as a connection reaches it: lower case, without the dot that
// ends a fully qualified name, and an IPv4 address in any of the forms the
// resolver and libcurl accept ("127.1", "0x7f.0.0.1", "017.0.0.1") as its
// dotted quad. Every decision is taken on this form, so a spelling cannot
// put a host on the other side of the rule than it is connected to.
std::string canonicalHost(const std::string& host) {
  std::string h = base::ToLower(host);
  if (h.size() > 1 && h.back() == '.' && h[h.size() - 2] != '.') h.pop_back();
  in_addr v4{};
  if (!h.empty() && (IsDigit(h[0])) && ::inet_aton(h.c_str(), &v4) == 1) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v4, text, sizeof text)) h = text;
  }
  return h;
}

bool isLoopback(const std::string& h) {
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

// Whether the NO_PROXY list sends this host:port around the proxy.
bool listed(const std::string& no_proxy, const std::string& h, const std::string& port) {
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
    if (entry.size() > 1 && entry.back() == '.') entry.pop_back();
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with(".")) {
      if (h.ends_with(entry)) return true;
    } else if (h == entry || h.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::string FirstSetEnv(const Getenv& getenv, std::string_view upper, std::string_view lower) {
  std::string v = getenv(upper);
  return v.empty() ? getenv(lower) : v;
}

bool ProxyBypassed(const std::string& host, const std::string& port, const Getenv& getenv) {
  const std::string h = canonicalHost(host);
  if (isLoopback(h)) return true;
  return listed(FirstSetEnv(getenv, "NO_PROXY", "no_proxy"), h, port);
}

}  // namespace tarnvik::base
