// The browser login: a one-shot HTTP server on the loopback interface takes
// the login service's callback with the account's tokens and stores them as
// the credentials file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/auth/credentials.hpp"
#include "internal/base/error.hpp"

namespace tarnvik::auth {

// The login service, unless TARNVIK_AUTH_URL names another.
inline constexpr std::string_view kDefaultAuthURL = "https://app.tarnvik.dev";

// Starts xdg-open with the address and does not wait for it; when it finds
// no browser, that is said once on standard output, with the address.
Result<void> openBrowser(const std::string& address);

struct LoginOptions {
  std::ostream* out = &std::cout;
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  std::function<Result<void>(const std::string&)> open = openBrowser;
  // Unix seconds; the stored expiry is an hour after the callback.
  std::function<int64_t()> now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

// Listens on 127.0.0.1 (a port the system picks), prints the login address
// and opens it, then waits for the first callback, a server error or the
// timeout ("login timeout"). Tokens are saved with SaveCredentials. On every
// way out the server is shut down (answers in flight are finished) and the
// listener closed.
Result<void> Login(const LoginOptions& options = {});

}  // namespace tarnvik::auth
