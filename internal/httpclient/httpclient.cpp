#include "internal/httpclient/httpclient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "internal/base/format.hpp"

namespace tarnvik::httpclient {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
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

struct Transfer {
  CURL* easy = nullptr;
  Context* ctx = nullptr;
  const LineFunc* on_line = nullptr;  // set for Stream
  Headers headers;
  std::string body;
  std::string pending;  // an unfinished line
  bool decided = false;
  bool lines = false;
  bool stopped = false;  // the line callback asked to stop
  Error line_error;
};

// Delivers every complete line in pending; false when the read must end.
bool deliverLines(Transfer& t) {
  size_t start = 0;
  for (;;) {
    size_t nl = t.pending.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(t.pending.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = nl + 1;
    if (line.size() > kMaxLineBytes) {
      t.line_error = lineTooLong();
      return false;
    }
    if (!(*t.on_line)(line)) {
      t.stopped = true;
      return false;
    }
  }
  t.pending.erase(0, start);
  if (t.pending.size() > kMaxLineBytes + 1) {
    t.line_error = lineTooLong();
    return false;
  }
  return true;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t.decided) {
    t.decided = true;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.lines = t.on_line != nullptr && status >= 200 && status < 300;
  }
  if (!t.lines) {
    t.body.append(data, len);
    return len;
  }
  t.pending.append(data, len);
  return deliverLines(t) ? len : 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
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
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.ctx->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

Result<Response> perform(Context& ctx, const Request& req, const LineFunc* on_line) {
  globalInit();
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string what = Sprintf("%s %q", methodName(method), req.url);

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Fail(what + ": out of memory");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); rc != CURLUE_OK) {
    return Failf("parse %q: %s", req.url, curl_url_strerror(rc));
  }

  if (Error err = ctx.Err()) return Fail(Errorf("%s: %w", what, err));

  // The tighter of the context's deadline and the request's own limit.
  std::optional<std::chrono::milliseconds> limit = req.timeout;
  bool limit_from_ctx = false;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (!limit || left < *limit) {
      limit = left;
      limit_from_ctx = true;
    }
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail(what + ": cannot start a transfer");
  CURL* c = easy.get();
  Transfer t;
  t.easy = c;
  t.ctx = &ctx;
  t.on_line = on_line;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* raw_list = nullptr;
  for (const auto& [name, value] : req.headers) {
    raw_list = curl_slist_append(raw_list, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before large bodies.
  raw_list = curl_slist_append(raw_list, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> list(raw_list);

  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tarnvik");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (method == "POST") curl_easy_setopt(c, CURLOPT_POST, 1L);
    else curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (limit) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit->count())));

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK && t.lines && !t.pending.empty()) {
    std::string_view last = t.pending;
    if (last.back() == '\r') last.remove_suffix(1);
    if (last.size() > kMaxLineBytes) return Fail(Errorf("%s: %w", what, lineTooLong()));
    if (!(*on_line)(last)) t.stopped = true;
  }
  if (rc != CURLE_OK && !t.stopped) {
    if (t.line_error) return Fail(Errorf("%s: %w", what, t.line_error));
    if (Error err = ctx.Err()) return Fail(Errorf("%s: %w", what, err));
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      if (limit_from_ctx) return Fail(Errorf("%s: %w", what, Context::DeadlineExceededError()));
      return Fail(Error(Sprintf("%s: %s", what, text), ErrorCode::kDeadlineExceeded));
    }
    return Fail(Sprintf("%s: %s", what, text));
  }

  Response resp;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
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

Result<Response> Do(Context& ctx, const Request& req) { return perform(ctx, req, nullptr); }

Result<Response> Stream(Context& ctx, const Request& req, const LineFunc& on_line) {
  return perform(ctx, req, &on_line);
}

Result<Response> Get(Context& ctx, std::string url, Headers headers) {
  Request req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return Do(ctx, req);
}

Result<Response> PostJSON(Context& ctx, std::string url, std::string body, Headers headers) {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  bool has_type = std::any_of(headers.begin(), headers.end(),
                              [](const auto& h) { return equalFold(h.first, "Content-Type"); });
  req.headers = std::move(headers);
  if (!has_type) req.headers.emplace_back("Content-Type", "application/json");
  return Do(ctx, req);
}

}  // namespace tarnvik::httpclient
