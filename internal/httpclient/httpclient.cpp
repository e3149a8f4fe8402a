#include "internal/httpclient/httpclient.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

// The older protocol options stand in where libcurl lacks the text ones;
// their deprecation is no news here.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include "internal/base/address.hpp"
#include "internal/base/format.hpp"
#include "internal/base/lines.hpp"
#include "internal/base/proxy.hpp"
#include "internal/base/strings.hpp"

namespace tarnvik::httpclient {
namespace {

// libcurl and the TLS stack below it are opened on the first request, not
// when tarnvik starts: most commands never reach the network, and loading
// them costs more than everything else at start-up. These are the only
// functions of it we call.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
  const char* (*url_strerror)(CURLUcode);
};

constexpr const char* kCurlLibrary = "libcurl.so.4";

template <typename F>
bool resolve(void* lib, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (!fn && missing.empty()) missing = name;
  return fn != nullptr;
}

Result<Curl> openCurl() {
  void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return Fail(Sprintf("cannot load libcurl: %s", why ? why : kCurlLibrary));
  }
  Curl c{};
  std::string missing;
  resolve(lib, "curl_global_init", c.global_init, missing);
  resolve(lib, "curl_easy_init", c.easy_init, missing);
  resolve(lib, "curl_easy_cleanup", c.easy_cleanup, missing);
  resolve(lib, "curl_easy_setopt", c.easy_setopt, missing);
  resolve(lib, "curl_easy_perform", c.easy_perform, missing);
  resolve(lib, "curl_easy_getinfo", c.easy_getinfo, missing);
  resolve(lib, "curl_easy_strerror", c.easy_strerror, missing);
  resolve(lib, "curl_slist_append", c.slist_append, missing);
  resolve(lib, "curl_slist_free_all", c.slist_free_all, missing);
  resolve(lib, "curl_url", c.url, missing);
  resolve(lib, "curl_url_cleanup", c.url_cleanup, missing);
  resolve(lib, "curl_url_set", c.url_set, missing);
  resolve(lib, "curl_url_get", c.url_get, missing);
  resolve(lib, "curl_free", c.free, missing);
  resolve(lib, "curl_url_strerror", c.url_strerror, missing);
  if (!missing.empty()) return Fail(Sprintf("cannot load libcurl: %s has no %s", kCurlLibrary, missing));
  if (CURLcode rc = c.global_init(CURL_GLOBAL_ALL); rc != CURLE_OK)
    return Fail(Sprintf("cannot load libcurl: %s", c.easy_strerror(rc)));
  return c;
}

// Opened once per process; a failure is kept and given to every request.
const Result<Curl>& curl() {
  static const Result<Curl> loaded = openCurl();
  return loaded;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "POST" -> "Post", the way failed requests are named in messages.
std::string methodName(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

Error lineTooLong() { return Error("response line longer than 65536 bytes"); }

Error bodyTooLarge() { return Error(Sprintf("response body larger than %d MiB", kMaxResponseBytes >> 20)); }

struct Transfer {
  const Curl* api = nullptr;
  CURL* easy = nullptr;
  Context* ctx = nullptr;
  const LineFunc* on_line = nullptr;  // set for Stream
  int only_status = 0;                // for Stream: the one status streamed, 0 for any 2xx
  Headers headers{};
  std::string body{};
  // The streamed body's lines, each with room for the carriage return
  // before its line feed.
  base::LineSplitter split{kMaxLineBytes + 1};
  bool decided = false;
  bool lines = false;
  bool stopped = false;  // the line callback asked to stop
  // The stall check: the bytes moved either way (headers counted
  // ourselves, as libcurl's counts leave them out) since the window began.
  std::chrono::seconds stall{kStallTimeout};
  Context::Clock::time_point window_start{};
  curl_off_t window_bytes = 0;
  curl_off_t header_bytes = 0;
  bool stalled = false;
  // Why a callback ended the transfer (too large, a line too long, a
  // redirect to another origin, or an exception that must not cross
  // libcurl's C frames).
  Error abort_error{};
  // The request's origin (scheme, host, port as libcurl parsed them), which
  // a followed redirect must keep; empty when redirects are not followed.
  std::string origin{};
};

// "scheme://host:port" of an address as libcurl parses it, relative ones
// resolved against base; "" when it does not parse.
std::string originOf(const Curl& api, const char* base, std::string_view location);

// A redirect leads only within the request's origin: the body (the
// project's code, for a model request) is never posted again elsewhere.
// Other schemes are left to libcurl's protocol limit, which names them.
Error checkRedirect(const Transfer& t, std::string_view location) {
  char* current = nullptr;
  if (t.api->easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr)
    return Error("redirect refused: the current address is unknown");
  const std::string to = originOf(*t.api, current, location);
  if (to.starts_with("http://") || to.starts_with("https://")) {
    if (to != t.origin)
      return Error(Sprintf("redirect to %q refused: it leads to another origin than %q", base::RedactedURL(location),
                           base::RedactedURL(t.origin)));
  } else if (to.empty()) {
    return Error(Sprintf("redirect to %q refused: not an address", base::RedactedURL(location)));
  }
  return Error();
}

// Delivers one line of the body; false when the read must end.
bool deliverLine(Transfer& t, const base::LineSplitter::Line& got) {
  std::string_view line = got.text;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxLineBytes) {
    t.abort_error = lineTooLong();
    return false;
  }
  if (!(*t.on_line)(line)) {
    t.stopped = true;
    return false;
  }
  return true;
}

// Delivers every line that data completes; false when the read must end.
bool deliverLines(Transfer& t, std::string_view data) {
  if (t.split.Feed(data, [&t](const base::LineSplitter::Line& line) { return deliverLine(t, line); })) return true;
  if (t.split.Overlong()) t.abort_error = lineTooLong();
  return false;
}

bool streams(const Transfer& t, long status) {
  if (t.on_line == nullptr) return false;
  return t.only_status != 0 ? status == t.only_status : status >= 200 && status < 300;
}

// Returning anything but len makes libcurl end the transfer.
size_t onWrite(char* data, size_t size, size_t n, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  try {
    if (!t.decided) {
      t.decided = true;
      long status = 0;
      t.api->easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      t.lines = streams(t, status);
    }
    if (t.lines) {
      return deliverLines(t, std::string_view(data, len)) ? len : 0;
    }
    // libcurl hands us the body decompressed, so this also stops a small
    // compressed reply that unpacks without end.
    if (len > kMaxResponseBytes - t.body.size()) {
      t.abort_error = bodyTooLarge();
      return 0;
    }
    t.body.append(data, len);
    return len;
  } catch (const std::exception& e) {
    t.abort_error = Error(Sprintf("reading the response: %s", e.what()));
  } catch (...) {
    t.abort_error = Error("reading the response failed");
  }
  return 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  t.header_bytes += static_cast<curl_off_t>(len);
  try {
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or an interim 100) replaces the last.
      t.headers.clear();
      return len;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                             std::string(trimSpace(line.substr(colon + 1))));
      long status = 0;
      if (!t.origin.empty() && equalFold(t.headers.back().first, "Location") &&
          t.api->easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 300 && status < 400) {
        if (Error refused = checkRedirect(t, t.headers.back().second)) {
          t.abort_error = std::move(refused);
          return 0;
        }
      }
    }
    return len;
  } catch (const std::exception& e) {
    t.abort_error = Error(Sprintf("reading the response headers: %s", e.what()));
  } catch (...) {
    t.abort_error = Error("reading the response headers failed");
  }
  return 0;
}

// A transfer stalls when, once connected, fewer than kStallBytesPerSecond
// times the stall time move in a window of the stall time; a window that
// moved enough starts the next. libcurl's own low-speed check averages the
// speed over several seconds, so what moved just before (the request
// itself) kept a silent service alive seconds past the limit.
bool stalledNow(Transfer& t, curl_off_t moved) {
  const auto now = Context::Clock::now();
  curl_off_t connected_us = 0;
  t.api->easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected_us);
  if (connected_us == 0 || t.window_start == Context::Clock::time_point{}) {
    t.window_start = now;
    t.window_bytes = moved;
    return false;
  }
  if (moved - t.window_bytes >= kStallBytesPerSecond * static_cast<curl_off_t>(t.stall.count())) {
    t.window_start = now;
    t.window_bytes = moved;
    return false;
  }
  return now - t.window_start >= t.stall;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  if (t.ctx->Done()) return 1;
  if (stalledNow(t, dlnow + ulnow + t.header_bytes)) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

// A whole number of seconds, at least one, from the environment; the
// fallback when the variable is unset or holds anything else.
std::chrono::seconds secondsFromEnv(const char* var, std::chrono::seconds fallback) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v < '0' || *v > '9') return fallback;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  // A year at most, so the milliseconds fit libcurl's long.
  if (errno != 0 || *end != '\0' || n < 1 || n > 366LL * 24 * 3600) return fallback;
  return std::chrono::seconds(n);
}

// The tighter of the context's deadline and the request's own limit, and
// whether it is the context's; with the connect and stall limits that hold
// for every request.
struct Limit {
  std::optional<std::chrono::milliseconds> after;
  bool from_ctx = false;
  std::chrono::milliseconds connect{kConnectTimeout};
  std::chrono::seconds stall{kStallTimeout};
};

Limit transferLimit(Context& ctx, const Request& req) {
  Limit limit{req.timeout, false};
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (!limit.after || left < *limit.after) {
      limit.after = left;
      limit.from_ctx = true;
    }
  }
  limit.connect =
      req.connect_timeout ? *req.connect_timeout : secondsFromEnv("TARNVIK_HTTP_CONNECT_SECONDS", kConnectTimeout);
  limit.stall = req.stall_timeout ? *req.stall_timeout : secondsFromEnv("TARNVIK_HTTP_STALL_SECONDS", kStallTimeout);
  return limit;
}

// The handles of one request, released on every path.
struct Handles {
  const Curl& api;
  CURLU* url = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  ~Handles() {
    if (headers) api.slist_free_all(headers);
    if (easy) api.easy_cleanup(easy);
    if (url) api.url_cleanup(url);
  }
};

// Only http and https, for the request and for every redirect: libcurl's
// defaults would follow a Location to ftp or read a file:// address. The
// text options came with libcurl 7.85; an older one knows the bit masks.
bool limitProtocols(const Curl& api, CURL* c) {
  constexpr long kWeb = CURLPROTO_HTTP | CURLPROTO_HTTPS;
  bool ok = api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK ||
            api.easy_setopt(c, CURLOPT_PROTOCOLS, kWeb) == CURLE_OK;
  ok = (api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK ||
        api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, kWeb) == CURLE_OK) &&
       ok;
  return ok;
}

// One part of the address as libcurl parsed it; "" when it has none.
std::string urlPart(const Curl& api, CURLU* url, CURLUPart part, unsigned int flags) {
  char* text = nullptr;
  if (api.url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  api.free(text);
  return out;
}

std::string originFromURL(const Curl& api, CURLU* u) {
  const std::string scheme = urlPart(api, u, CURLUPART_SCHEME, 0);
  const std::string host = urlPart(api, u, CURLUPART_HOST, 0);
  const std::string port = urlPart(api, u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return "";
  return base::ToLower(scheme) + "://" + base::ToLower(host) + ":" + port;
}

std::string originOf(const Curl& api, const char* base, std::string_view location) {
  CURLU* u = api.url();
  if (u == nullptr) return "";
  std::string out;
  // Setting a relative address on a parsed one resolves it, as libcurl
  // does for the redirect it follows.
  if (api.url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK &&
      api.url_set(u, CURLUPART_URL, std::string(location).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)
    out = originFromURL(api, u);
  api.url_cleanup(u);
  return out;
}

void configure(Handles& h, const Request& req, const std::string& method, Transfer& t, char* errbuf,
               const Limit& limit) {
  const Curl& api = h.api;
  CURL* c = h.easy;
  for (const auto& [name, value] : req.headers) h.headers = api.slist_append(h.headers, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip before large bodies.
  h.headers = api.slist_append(h.headers, "Expect:");

  api.easy_setopt(c, CURLOPT_CURLU, h.url);
  // Which hosts go around the proxy is this program's one rule, the live
  // client's too; libcurl's own NO_PROXY reading is switched off. The rule
  // is asked about the host and port libcurl will connect to, as its URL
  // parser read them ("127.1" is 127.0.0.1, loopback, never proxied).
  api.easy_setopt(c, CURLOPT_NOPROXY, "");
  const std::string host = urlPart(api, h.url, CURLUPART_HOST, 0);
  const std::string port = urlPart(api, h.url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (!host.empty() && base::ProxyBypassed(bracketed ? host.substr(1, host.size() - 2) : host, port, base::ProcessEnv))
    api.easy_setopt(c, CURLOPT_PROXY, "");
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  api.easy_setopt(c, CURLOPT_USERAGENT, "tarnvik");
  api.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (method == "GET") {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (method == "POST") api.easy_setopt(c, CURLOPT_POST, 1L);
    else api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    api.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (limit.after)
    api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit.after->count())));
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit.connect.count())));
  // The stall is checked on every progress call (stalledNow), so a server
  // that accepts and sends nothing, or a byte now and then, ends the same way.
  t.stall = std::max(std::chrono::seconds(1), limit.stall);
}

// The system's own words for a connection that failed ("connection
// refused", "connection reset by peer"), which callers look for; libcurl's
// text for anything else.
std::string failureText(const Curl& api, CURL* c, CURLcode rc, const char* errbuf) {
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR) {
    long os_errno = 0;
    if (api.easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
      return base::LowerFirst(std::strerror(static_cast<int>(os_errno)));
    }
  }
  return errbuf[0] ? std::string(errbuf) : std::string(api.easy_strerror(rc));
}

// Why an ended transfer gave no reply, or nothing when it did.
Error transferError(const Handles& h, CURLcode rc, const Transfer& t, Context& ctx, const Limit& limit,
                    const std::string& what, const char* errbuf) {
  if (rc == CURLE_OK || t.stopped) return Error();
  if (t.abort_error) return Errorf("%s: %w", what, t.abort_error);
  if (Error err = ctx.Err()) return Errorf("%s: %w", what, err);
  if (t.stalled) {
    return Error(
        Sprintf("%s: the service stalled: fewer than %d bytes a second for %v", what, kStallBytesPerSecond, t.stall),
        ErrorCode::kDeadlineExceeded);
  }
  std::string text = failureText(h.api, h.easy, rc, errbuf);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    // Only a redirect gets here: the address itself was checked before.
    for (CURLINFO info : {CURLINFO_REDIRECT_URL, CURLINFO_EFFECTIVE_URL}) {
      char* location = nullptr;
      if (h.api.easy_getinfo(h.easy, info, &location) != CURLE_OK || location == nullptr) continue;
      const std::string to = Sprintf("redirect to %q", base::RedactedURL(location));
      if (Error bad = base::CheckHTTPScheme(location, to)) return Errorf("%s: %w", what, bad);
    }
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (limit.from_ctx) return Errorf("%s: %w", what, Context::DeadlineExceededError());
    // libcurl gives one code for both of its limits; the missing connection
    // shows in the connect time.
    curl_off_t connected_us = 0;
    h.api.easy_getinfo(h.easy, CURLINFO_CONNECT_TIME_T, &connected_us);
    if (connected_us == 0 && (!limit.after || limit.connect < *limit.after)) {
      text = Sprintf("no connection within %v", limit.connect);
    }
    return Error(Sprintf("%s: %s", what, text), ErrorCode::kDeadlineExceeded);
  }
  return Error(Sprintf("%s: %s", what, text));
}

Result<Response> perform(Context& ctx, const Request& req, const LineFunc* on_line, int only_status) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string what = Sprintf("%s %q", methodName(method), base::RedactedURL(req.url));
  if (Error bad = base::CheckHTTPScheme(req.url, req.source))
    return Fail(req.source.empty() ? Errorf("%s: %w", what, bad) : bad);
  const Result<Curl>& api = curl();
  if (!api) return Fail(Errorf("%s: %w", what, api.error()));

  Handles h{*api};
  h.url = api->url();
  if (!h.url) return Fail(what + ": out of memory");
  if (CURLUcode rc = api->url_set(h.url, CURLUPART_URL, req.url.c_str(), 0); rc != CURLUE_OK) {
    return Failf("parse %q: %s", base::RedactedURL(req.url), api->url_strerror(rc));
  }
  if (Error err = ctx.Err()) return Fail(Errorf("%s: %w", what, err));

  h.easy = api->easy_init();
  if (!h.easy) return Fail(what + ": cannot start a transfer");
  Transfer t{.api = &*api, .easy = h.easy, .ctx = &ctx, .on_line = on_line, .only_status = only_status};
  if (req.follow_redirects) t.origin = originFromURL(*api, h.url);
  char errbuf[CURL_ERROR_SIZE] = {0};
  const Limit limit = transferLimit(ctx, req);
  if (!limitProtocols(*api, h.easy)) return Fail(what + ": this libcurl cannot be limited to http and https");
  configure(h, req, method, t, errbuf, limit);

  CURLcode rc = api->easy_perform(h.easy);
  // The last line, when the body does not end with a line feed.
  if (rc == CURLE_OK && t.lines &&
      !t.split.Finish([&t](const base::LineSplitter::Line& line) { return deliverLine(t, line); }) && !t.stopped)
    return Fail(Errorf("%s: %w", what, lineTooLong()));
  if (Error err = transferError(h, rc, t, ctx, limit, what, errbuf)) return Fail(err);

  Response resp;
  long status = 0;
  api->easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  resp.headers = std::move(t.headers);
  resp.body = std::move(t.body);
  return resp;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

Result<Response> Do(Context& ctx, const Request& req) { return perform(ctx, req, nullptr, 0); }

Result<Response> Stream(Context& ctx, const Request& req, const LineFunc& on_line, int only_status) {
  return perform(ctx, req, &on_line, only_status);
}

Result<Response> Get(Context& ctx, std::string url, Headers headers) {
  Request req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return Do(ctx, req);
}

}  // namespace tarnvik::httpclient
