// A one-shot HTTP server on 127.0.0.1 for the login callback. The server
// itself lives in the module tarnvik-httpserver.so beside the program (or in
// ../lib/tarnvik/), opened on first use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

struct tarnvik_cb_request;
struct tarnvik_cb_reply;
struct tarnvik_cb_server_api;

namespace tarnvik::auth {

inline constexpr const char* kServerModule = "tarnvik-httpserver.so";

// One request, while its handler runs.
class CallbackRequest {
 public:
  CallbackRequest(const tarnvik_cb_server_api* api, std::string path, const tarnvik_cb_request* request)
      : api_(api), path_(std::move(path)), request_(request) {}
  const std::string& Path() const { return path_; }
  // The query parameter's first value; empty when absent.
  std::string Param(const std::string& name) const;

 private:
  const tarnvik_cb_server_api* api_;
  std::string path_;
  const tarnvik_cb_request* request_;
};

struct CallbackReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  bool nosniff = false;
};

// Called on the server's threads; what it throws becomes a 500 answer.
using CallbackHandler = std::function<CallbackReply(const CallbackRequest&)>;

class CallbackServer {
 public:
  // Opens the module (once per process) and makes a server; fails with
  // "cannot load tarnvik-httpserver.so ..." when no module can be opened.
  static Result<std::unique_ptr<CallbackServer>> Create(CallbackHandler handler);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // Binds a port the system picks: the port, or the errno of the failure.
  Result<int> BindLoopback();
  // Serves until Stop; false when the server failed.
  bool Listen();
  bool IsRunning() const;
  void Stop();

 private:
  CallbackServer(const tarnvik_cb_server_api* api, CallbackHandler handler);
  static void dispatch(void* user, const char* path, const tarnvik_cb_request* request, tarnvik_cb_reply* reply);

  const tarnvik_cb_server_api* api_;
  CallbackHandler handler_;
  void* server_ = nullptr;
};

// The places the module is looked for, in order: beside the running
// program, then in ../lib/tarnvik/ from it.
std::vector<std::string> serverModuleCandidates();
// Opens the first candidate that loads and checks its interface version.
Result<const tarnvik_cb_server_api*> openServerModule(const std::vector<std::string>& candidates);

}  // namespace tarnvik::auth
