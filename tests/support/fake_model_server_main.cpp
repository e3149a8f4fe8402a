// fake_model_server: the scripted model server as a program, for tests that
// run the built binary.
//
//   fake_model_server [--script FILE] [--record FILE] [--port N]
//
// FILE of --script holds a JSON object of paths to lists of replies (see
// ReplyFromJSON), served in order; --record appends every request as one JSON
// line. The first line on standard output is the port; the server then runs
// until SIGTERM or SIGINT. GET /__requests answers the requests so far.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/base/json.hpp"
#include "internal/files/files.hpp"
#include "tests/support/fake_model_server.hpp"

int main(int argc, char** argv) {
  using namespace tarnvik;
  std::string script_file, record_file;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 < argc && arg == "--script") script_file = argv[++i];
    else if (i + 1 < argc && arg == "--record") record_file = argv[++i];
    else if (i + 1 < argc && arg == "--port") port = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: fake_model_server [--script FILE] [--record FILE] [--port N]\n");
      return 2;
    }
  }

  // Blocked before the server's threads start, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  fakemodel::FakeModelServer server(port);
  if (server.port() == 0) {
    std::fprintf(stderr, "fake_model_server: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  if (!script_file.empty()) {
    auto text = files::ReadFile(script_file);
    if (!text) {
      std::fprintf(stderr, "fake_model_server: %s\n", text.error().message().c_str());
      return 1;
    }
    auto script = base::ParseJSON(*text);
    if (!script) {
      std::fprintf(stderr, "fake_model_server: %s: %s\n", script_file.c_str(), script.error().message().c_str());
      return 1;
    }
    if (auto loaded = server.LoadScript(*script); !loaded) {
      std::fprintf(stderr, "fake_model_server: %s: %s\n", script_file.c_str(), loaded.error().message().c_str());
      return 1;
    }
  }
  if (!record_file.empty()) server.RecordTo(record_file);

  std::printf("%d\n", server.port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.Stop();
  return 0;
}
