#include "internal/auth/login.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/auth/callback_server.hpp"
#include "internal/base/address.hpp"
#include "internal/base/format.hpp"
#include "internal/base/terminal.hpp"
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

CallbackReply plainError(int status, const std::string& message) {
  return CallbackReply{
      .status = status, .content_type = "text/plain; charset=utf-8", .body = message + "\n", .nosniff = true};
}

// Stops the server and waits for its thread, which finishes the answers in
// flight, so the listener is closed when Login returns. A stop before the
// server runs would be lost, so it waits for the server to be running (or to
// have given up) first.
class ServerGuard {
 public:
  ServerGuard(CallbackServer& server, std::thread& thread, const std::atomic<bool>& ended)
      : server_(server), thread_(thread), ended_(ended) {}
  ~ServerGuard() {
    while (!server_.IsRunning() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  CallbackServer& server_;
  std::thread& thread_;
  const std::atomic<bool>& ended_;
};

}  // namespace

// The launcher tries one browser after another and says so for each that
// is missing ("www-browser: not found"); those lines are not ours, so its
// output is dropped and its failure said once, in our words, when it ends.
Result<void> openBrowser(const std::string& address) {
  return proc::Start({"sh", "-c",
                      "xdg-open \"$1\" </dev/null >/dev/null 2>&1 || "
                      "printf 'No browser opened; open this address by hand:\\n%s\\n' \"$1\"",
                      "sh", address});
}

Result<void> Login(const LoginOptions& options) {
  std::ostream& out = *options.out;
  const char* env = std::getenv("TARNVIK_AUTH_URL");
  const std::string service = env && *env ? std::string(env) : std::string(kDefaultAuthURL);
  if (Error bad = base::CheckHTTPScheme(service, "TARNVIK_AUTH_URL")) return Fail(bad);
  Outcome outcome;
  const auto now = options.now;
  auto made = CallbackServer::Create([&outcome, now](const CallbackRequest& req) {
    if (req.Path() != "/callback") return plainError(404, "404 page not found");
    const std::string access = req.Param("access_token");
    if (access.empty()) {
      outcome.PutError(Error("callback missing access_token"));
      return plainError(400, "Missing access_token");
    }
    outcome.PutCredentials(Credentials{.AccessToken = access,
                                       .RefreshToken = req.Param("refresh_token"),
                                       .Email = req.Param("email"),
                                       .ExpiresAt = now() + 3600});
    return CallbackReply{.status = 200, .content_type = "text/html", .body = kSuccessPage};
  });
  if (!made) return Failf("failed to start local server: %w", made.error());
  CallbackServer& server = **made;
  auto bound = server.BindLoopback();
  if (!bound) return Failf("failed to start local server: %w", bound.error());
  const int port = *bound;
  const std::string callback = Sprintf("http://127.0.0.1:%d/callback", port);
  const std::string address = Sprintf("%s/auth/login?redirect_to=%s", service, callback);

  out << "Opening browser to log in...\n" << Sprintf("If browser doesn't open, visit:\n%s\n", address);
  out.flush();
  if (auto opened = options.open(address); !opened) {
    out << Sprintf("No browser opened (%v); open this address by hand:\n%s\n", opened.error(), address);
    out.flush();
  }

  std::atomic<bool> ended = false;
  std::optional<Result<Credentials>> got;
  {
    std::thread serving([&] {
      if (!server.Listen()) outcome.PutError(Error("http: server failed"));
      ended = true;
    });
    ServerGuard guard(server, serving, ended);
    got = outcome.Wait(options.timeout);
  }
  if (!got) return Fail("login timeout");
  if (!*got) return Fail(got->error());
  if (auto saved = SaveCredentials(**got); !saved) return Failf("failed to save credentials: %w", saved.error());
  out << Sprintf("\nSuccessfully logged in as %s\n", base::OneLine((*got)->Email));
  return Ok();
}

}  // namespace tarnvik::auth
