// Model replies as they come off the wire: a loopback server answers the
// chat-completion and Ollama clients with the input's body, cut into chunks
// of random sizes, so the real line splitter and the reply and stream
// decoders read it. Input: client (first byte), status and chunk seed
// (second byte), then the body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/llm/chat_completion.hpp"
#include "internal/llm/ollama.hpp"

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace tarnvik;

// Answers every connection with the reply set last: the status line and
// headers, then the body in the given chunk sizes, then closes.
class LoopbackServer {
 public:
  // Binding port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // serving thread is detached and serves for the rest of the process.
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      fuzz::Broken("loopback listen");
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  // Swaps the reply under mu_; a connection already being served keeps the copy it took.
  void Set(int status, std::string body, unsigned seed) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
    seed_ = seed;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      // A failed accept is retried, so the loop never ends.
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The request is drained first, so the client has finished sending before the reply begins.
      readRequest(c);
      int status;
      std::string body;
      unsigned seed;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Copied under the lock, so Set can run while this reply is written.
        status = status_, body = body_, seed = seed_;
      }
      const std::string head =
          "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
      writeAll(c, head);
      for (size_t at = 0; at < body.size();) {
        // The seed comes from data[1], so one input always cuts its body the same way. Chunks are
        // 1..97 bytes: from seed 0 the next seed is 12345, 12345>>16 is 0, so the first chunk is 1
        // byte.
        seed = seed * 1103515245u + 12345u;
        const size_t n = std::min(body.size() - at, size_t{1} + (seed >> 16) % 97);
        // A failed send ends the body early; the socket is still closed.
        if (!writeAll(c, std::string_view(body).substr(at, n))) break;
        at += n;
      }
      ::close(c);
    }
  }
  // Reads until the end of the headers plus Content-Length body bytes, and stops early on end of
  // file or error. Headers ending at offset 100 with Content-Length 20 give need = 100 + 4 + 20 =
  // 124.
  static void readRequest(int c) {
    std::string in;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      const size_t end = in.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        const size_t at = in.find("Content-Length: ");
        // The length counts only when the header appears before the blank line; 16 is the length
        // of "Content-Length: ".
        if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
        need = end + 4 + length;
      }
    }
  }
  static bool writeAll(int c, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
      const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  unsigned seed_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LoopbackServer* server = [] {
    // Runs once, before the first client is built, so no proxy setting in the environment stays
    // set for the loopback requests.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(v);
    return new LoopbackServer();
  }();
  if (size < 2) return 0;
  // Five of the eight entries are 200. Index data[1]%8 means 13 gives 5, which is 400.
  static const int kStatuses[] = {200, 200, 200, 200, 200, 400, 404, 500};
  server->Set(kStatuses[data[1] % 8], std::string(fuzz::Bytes(data + 2, size - 2)), data[1]);
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  llm::ChatRequest req;
  req.Model = "m";
  req.UserPrompt = "hi";
  Context& ctx = Context::Background();
  // Streamed pieces are dropped; only reading and decoding them is exercised.
  auto ignore = [](std::string_view) {};
  // data[0]%4 picks the path: 0 is the chat-completion whole reply, 1 its stream, 2 the Ollama
  // whole reply, 3 its stream.
  switch (data[0] % 4) {
    case 0: {
      llm::ChatCompletionProvider p = llm::NewChatCompletion(base + "/chat/completions", "fuzz");
      p.APIKey = "k";
      (void)p.Chat(ctx, req);
      break;
    }
    case 1: {
      llm::ChatCompletionProvider p = llm::NewChatCompletion(base + "/chat/completions", "fuzz");
      p.APIKey = "k";
      (void)p.ChatStream(ctx, req, ignore);
      break;
    }
    case 2: (void)llm::NewOllama(base).Chat(ctx, req); break;
    default: (void)llm::NewOllama(base).ChatStream(ctx, req, ignore); break;
  }
  return 0;
}
