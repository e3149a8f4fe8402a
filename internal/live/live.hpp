// The live dashboard client: a WebSocket to the dashboard service that
// carries the project's three context texts there (once on joining, then on
// every change seen by a polling watcher) and hands edits made on the
// dashboard back to the caller, or writes them into .tarnvik/context itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/address.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnvik::live {

// The dashboard service, unless TARNVIK_LIVE_URL names another.
inline constexpr std::string_view kDefaultDashboardURL = "https://live.tarnvik.dev";
// How often `context live` looks at the context files.
inline constexpr std::chrono::milliseconds kWatchInterval = std::chrono::seconds(5);
// The limit on opening the connection: TCP, proxy tunnel, TLS and upgrade.
inline constexpr std::chrono::seconds kHandshakeTimeout{45};

// TARNVIK_LIVE_URL when set and not empty, else kDefaultDashboardURL.
std::string GetDashboardURL();

// "<host name>-<last element of the working directory>"; "unknown" stands
// for a host name that cannot be read, and the second part is empty for "/"
// or an unreadable working directory.
std::string GetAgentID();
// The same from given parts (hostname empty: not readable).
std::string agentIDFrom(std::string_view hostname, std::string_view cwd);

// Where the socket goes: https and wss give wss, every other scheme ws; host,
// port and user part are kept; the path and query are always the socket
// path with the protocol version ("/socket/websocket?vsn=2.0.0"), and there
// is no fragment.
using SocketAddress = base::URL;
// Fails with "invalid URL: <why>" for an address that cannot be parsed.
Result<SocketAddress> socketAddress(std::string_view base_url);

// The proxy for a socket address from the environment: HTTPS_PROXY (or
// https_proxy) for wss, HTTP_PROXY (or http_proxy) for ws; NO_PROXY (or
// no_proxy) lists hosts, domains, IPs and CIDR ranges reached directly, "*"
// all of them; localhost and loopback addresses are never proxied. "" means
// direct. A proxy given without a scheme is taken as http.
std::string proxyFor(const SocketAddress& addr, const std::function<std::string(std::string_view)>& getenv);

// One frame of the channel protocol: [join_ref, ref, topic, event, payload]
// written compact with the payload's keys sorted, and a line feed.
std::string encodeFrame(int64_t join_ref, int64_t ref, std::string_view topic, std::string_view event,
                        const base::json& payload);

// The three texts of the project context.
struct ContextTexts {
  std::string shared, next, roadmap;
  bool operator==(const ContextTexts&) const = default;
  bool empty() const { return shared.empty() && next.empty() && roadmap.empty(); }
};

// The nearest .tarnvik directory's context/<name>.md (looked up from the
// working directory), read whole; one reached through a symbolic link is
// refused, so nothing a link leads to is ever sent.
Result<std::string> ReadContextFile(std::string_view name);
// Replaces context/<name>.md of the nearest .tarnvik directory; the context
// directory is not created, and a file reached through a link is refused.
Result<void> WriteContextFile(std::string_view name, std::string_view content);
// The three texts; one that cannot be read is empty.
ContextTexts ReadAllContext();

// A dashboard edit: (context name, new whole text).
using EditCallback = std::function<void(const std::string& type, const std::string& content)>;

class Conn;

class Client {
 public:
  Client(std::string url, std::string agent_id);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the socket (through a proxy when the environment names one),
  // joins "agent:<id>" and starts the reader task. Errors: "invalid URL: %w",
  // "failed to connect: %w", "failed to join channel: %w".
  Result<void> Connect();
  Result<void> SendContextUpdate(const std::string& shared, const std::string& next, const std::string& roadmap);
  Result<void> SendTraceData(const base::json& message);
  // Replaces the edit callback. The reader runs it outside the lock, one
  // edit at a time; without one the client writes shared, next and roadmap
  // edits into the context files itself.
  void OnContextEdit(EditCallback callback);
  // Starts the task that reads the context files every interval and sends
  // them when any changed since the last look (the first look compares
  // against empty texts).
  void StartWatcher(std::chrono::milliseconds interval);

  // Ends the connection and both tasks; nothing is logged for an end this
  // side asked for. The destructor does it too.
  void Close();
  // True once the reader task has ended (the connection is gone).
  bool ReaderDone() const { return reader_done_; }
  // Blocks until the reader task has ended and says why the connection
  // did: the read's error (NormalClosure() for the peer's 1000, the close
  // code and reason of any other close, the broken frame that made us close
  // it), or no error when Close ended it.
  Error Wait();
  // From here on an end of the connection is not logged: the caller says
  // it once, from what Wait returns.
  void ReportEndByWait() { end_by_wait_ = true; }

 private:
  Result<void> send(std::string_view event, const base::json& payload);
  void handleMessages();
  void handleContextEdit(const base::json& payload);
  void watchContextChanges(std::chrono::milliseconds interval);

  std::shared_ptr<Conn> conn_;
  std::string agent_id_;
  std::string url_;
  std::mutex mu_;  // frame writes with their references, and onEdit
  int64_t join_ref_ = 1;
  int64_t msg_ref_ = 1;
  EditCallback on_edit_;

  std::thread reader_, watcher_;
  std::atomic<bool> reader_done_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> end_by_wait_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::mutex end_mu_;
  std::condition_variable end_cv_;
  std::optional<Error> end_;  // set when the reader ends
};

// A client for the address and agent id, not connected.
std::unique_ptr<Client> NewClient(std::string url, std::string agent_id);

// The whole synchronisation: a client with the callback in place before
// anything is connected, connected and joined, one context_update with the
// three texts when any is not empty (a failure only logged), and the watcher
// started. Connection errors are returned and nothing keeps running.
// How the connection's end is said: logged by the reader, or left to the
// caller, who waits for it (Client::ReportEndByWait).
enum class Ending { kLogged, kByWait };
Result<std::unique_ptr<Client>> AutoSync(const std::string& url, const std::string& agent_id, EditCallback on_edit,
                                         std::chrono::milliseconds interval = kWatchInterval,
                                         Ending ending = Ending::kLogged);

}  // namespace tarnvik::live
