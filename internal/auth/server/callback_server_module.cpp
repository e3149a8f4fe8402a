// The callback-server module: cpp-httplib behind the plain C interface of
// callback_server_abi.h. Every entry point catches what the library throws.

#include <errno.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "internal/auth/server/callback_server_abi.h"

struct tarnvik_cb_request {
  const httplib::Request* request;
  // The parameter values handed out during one handler call.
  mutable std::deque<std::string> kept;
};

namespace {

struct Server;

// The connections being served, shared by their threads and the server: a
// slow one may outlast the login, and then the last to end deletes the
// server (see destroy).
struct Connections {
  static constexpr int kMax = 64;
  std::mutex mu;
  std::condition_variable room;
  int running = 0;
  Server* orphan = nullptr;
};

struct Server {
  httplib::Server server;
  tarnvik_cb_handler handler = nullptr;
  void* user = nullptr;
  std::shared_ptr<Connections> connections = std::make_shared<Connections>();
  // Held while the handler runs; once closed, the handler's owner may be gone.
  std::mutex handler_mu;
  bool closed = false;
};

// Each connection on a thread of its own, so a slow or idle one never keeps
// the callback waiting behind it (at most Connections::kMax at once; past
// that a new one waits for a place). Stopping does not wait for them: a
// connection that still trickles in its request must not hold the login.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::shared_ptr<Connections> c) : c_(std::move(c)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock<std::mutex> lock(c_->mu);
      c_->room.wait(lock, [&] { return c_->running < Connections::kMax; });
      ++c_->running;
    }
    std::thread([c = c_, fn = std::move(fn)] {
      fn();
      Server* done_with = nullptr;
      {
        std::lock_guard<std::mutex> lock(c->mu);
        if (--c->running == 0) done_with = std::exchange(c->orphan, nullptr);
      }
      c->room.notify_one();
      delete done_with;
    }).detach();
  }
  void shutdown() override {}

 private:
  std::shared_ptr<Connections> c_;
};

void* create(tarnvik_cb_handler handler, void* user) {
  try {
    auto* s = new Server;
    s->handler = handler;
    s->user = user;
    // One request per connection: a browser's idle keep-alive connection
    // would otherwise hold the shutdown until it times out.
    s->server.set_keep_alive_max_count(1);
    // The callback is one short request from a browser on this machine; a
    // connection that lets a second pass without sending anything is dropped.
    s->server.set_read_timeout(std::chrono::seconds(1));
    s->server.set_write_timeout(std::chrono::seconds(1));
    s->server.new_task_queue = [c = s->connections] { return new ConnectionThreads(c); };
    s->server.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
      tarnvik_cb_request request{&req, {}};
      tarnvik_cb_reply reply{503, "text/plain; charset=utf-8", "", 0, 0};
      std::lock_guard<std::mutex> lock(s->handler_mu);
      if (!s->closed) s->handler(s->user, req.path.c_str(), &request, &reply);
      res.status = reply.status;
      if (reply.nosniff) res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(std::string(reply.body ? reply.body : "", reply.body ? reply.body_len : 0),
                      reply.content_type ? reply.content_type : "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    return s;
  } catch (...) {
    return nullptr;
  }
}

int bindLoopback(void* server, int* error) {
  try {
    errno = 0;
    const int port = static_cast<Server*>(server)->server.bind_to_any_port("127.0.0.1");
    if (port < 0 && error) *error = errno != 0 ? errno : EADDRNOTAVAIL;
    return port;
  } catch (...) {
    if (error) *error = ENOMEM;
    return -1;
  }
}

int listen(void* server) {
  try {
    return static_cast<Server*>(server)->server.listen_after_bind() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int isRunning(void* server) { return static_cast<Server*>(server)->server.is_running() ? 1 : 0; }

void stop(void* server) {
  try {
    static_cast<Server*>(server)->server.stop();
  } catch (...) {}
}

// The server goes once no connection uses it any more: at once, or when the
// last one ends.
void destroy(void* server) {
  auto* s = static_cast<Server*>(server);
  {
    std::lock_guard<std::mutex> lock(s->handler_mu);
    s->closed = true;
  }
  std::shared_ptr<Connections> c = s->connections;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->running > 0) {
      c->orphan = s;
      return;
    }
  }
  delete s;
}

const char* param(const tarnvik_cb_request* request, const char* name, size_t* len) {
  try {
    if (!request->request->has_param(name)) return nullptr;
    request->kept.push_back(request->request->get_param_value(name));
    if (len) *len = request->kept.back().size();
    return request->kept.back().c_str();
  } catch (...) {
    return nullptr;
  }
}

const tarnvik_cb_server_api kApi = {
    TARNVIK_CALLBACK_SERVER_ABI_VERSION, create, bindLoopback, listen, isRunning, stop, destroy, param,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const tarnvik_cb_server_api* tarnvik_callback_server_api(void) {
  return &kApi;
}
