// The WebSocket under the live client, on Boost.Beast: the dial with its
// time limit, the proxy tunnel, TLS, and blocking reads and writes served by
// one I/O thread.

#include <future>
#include <memory>
#include <optional>
#include <thread>

// Beast's HTTP parser trips g++ 12's flow analysis in code we do not own.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/base/address.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/live/conn.hpp"

namespace tarnvik::live {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The proxy to tunnel through: an http address, its port 80 unless given.
Result<base::URL> parseProxy(const std::string& proxy) {
  auto p = base::ParseURL(proxy);
  if (!p) return Failf("proxy %q: %s", base::RedactedURL(proxy), p.error().cause().message());
  if (p->scheme != "http") return Failf("proxy %q: unsupported scheme %q", base::RedactedURL(proxy), p->scheme);
  if (p->port.empty()) p->port = "80";
  return p;
}

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool isIP(const std::string& host) {
  error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

std::string describe(const error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec.category() == net::error::get_ssl_category() || ec.category() == net::ssl::error::get_stream_category()) {
    std::string why = ec.message();
    return "tls: " + why;
  }
  return ec.message();
}

// How long the peer has to close the connection after a frame of its broke
// the protocol and our close frame went out.
constexpr std::chrono::seconds kCloseWait{2};

// The stream under the WebSocket, passing everything through but the
// teardown. After a frame that breaks the protocol (a reserved opcode, a
// masked frame, text that is not UTF-8, one past the size limit) Beast sends
// its close frame and then waits for the peer to close the connection, and a
// peer that never does would hold the read, and so the dead connection, for
// ever: here the peer gets kCloseWait, then the socket is closed and the read
// reports the broken frame.
template <class Next>
class BoundedTeardown {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit BoundedTeardown(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  Next next_;
};

// Found by Beast's teardown call for the stream above.
template <class Next, class Handler>
void async_teardown(beast::role_type role, BoundedTeardown<Next>& stream, Handler&& handler) {
  auto timer = std::make_shared<net::steady_timer>(stream.get_executor(), kCloseWait);
  auto late = std::make_shared<bool>(false);
  timer->async_wait([&stream, late](error_code ec) {
    if (ec) return;
    *late = true;
    error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  });
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), [timer, late, h = std::forward<Handler>(handler)](error_code ec) mutable {
    timer->cancel();
    // Past the wait the end is ours, not a failure of the
    // teardown: the read then reports why it came.
    std::move(h)(*late ? error_code() : ec);
  });
}

// A read that ended because a frame of the peer broke the protocol, in the
// words of the close code we answered it with.
std::optional<std::string> brokenFrame(const error_code& ec) {
  if (ec.category() != websocket::make_error_code(websocket::error::closed).category()) return std::nullopt;
  int code;
  std::string_view name;
  if (ec == websocket::error::message_too_big) {
    code = 1009;
    name = "message too big";
  } else if (ec == websocket::error::bad_frame_payload) {
    code = 1007;
    name = "invalid payload data";
  } else if (ec == websocket::condition::protocol_violation) {
    code = 1002;
    name = "protocol error";
  } else {
    return std::nullopt;
  }
  return Sprintf("websocket: closed with %d (%s): %s", code, name, base::LowerFirst(ec.message()));
}

template <bool kTls>
class BeastConn final : public Conn {
 public:
  using Lower = BoundedTeardown<std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>>;

  BeastConn() {
    if constexpr (kTls) {
      // Set before the stream exists: each TLS session copies them when
      // made. SSL_CERT_FILE and SSL_CERT_DIR replace the system's store
      // here. A plain socket makes no context: loading the store is most of
      // the cost of opening one.
      tls_.emplace(ssl::context::tls_client);
      error_code ignored;
      tls_->set_default_verify_paths(ignored);
      tls_->set_verify_mode(ssl::verify_peer);
      ws_.emplace(ioc_, *tls_);
    } else {
      ws_.emplace(ioc_);
    }
  }
  ~BeastConn() override { Close(); }

  Result<void> dial(const SocketAddress& addr, const std::string& proxy, std::chrono::milliseconds limit) {
    beast::tcp_stream& tcp_layer = beast::get_lowest_layer(*ws_);
    tcp_layer.expires_after(limit);

    std::optional<base::URL> via;
    if (!proxy.empty()) {
      auto p = parseProxy(proxy);
      if (!p) return Fail(p.error());
      via = *p;
    }
    const std::string dial_host = via ? via->host : addr.host;
    const std::string dial_port = via ? via->port : addr.PortOrDefault();
    tcp::resolver resolver(ioc_);
    error_code ec;
    tcp::resolver::results_type endpoints;
    if (isIP(dial_host)) {
      // An address needs no lookup, and so neither the thread an
      // asynchronous one starts nor its time limit.
      endpoints = resolver.resolve(dial_host, dial_port, tcp::resolver::numeric_host, ec);
    } else {
      // The stream's expiry does not reach the resolver; a timer does.
      net::steady_timer resolve_limit(ioc_, limit);
      resolve_limit.async_wait([&](error_code e) {
        if (!e) resolver.cancel();
      });
      run([&](auto h) { resolver.async_resolve(dial_host, dial_port, std::move(h)); },
          [&](error_code e, tcp::resolver::results_type r) {
            ec = e;
            endpoints = std::move(r);
            resolve_limit.cancel();
          });
    }
    if (ec) return Failf("dial tcp: lookup %s: %s", dial_host, ec.message());
    run([&](auto h) { tcp_layer.async_connect(endpoints, std::move(h)); },
        [&](error_code e, const tcp::endpoint&) { ec = e; });
    if (ec) return Failf("dial tcp %s:%s: %s", dial_host, dial_port, describe(ec));

    if (via) {
      const std::string target = addr.HostLiteral() + ":" + addr.PortOrDefault();
      http::request<http::empty_body> req{http::verb::connect, target, 11};
      req.set(http::field::host, target);
      if (!via->userinfo.empty()) req.set(http::field::proxy_authorization, "Basic " + base64(via->userinfo));
      run([&](auto h) { http::async_write(tcp_layer, req, std::move(h)); }, [&](error_code e, size_t) { ec = e; });
      if (ec) return Failf("proxy %s:%s: %s", via->host, via->port, describe(ec));
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> res;
      res.skip(true);  // a CONNECT answer has no body
      run([&](auto h) { http::async_read_header(tcp_layer, buf, res, std::move(h)); },
          [&](error_code e, size_t) { ec = e; });
      if (ec) return Failf("proxy %s:%s: %s", via->host, via->port, describe(ec));
      if (res.get().result_int() != 200)
        return Failf("proxy %s:%s: %d %s", via->host, via->port, static_cast<int>(res.get().result_int()),
                     std::string(res.get().reason()));
    }

    if constexpr (kTls) {
      SSL* h = ws_->next_layer().next_layer().native_handle();
      if (isIP(addr.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), addr.host.c_str());
      } else {
        SSL_set_tlsext_host_name(h, addr.host.c_str());
        SSL_set1_host(h, addr.host.c_str());
      }
      run([&](auto hd) { ws_->next_layer().next_layer().async_handshake(ssl::stream_base::client, std::move(hd)); },
          [&](error_code e) { ec = e; });
      if (ec) {
        const long verify = SSL_get_verify_result(h);
        if (verify != X509_V_OK) return Failf("tls: %s", std::string(X509_verify_cert_error_string(verify)));
        return Failf("tls handshake: %s", describe(ec));
      }
    }

    // The upgrade request carries only what the protocol needs.
    ws_->set_option(
        websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    websocket::response_type response;
    run([&](auto h) { ws_->async_handshake(response, addr.HostPort(), addr.Target(), std::move(h)); },
        [&](error_code e) { ec = e; });
    if (ec) {
      if (ec == websocket::error::upgrade_declined)
        return Failf("websocket: bad handshake (%d)", response.result_int());
      return Failf("websocket handshake: %s", describe(ec));
    }
    tcp_layer.expires_never();
    ws_->text(true);

    guard_.emplace(ioc_.get_executor());
    ioc_.restart();
    io_ = std::thread([this] { ioc_.run(); });
    return Ok();
  }

  Result<void> WriteText(std::string_view text) override {
    std::lock_guard write_lock(write_mu_);
    std::promise<error_code> done;
    {
      std::lock_guard lock(state_mu_);
      if (closed_) return Fail("use of closed network connection");
      net::post(ioc_, [&] {
        ws_->async_write(net::buffer(text.data(), text.size()), [&](error_code ec, size_t) { done.set_value(ec); });
      });
    }
    if (error_code ec = done.get_future().get()) return Fail(describe(ec));
    return Ok();
  }

  Result<std::string> Read() override {
    std::promise<error_code> done;
    {
      std::lock_guard lock(state_mu_);
      if (closed_) return Fail("use of closed network connection");
      net::post(ioc_, [&] {
        buffer_.clear();
        ws_->async_read(buffer_, [&](error_code ec, size_t) { done.set_value(ec); });
      });
    }
    const error_code ec = done.get_future().get();
    if (!ec) return beast::buffers_to_string(buffer_.data());
    if (ec == websocket::error::closed) {
      const websocket::close_reason& why = ws_->reason();
      if (why.code == websocket::close_code::normal) return Fail(NormalClosure());
      return Failf("websocket: close %d%s", static_cast<int>(why.code),
                   why.reason.empty() ? std::string() : ": " + std::string(why.reason.c_str()));
    }
    if (auto broken = brokenFrame(ec)) return Fail(*broken);
    return Fail(describe(ec));
  }

  void Close() override {
    {
      std::lock_guard lock(state_mu_);
      if (closed_) return;
      closed_ = true;
      if (io_.joinable()) {
        net::post(ioc_, [this] {
          error_code ignored;
          beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(*ws_).socket().close(ignored);
        });
      }
    }
    guard_.reset();
    if (io_.joinable()) io_.join();
    error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  // Runs one operation of the dial on this thread to its end; the stream's
  // expiry ends it when the limit passes.
  template <class Start, class Done>
  void run(Start start, Done done) {
    start(done);
    ioc_.restart();
    ioc_.run();
  }

  net::io_context ioc_;
  std::optional<ssl::context> tls_;  // wss only
  std::optional<websocket::stream<Lower>> ws_;
  beast::flat_buffer buffer_;  // the reader's only
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;
  std::thread io_;
  std::mutex state_mu_, write_mu_;
  bool closed_ = false;
};

}  // namespace

Result<std::shared_ptr<Conn>> Dial(const SocketAddress& addr, const std::string& proxy,
                                   std::chrono::milliseconds limit) {
  if (addr.host.empty()) return Fail("malformed ws or wss URL");
  try {
    if (addr.scheme == "wss") {
      auto conn = std::make_shared<BeastConn<true>>();
      if (auto r = conn->dial(addr, proxy, limit); !r) return Fail(r.error());
      return std::shared_ptr<Conn>(conn);
    }
    auto conn = std::make_shared<BeastConn<false>>();
    if (auto r = conn->dial(addr, proxy, limit); !r) return Fail(r.error());
    return std::shared_ptr<Conn>(conn);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace tarnvik::live
