// The socket under the live client: one WebSocket carrying text messages,
// safe for one reader and one writer at the same time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/live/live.hpp"

namespace tarnvik::live {

// The error of a read that ended because the peer closed with 1000.
const Error& NormalClosure();

class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<void> WriteText(std::string_view text) = 0;
  // The next message. A close from the peer is an error: NormalClosure()
  // for code 1000, "websocket: close N[: reason]" for any other.
  virtual Result<std::string> Read() = 0;
  // Ends the connection; blocked and later reads and writes fail.
  virtual void Close() = 0;
};

// Opens the socket, through the proxy when one is given ("" for direct),
// with the limit on everything up to the end of the upgrade. For wss the
// server's certificate is checked against the system's trust store (which
// SSL_CERT_FILE replaces) and must name the host.
Result<std::shared_ptr<Conn>> Dial(const SocketAddress& addr, const std::string& proxy,
                                   std::chrono::milliseconds limit);

}  // namespace tarnvik::live
