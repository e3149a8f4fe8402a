// A message from the live dashboard as the client's reader handles it: a
// loopback dashboard sends the input as one text frame, then closes. An
// edit the client passes on never names a path.

#include <chrono>
#include <thread>

#include "internal/live/live.hpp"
#include "tests/support/fake_dashboard.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  using namespace std::chrono_literals;
  static fakedash::FakeDashboard* dash = new fakedash::FakeDashboard();
  live::Client client(dash->URL("http"), "fuzz");
  std::vector<std::string> types;
  client.OnContextEdit([&](const std::string& type, const std::string&) { types.push_back(type); });
  if (!client.Connect()) fuzz::Broken("connect to the loopback dashboard");
  fuzz::Check(dash->WaitConnected(10s), "dashboard connection");
  dash->Send(fuzz::Bytes(data, size));
  dash->CloseWith(1000);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!client.ReaderDone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
  fuzz::Check(client.ReaderDone(), "the reader ends when the dashboard closes");
  client.Close();
  for (const std::string& type : types)
    fuzz::Check(!type.empty() && type != "." && type != ".." && type.find('/') == std::string::npos,
                "an edit names a path: " + type);
  return 0;
}
