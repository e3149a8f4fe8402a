// HTTP over libcurl for the model clients and catalog readers: one request at
// a time, the reply read whole or line by line (server-sent events), with
// cancellation and deadlines taken from the caller's Context. libcurl is
// loaded on the first request; when it cannot be, every request fails with
// "cannot load libcurl: ...".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnvik::httpclient {

// Header lines in the order given (requests) or received (responses).
using Headers = std::vector<std::pair<std::string, std::string>>;

// Every request gives up on a service that does not take the connection
// within kConnectTimeout, or that, once connected, moves fewer than
// kStallBytesPerSecond for kStallTimeout on end: one that accepts and never
// answers, or drips a byte a second. A reply that is not streamed says
// nothing until the model has finished, so the stall time is as long as a
// long generation may take. TARNVIK_HTTP_CONNECT_SECONDS and
// TARNVIK_HTTP_STALL_SECONDS (whole seconds, at least 1) set other values,
// for a slow link or a test that cannot wait minutes.
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kStallTimeout{600};
inline constexpr long kStallBytesPerSecond = 10;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // A limit for the whole exchange besides the context's deadline; the
  // earlier of the two applies.
  std::optional<std::chrono::milliseconds> timeout;
  // None: kConnectTimeout and kStallTimeout, or what the environment says.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::seconds> stall_timeout;
  // Off: a redirect is returned as the Response (for callers that must
  // decide where their credentials may go). Redirects lead to http and
  // https addresses only.
  bool follow_redirects = true;
  // Where the address came from ("base_url", an environment variable), for
  // the error that refuses a scheme other than http and https.
  std::string source;
};

struct Response {
  int status = 0;
  Headers headers;
  // The whole body; for Stream, only when the status is not 2xx.
  std::string body;

  // The first header of that name (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
};

// Lines of a streamed body are limited to this many bytes.
inline constexpr size_t kMaxLineBytes = 64 * 1024;  // 65536, named in the error text

// A body read whole may hold at most this much once decompressed; past it
// the transfer ends with "response body larger than 64 MiB". Far above any
// real model reply or model list, far below what would exhaust memory.
inline constexpr size_t kMaxResponseBytes = size_t{64} << 20;

// Called once per line (without its line break); returning false stops the
// read early, which is not an error.
using LineFunc = std::function<bool(std::string_view line)>;

// Sends the request and reads the whole reply. Any status is a Response; an
// error means no complete reply: a bad address, a connection failure (its
// text the system's: "connection refused", "connection reset by peer"), a
// body past kMaxResponseBytes, a cancelled context (kCanceled), a passed
// deadline (kDeadlineExceeded), the request's own time-out, no connection
// within the connect time-out or a stalled transfer (these three also
// kDeadlineExceeded). Every error begins with the method and the address,
// its password shown as "xxxxx": "Post \"http://host/path\": ...". An address
// whose scheme is not http or https is refused before anything is sent:
// "unsupported scheme \"file\" in base_url: use http or https" (with the
// request's source; without one the error begins with the method and the
// address instead).
Result<Response> Do(Context& ctx, const Request& req);

// Like Do, but a 2xx body (with only_status, only a body of that status) is
// handed to on_line line by line instead of being kept; a line longer than
// kMaxLineBytes ends the read with an error. Other statuses are read whole
// into Response::body and no line is delivered.
Result<Response> Stream(Context& ctx, const Request& req, const LineFunc& on_line, int only_status = 0);

Result<Response> Get(Context& ctx, std::string url, Headers headers = {});

}  // namespace tarnvik::httpclient
