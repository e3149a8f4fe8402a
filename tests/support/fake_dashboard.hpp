// A fake live dashboard for the live client's tests: a loopback WebSocket
// server that records the upgrade target and every frame it receives, sends
// the frames a test gives it and closes with the code a test chooses. It can
// serve TLS with a self-signed certificate made for a chosen name.
//
//   fakedash::FakeDashboard dash;                 // or ({.tls = true})
//   run the client against dash.URL("http")
//   auto frames = dash.WaitFrames(2, 10s);        // join, first update
//   dash.Send(R"([null,null,"agent:x","context_edit",{"type":"next","content":"X"}])");
//   dash.CloseWith(1011);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik::fakedash {

struct Options {
  bool tls = false;
  // The certificate's subjectAltName ("IP:127.0.0.1", "DNS:other.test").
  std::string san = "IP:127.0.0.1";
  // A peer that speaks no WebSocket after the upgrade: it reads and drops
  // what comes (no frame is recorded), never answers a close and never
  // closes; SendRaw writes its bytes. Plain connections only.
  bool raw = false;
  // The loopback address it listens on ("::1" for IPv6).
  std::string host = "127.0.0.1";
};

class FakeDashboard {
 public:
  explicit FakeDashboard(Options options = {});
  ~FakeDashboard();
  FakeDashboard(const FakeDashboard&) = delete;
  FakeDashboard& operator=(const FakeDashboard&) = delete;

  int port() const;
  // "<scheme>://127.0.0.1:<port>", or "<scheme>://[::1]:<port>"
  std::string URL(std::string_view scheme) const;
  // The certificate (PEM) a client must trust; "" without TLS.
  std::string CertFile() const;

  // The request target of every upgrade so far, in order.
  std::vector<std::string> Targets() const;
  // Every text frame received, in order, over all connections.
  std::vector<std::string> Frames() const;
  // Waits until at least n frames have arrived (or the time is up) and
  // returns them all.
  std::vector<std::string> WaitFrames(size_t n, std::chrono::milliseconds timeout) const;
  // Waits for an open connection; false when none came in time.
  bool WaitConnected(std::chrono::milliseconds timeout) const;

  // Sends a text frame on the open connection (ignored without one).
  void Send(std::string_view text);
  // Closes the open connection with the code.
  void CloseWith(int code);
  // Writes the bytes as they are on the open connection of a raw dashboard
  // (a frame made by hand: a reserved opcode, a masked frame).
  void SendRaw(std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnvik::fakedash
