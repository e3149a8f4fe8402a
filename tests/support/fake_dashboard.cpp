/*
 * Runs a loopback WebSocket server on Boost.Beast with its own I/O thread. The constructor can
 * first make a self-signed certificate in a temporary directory and load it into the TLS context.
 * It then binds a port the OS picks, queues an accept and runs the io_context on a dedicated
 * thread, held open by a work guard. Each accepted socket becomes a WsSession: after any TLS
 * handshake it reads the HTTP upgrade, records its target, accepts and becomes `current`, then
 * records every message or, in raw mode, reads and drops bytes. Send, SendRaw, CloseWith and
 * WaitConnected post to the I/O thread and block on a promise, so `current` is only touched there.
 * Targets and frames are shared under `mu`, and `cv` wakes WaitFrames.
 */
#include "tests/support/fake_dashboard.hpp"

#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop

namespace tarnvik::fakedash {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Builds the extension from its text form with the certificate as both issuer and subject, as a
// self-signed certificate needs. Returns false when OpenSSL rejects the text or the add fails; the
// local extension is freed either way because X509_add_ext stores its own copy.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Opens the file truncated and runs the writer; the OpenSSL PEM writers return 1 on success. The
// close result also counts, so a failed flush reports false even after a good write.
bool writePEM(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = write(f) == 1;
  return std::fclose(f) == 0 && ok;
}

// A P-256 key and a self-signed certificate for the name, its own CA so a
// trust store holding only this file accepts it.
void makeCertificate(const std::string& cert_path, const std::string& key_path, const std::string& san) {
  // When either allocation fails, every step below is skipped and only the frees run; both free
  // calls accept null.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    // Version value 2 means X.509 v3, which the extensions below need. Validity runs from an hour
    // back to seven days ahead.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fake dashboard"), -1,
                               -1, 0);
    // Issuer set to the subject makes the certificate self-issued, matching the CA:TRUE constraint
    // below.
    X509_set_issuer_name(cert, name);
    ok = addExtension(cert, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
         addExtension(cert, NID_ext_key_usage, "serverAuth") && addExtension(cert, NID_subject_alt_name, san.c_str()) &&
         X509_sign(cert, key, EVP_sha256()) > 0;
  }
  // The files are written only when building and signing succeeded; a failed write also ends in
  // the throw below.
  ok = ok && writePEM(cert_path, [&](FILE* f) { return PEM_write_X509(f, cert); }) &&
       writePEM(key_path, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("fake dashboard: could not make a certificate");
}

// One accepted connection; all its work runs on the server's I/O thread.
struct Session {
  // Gives Impl one handle to the current connection whatever its stream type, plain or TLS. Every
  // call must run on the I/O thread.
  virtual ~Session() = default;
  virtual void send(std::string text) = 0;
  virtual void close(int code) = 0;
  virtual void sendRaw(std::string bytes) = 0;
};

}  // namespace

// State shared by the test thread and the I/O thread: the listener and loop, the TLS files, and
// the record of targets and frames.
struct FakeDashboard::Impl {
  Options options;
  // Before the loop: sessions still queued in it when it goes hold the
  // context by reference.
  ssl::context tls{ssl::context::tls_server};
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // Keeps ioc.run() from returning while no work is queued; the destructor resets it before
  // stopping the loop.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::thread io;
  // Left empty without TLS, so CertFile returns "" and the destructor removes nothing.
  std::string dir, cert, key;

  // Guards targets and frames. cv is signalled when a connection opens, when one ends and when
  // each message arrives.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Both grow across every connection and are never cleared.
  std::vector<std::string> targets, frames;
  // Only the newest accepted connection is current; an older one keeps running but no longer
  // receives Send, CloseWith or SendRaw.
  std::shared_ptr<Session> current;  // touched on the I/O thread only

  template <class Stream>
  struct WsSession : Session, std::enable_shared_from_this<WsSession<Stream>> {
    Impl& server;
    websocket::stream<Stream> ws;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // Text waiting to be written; the front entry is the one in flight.
    std::deque<std::string> out;
    bool open = false;

    template <class... A>
    WsSession(Impl& s, A&&... a) : server(s), ws(std::forward<A>(a)...) {}

    // Each async handler holds a shared_ptr to the session, and nothing else owns it, so the
    // session lives exactly as long as one of its operations is pending. A failed TLS handshake
    // ends the chain and drops it.
    void start() {
      auto self = this->shared_from_this();
      if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
        ws.next_layer().async_handshake(ssl::stream_base::server, [self](error_code ec) {
          if (!ec) self->readUpgrade();
        });
      } else {
        readUpgrade();
      }
    }
    void readUpgrade() {
      auto self = this->shared_from_this();
      // Reads the upgrade request by hand instead of letting async_accept read it, so the target
      // can be recorded first. A target is recorded even when the upgrade then fails.
      http::async_read(ws.next_layer(), buf, req, [self](error_code ec, size_t) {
        if (ec) return;
        {
          std::lock_guard lock(self->server.mu);
          self->server.targets.emplace_back(self->req.target());
        }
        self->ws.async_accept(self->req, [self](error_code ec2) {
          if (ec2) return;
          // Makes every outgoing message a text frame.
          self->ws.text(true);
          self->open = true;
          self->server.current = self;
          self->server.cv.notify_all();
          self->buf.clear();
          // The buffer is cleared before the first read so the read loops start empty.
          if (self->server.options.raw) self->readRaw();
          else self->readFrame();
        });
      });
    }
    // Appends each whole message to frames and re-arms. Any read error, including the client's
    // close, ends the loop. The error path clears current only if it still points at this session,
    // so a newer connection stays current.
    void readFrame() {
      auto self = this->shared_from_this();
      ws.async_read(buf, [self](error_code ec, size_t) {
        if (ec) {
          self->open = false;
          if (self->server.current.get() == self.get()) self->server.current.reset();
          self->server.cv.notify_all();
          return;
        }
        {
          std::lock_guard lock(self->server.mu);
          self->server.frames.push_back(beast::buffers_to_string(self->buf.data()));
        }
        self->server.cv.notify_all();
        self->buf.clear();
        self->readFrame();
      });
    }
    void readRaw() {
      auto self = this->shared_from_this();
      // Reads the bare TCP socket under the websocket layer, so nothing is parsed or recorded and
      // a close frame is never answered. Only a read error or end of stream ends the loop.
      beast::get_lowest_layer(ws).socket().async_read_some(net::buffer(raw_in), [self](error_code ec, size_t) {
        if (!ec) return self->readRaw();
        self->open = false;
        if (self->server.current.get() == self.get()) self->server.current.reset();
        self->server.cv.notify_all();
      });
    }
    void sendRaw(std::string bytes) override {
      auto self = this->shared_from_this();
      // The shared_ptr kept in the handler holds the bytes alive until the write completes.
      auto data = std::make_shared<std::string>(std::move(bytes));
      net::async_write(beast::get_lowest_layer(ws).socket(), net::buffer(*data), [self, data](error_code, size_t) {});
    }
    // Scratch space for readRaw; whatever lands here is discarded.
    char raw_in[4096];
    // A websocket stream allows one pending write, so messages queue here. A write starts only
    // when the queue was empty; for example, three Sends in a row start the first write, and each
    // completion starts the next.
    void send(std::string text) override {
      out.push_back(std::move(text));
      if (out.size() == 1) writeNext();
    }
    void writeNext() {
      auto self = this->shared_from_this();
      // The buffer refers to the deque's front element, which later push_backs leave in place.
      ws.async_write(net::buffer(out.front()), [self](error_code ec, size_t) {
        self->out.pop_front();
        if (!ec && !self->out.empty()) self->writeNext();
      });
    }
    void close(int code) override {
      auto self = this->shared_from_this();
      // The code is cut to 16 bits and errors are ignored. The read loop then sees the close
      // finish and clears current.
      ws.async_close(websocket::close_reason(static_cast<uint16_t>(code)), [self](error_code) {});
    }
  };

  void accept() {
    // Re-arms after every accepted socket, so any number of connections can come in; an error, as
    // when the acceptor is closed, ends the loop.
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      // A frame and the close after it go out at once, not the close held
      // back until the client's delayed acknowledgement of the frame.
      socket.set_option(tcp::no_delay(true), ec);
      if (options.tls) {
        // The TLS session refers to the shared `tls` context, which must outlive it.
        auto s = std::make_shared<WsSession<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket), tls);
        s->start();
      } else {
        auto s = std::make_shared<WsSession<beast::tcp_stream>>(*this, std::move(socket));
        s->start();
      }
      accept();
    });
  }

  // Read only on the I/O thread, through WaitConnected's posted check.
  bool connected() const { return current != nullptr; }
};

FakeDashboard::FakeDashboard(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.options = std::move(options);
  if (d.options.tls) {
    // mkdtemp rewrites the trailing XXXXXX in place, hence the writable std::string buffer.
    std::string tmpl = (fs::temp_directory_path() / "tarnvik-dashboard-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("fake dashboard: mkdtemp failed");
    d.dir = tmpl;
    d.cert = d.dir + "/cert.pem";
    d.key = d.dir + "/key.pem";
    makeCertificate(d.cert, d.key, d.options.san);
    d.tls.use_certificate_chain_file(d.cert);
    d.tls.use_private_key_file(d.key, ssl::context::pem);
  }
  // Port 0 lets the OS choose a free port; port() reads it back from the acceptor.
  const tcp::endpoint endpoint(net::ip::make_address(d.options.host), 0);
  d.acceptor.open(endpoint.protocol());
  d.acceptor.set_option(net::socket_base::reuse_address(true));
  d.acceptor.bind(endpoint);
  d.acceptor.listen();
  // The first accept is queued before the loop starts, and the guard keeps run() going between
  // events.
  d.accept();
  d.guard.emplace(d.ioc.get_executor());
  // `d` is captured by reference; Impl sits behind a unique_ptr, so its address is stable for the
  // thread's life.
  d.io = std::thread([&d] { d.ioc.run(); });
}

FakeDashboard::~FakeDashboard() {
  Impl& d = *impl_;
  // Closing the acceptor and dropping current happen on the I/O thread, which is the only thread
  // allowed to touch them.
  net::post(d.ioc, [&d] {
    error_code ignored;
    d.acceptor.close(ignored);
    d.current.reset();
  });
  d.guard.reset();
  // Sessions still reading keep the loop busy; stop it outright.
  d.ioc.stop();
  // The thread is joined before the certificate directory is removed.
  d.io.join();
  if (!d.dir.empty()) {
    std::error_code ignored;
    fs::remove_all(d.dir, ignored);
  }
}

int FakeDashboard::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeDashboard::URL(std::string_view scheme) const {
  const std::string& host = impl_->options.host;
  return std::string(scheme) + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port());
}

std::string FakeDashboard::CertFile() const { return impl_->cert; }

std::vector<std::string> FakeDashboard::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

std::vector<std::string> FakeDashboard::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<std::string> FakeDashboard::WaitFrames(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Returns every frame whether or not n was reached, so the caller must check the size. The
  // predicate is rechecked on each notify.
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->frames.size() >= n; });
  return impl_->frames;
}

// Polls every 10 ms by asking the I/O thread, since only that thread reads current. It always
// checks at least once, even with a zero timeout.
bool FakeDashboard::WaitConnected(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::promise<bool> p;
    // Capturing by reference works because the call blocks on the future until the lambda has run.
    net::post(impl_->ioc, [&] { p.set_value(impl_->connected()); });
    if (p.get_future().get()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FakeDashboard::Send(std::string_view text) {
  std::promise<void> done;
  // The text is copied because the caller's view need not outlive the call. The call returns once
  // the message is queued on the session, not once it has been written.
  net::post(impl_->ioc, [this, t = std::string(text), &done] {
    if (impl_->current) impl_->current->send(t);
    done.set_value();
  });
  done.get_future().get();
}

void FakeDashboard::SendRaw(std::string_view bytes) {
  std::promise<void> done;
  net::post(impl_->ioc, [this, b = std::string(bytes), &done] {
    // Writes nothing when no connection is open.
    if (impl_->current) impl_->current->sendRaw(b);
    done.set_value();
  });
  done.get_future().get();
}

void FakeDashboard::CloseWith(int code) {
  std::promise<void> done;
  net::post(impl_->ioc, [this, code, &done] {
    // Does nothing when no connection is open.
    if (impl_->current) impl_->current->close(code);
    done.set_value();
  });
  done.get_future().get();
}

}  // namespace tarnvik::fakedash
