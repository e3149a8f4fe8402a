// Addresses of the live client: the dashboard's base address turned into the
// socket address, and the proxy the environment asks for.

#include "internal/base/address.hpp"

#include "internal/base/format.hpp"
#include "internal/base/proxy.hpp"
#include "internal/live/live.hpp"

namespace tarnvik::live {

Result<SocketAddress> socketAddress(std::string_view base_url) {
  auto u = base::ParseURL(base_url);
  if (!u) return Failf("invalid URL: %w", u.error());
  SocketAddress a = *u;
  // A secure address keeps its TLS whichever of its two spellings it uses.
  a.scheme = u->scheme == "https" || u->scheme == "wss" ? "wss" : "ws";
  a.path = "/socket/websocket";
  a.query = "vsn=2.0.0";
  a.has_query = true;
  a.fragment.clear();
  a.has_fragment = false;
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
