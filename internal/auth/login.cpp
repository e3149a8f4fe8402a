#include "internal/auth/login.hpp"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::auth {
namespace {

const char kSuccessPage[] =
    "<h1>Login Successful!</h1><p>You can close this tab and return to the terminal.</p>"
    "<script>window.close()</script>";

// The two one-slot queues the callback hands its result through. A result
// arriving while its slot is still full is dropped, so a handler never
// blocks and never holds up the shutdown.
class Outcome {
 public:
  void PutCredentials(Credentials c) {
    std::lock_guard lock(mu_);
    if (creds_) return;
    creds_ = std::move(c);
    cv_.notify_all();
  }
  void PutError(Error e) {
    std::lock_guard lock(mu_);
    if (error_) return;
    error_ = std::move(e);
    cv_.notify_all();
  }
  // The first arrival, or nothing once the timeout has passed.
  std::optional<Result<Credentials>> Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return creds_ || error_; })) return std::nullopt;
    if (creds_) return Result<Credentials>(*creds_);
    return Result<Credentials>(std::unexpected(*error_));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Credentials> creds_;
  std::optional<Error> error_;
};

void plainError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

// Stops the server and waits for its thread, which finishes the answers in
// flight, so the listener is closed when Login returns. A stop before the
// server runs would be lost, so it waits for the server to be running (or to
// have given up) first.
class ServerGuard {
 public:
  ServerGuard(httplib::Server& server, std::thread& thread, const std::atomic<bool>& ended)
      : server_(server), thread_(thread), ended_(ended) {}
  ~ServerGuard() {
    while (!server_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  httplib::Server& server_;
  std::thread& thread_;
  const std::atomic<bool>& ended_;
};

}  // namespace

Result<void> openBrowser(const std::string& address) { return proc::Start({"xdg-open", address}); }

Result<void> Login(const LoginOptions& options) {
  std::ostream& out = *options.out;
  httplib::Server server;
  // One request per connection: a browser's idle keep-alive connection would
  // otherwise hold the shutdown until it times out.
  server.set_keep_alive_max_count(1);
  Outcome outcome;
  const auto now = options.now;
  server.set_pre_routing_handler([&outcome, now](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/callback") {
      plainError(res, 404, "404 page not found");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string access = req.get_param_value("access_token");
    if (access.empty()) {
      plainError(res, 400, "Missing access_token");
      outcome.PutError(Error("callback missing access_token"));
      return httplib::Server::HandlerResponse::Handled;
    }
    res.status = 200;
    res.set_content(kSuccessPage, "text/html");
    outcome.PutCredentials(Credentials{.AccessToken = access,
                                       .RefreshToken = req.get_param_value("refresh_token"),
                                       .Email = req.get_param_value("email"),
                                       .ExpiresAt = now() + 3600});
    return httplib::Server::HandlerResponse::Handled;
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) {
    return Failf("failed to start local server: %w",
                 Error(Sprintf("listen tcp 127.0.0.1:0: %s", std::strerror(errno))));
  }
  const std::string callback = Sprintf("http://127.0.0.1:%d/callback", port);
  const char* env = std::getenv("TARNVIK_AUTH_URL");
  const std::string base = env && *env ? std::string(env) : std::string(kDefaultAuthURL);
  const std::string address = Sprintf("%s/auth/login?redirect_to=%s", base, callback);

  out << "Opening browser to log in...\n" << Sprintf("If browser doesn't open, visit:\n%s\n", address);
  out.flush();
  if (auto opened = options.open(address); !opened) {
    out << Sprintf("Failed to open browser: %v\n", opened.error());
    out.flush();
  }

  std::atomic<bool> ended = false;
  std::optional<Result<Credentials>> got;
  {
    std::thread serving([&] {
      if (!server.listen_after_bind()) outcome.PutError(Error("http: server failed"));
      ended = true;
    });
    ServerGuard guard(server, serving, ended);
    got = outcome.Wait(options.timeout);
  }
  if (!got) return Fail("login timeout");
  if (!*got) return Fail(got->error());
  if (auto saved = SaveCredentials(**got); !saved) return Failf("failed to save credentials: %w", saved.error());
  out << Sprintf("\nSuccessfully logged in as %s\n", (*got)->Email);
  return Ok();
}

}  // namespace tarnvik::auth
