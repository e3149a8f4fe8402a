// Which hosts a request reaches without the proxy, one rule for the
// WebSocket client and the HTTP client: loopback hosts (localhost and its
// subdomains, 127.0.0.0/8, ::1) always, and whatever NO_PROXY (or no_proxy)
// lists: host names, which match themselves and their subdomains, ".domain"
// and "*.domain" for the subdomains alone, IP addresses, CIDR ranges, any of
// them with ":port" to match one port only, and "*" for every host.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarnvik::base {

using Getenv = std::function<std::string(std::string_view)>;

// A variable of the process environment, "" when unset.
std::string ProcessEnv(std::string_view name);

// The value of the upper-case variable, else of the lower-case one.
std::string FirstSetEnv(const Getenv& getenv, std::string_view upper, std::string_view lower);

// Whether host:port (port as digits, never empty) goes around the proxy.
bool ProxyBypassed(const std::string& host, const std::string& port, const Getenv& getenv);

}  // namespace tarnvik::base
