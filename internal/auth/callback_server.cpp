/*
 * Loads the HTTP server module at run time and wraps its C interface in a C++ class. Create opens
 * the module once per process and builds a server. The module passes each request back through the
 * static dispatch, which calls the C++ handler and turns its reply into the module's reply struct.
 * Request parameters are read through the module's own functions while the handler runs.
 */
#include "internal/auth/callback_server.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "internal/auth/server/callback_server_abi.h"
#include "internal/base/format.hpp"

namespace tarnvik::auth {
namespace {

// Points the C reply into from's strings without copying, so from must stay alive until the module
// has read them.
void fill(const CallbackReply& from, tarnvik_cb_reply* to) {
  to->status = from.status;
  to->content_type = from.content_type.c_str();
  to->body = from.body.data();
  to->body_len = from.body.size();
  to->nosniff = from.nosniff ? 1 : 0;
}

// Resolves the running program through /proc/self/exe; on failure the empty result makes the
// candidate list empty.
std::string executableDir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return self.parent_path().string();
}

}  // namespace

std::string CallbackRequest::Param(const std::string& name) const {
  size_t len = 0;
  // The module reports the value's length separately, so the value is not cut at a NUL byte; null
  // means absent.
  const char* value = api_->param(request_, name.c_str(), &len);
  return value ? std::string(value, len) : std::string();
}

std::vector<std::string> serverModuleCandidates() {
  const std::string dir = executableDir();
  if (dir.empty()) return {};
  return {dir + "/" + kServerModule, dir + "/../lib/tarnvik/" + kServerModule};
}

Result<const tarnvik_cb_server_api*> openServerModule(const std::vector<std::string>& candidates) {
  std::string why = "no place to look";
  for (const std::string& path : candidates) {
    // RTLD_NOW resolves every symbol at load, so a module missing one fails here and the next
    // candidate is tried.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* err = ::dlerror();
      why = err ? err : path;
      continue;
    }
    using Entry = const tarnvik_cb_server_api* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(lib, "tarnvik_callback_server_api"));
    const tarnvik_cb_server_api* api = entry ? entry() : nullptr;
    // A module without the entry point, or of another interface version, is closed; why keeps the
    // last failure for the message.
    if (!api || api->abi_version != TARNVIK_CALLBACK_SERVER_ABI_VERSION) {
      ::dlclose(lib);
      why = path + ": not a callback server module of this version";
      continue;
    }
    return api;  // stays loaded for the life of the process
  }
  return Fail(Sprintf("cannot load %s: %s", kServerModule, why));
}

Result<std::unique_ptr<CallbackServer>> CallbackServer::Create(CallbackHandler handler) {
  // A function-local static, so the module is opened at most once; a failure is kept too, and
  // later calls fail the same way without retrying.
  static const Result<const tarnvik_cb_server_api*> api = openServerModule(serverModuleCandidates());
  if (!api) return Fail(api.error());
  std::unique_ptr<CallbackServer> server(new CallbackServer(*api, std::move(handler)));
  // The module's create may return null; the unique_ptr then frees the object, and the destructor
  // skips destroy.
  if (!server->server_) return Fail("cannot create the callback server");
  return server;
}

CallbackServer::CallbackServer(const tarnvik_cb_server_api* api, CallbackHandler handler)
    : api_(api), handler_(std::move(handler)) {
  server_ = api_->create(dispatch, this);
}

CallbackServer::~CallbackServer() {
  if (server_) api_->destroy(server_);
}

void CallbackServer::dispatch(void* user, const char* path, const tarnvik_cb_request* request,
                              tarnvik_cb_reply* reply) {
  auto* self = static_cast<CallbackServer*>(user);
  // The texts must outlive this call until the module has copied them, which
  // it does before its own handler returns: one per thread is enough.
  thread_local CallbackReply kept;
  try {
    // A null path becomes an empty string, so the handler always gets text to compare.
    kept = self->handler_(CallbackRequest(self->api_, path ? path : "", request));
  } catch (...) {
    // Any exception becomes a plain 500, so nothing is thrown across the module's C boundary.
    kept = CallbackReply{.status = 500, .body = "internal error\n"};
  }
  fill(kept, reply);
}

Result<int> CallbackServer::BindLoopback() {
  int err = 0;
  const int port = api_->bind_loopback(server_, &err);
  // A negative port means failure, with err holding the errno.
  if (port < 0) return Fail(Sprintf("listen tcp 127.0.0.1:0: %s", std::strerror(err)));
  return port;
}

bool CallbackServer::Listen() { return api_->listen(server_) == 1; }
bool CallbackServer::IsRunning() const { return api_->is_running(server_) == 1; }
void CallbackServer::Stop() { api_->stop(server_); }

}  // namespace tarnvik::auth
