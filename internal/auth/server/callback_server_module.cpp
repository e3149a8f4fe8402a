// The callback-server module: cpp-httplib behind the plain C interface of
// callback_server_abi.h. Every entry point catches what the library throws.
#include <errno.h>
#include <httplib.h>

#include <deque>
#include <string>

#include "internal/auth/server/callback_server_abi.h"

struct tarnvik_cb_request {
  const httplib::Request* request;
  // The parameter values handed out during one handler call.
  mutable std::deque<std::string> kept;
};

namespace {

struct Server {
  httplib::Server server;
  tarnvik_cb_handler handler = nullptr;
  void* user = nullptr;
};

void* create(tarnvik_cb_handler handler, void* user) {
  try {
    auto* s = new Server;
    s->handler = handler;
    s->user = user;
    // One request per connection: a browser's idle keep-alive connection
    // would otherwise hold the shutdown until it times out.
    s->server.set_keep_alive_max_count(1);
    s->server.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
      tarnvik_cb_request request{&req, {}};
      tarnvik_cb_reply reply{500, "text/plain; charset=utf-8", "", 0, 0};
      s->handler(s->user, req.path.c_str(), &request, &reply);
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

void destroy(void* server) { delete static_cast<Server*>(server); }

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
