// The C interface between tarnvik and its callback-server module
// (tarnvik-httpserver.so), which holds the HTTP server library. The module is
// opened on first use, so no other command pays for loading that library.
// Nothing but plain C types crosses this line: the two sides may carry their
// own copies of the C++ runtime.
#ifndef TARNVIK_AUTH_SERVER_CALLBACK_SERVER_ABI_H_
#define TARNVIK_AUTH_SERVER_CALLBACK_SERVER_ABI_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARNVIK_CALLBACK_SERVER_ABI_VERSION 1

// A request as the handler sees it; valid only while the handler runs.
typedef struct tarnvik_cb_request tarnvik_cb_request;

// The answer the handler fills in. The texts are copied before the handler's
// caller returns, so they only need to live until then.
typedef struct tarnvik_cb_reply {
  int status;
  const char* content_type;
  const char* body;
  size_t body_len;
  // Adds "X-Content-Type-Options: nosniff".
  int nosniff;
} tarnvik_cb_reply;

// Called on the server's threads for every request; it must not throw.
typedef void (*tarnvik_cb_handler)(void* user, const char* path, const tarnvik_cb_request* request,
                                   tarnvik_cb_reply* reply);

typedef struct tarnvik_cb_server_api {
  int abi_version;
  // A server answering every request through handler; NULL when it cannot be made.
  void* (*create)(tarnvik_cb_handler handler, void* user);
  // Binds 127.0.0.1 on a port the system picks: the port, or -1 with *error set to an errno value.
  int (*bind_loopback)(void* server, int* error);
  // Serves until stopped; 1 when it ended by a stop, 0 when it failed.
  int (*listen)(void* server);
  int (*is_running)(void* server);
  // Ends listen; answers in flight are finished.
  void (*stop)(void* server);
  void (*destroy)(void* server);
  // A query parameter of the request (its first value), or NULL when absent.
  // The text lives until the handler returns; *len gets its length.
  const char* (*param)(const tarnvik_cb_request* request, const char* name, size_t* len);
} tarnvik_cb_server_api;

// The module's one exported symbol.
const tarnvik_cb_server_api* tarnvik_callback_server_api(void);

#ifdef __cplusplus
}
#endif

#endif  // TARNVIK_AUTH_SERVER_CALLBACK_SERVER_ABI_H_
