// The kernel's table of unix sockets, where any process names the paths:
// whatever the bytes, each path found is absolute, a whole line's end, and
// holds no line break.

#include "internal/proc/subprocess.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  const std::string_view table = fuzz::Bytes(data, size);
  for (const std::string& path : proc::detail::unixSocketPaths(table)) {
    fuzz::Check(!path.empty() && path[0] == '/', "a path that is not absolute");
    fuzz::Check(path.find('\n') == std::string::npos, "a path across lines");
    fuzz::Check(table.find(" " + path + "\n") != std::string_view::npos || table.ends_with(" " + path),
                "a path that does not end a line");
  }
  return 0;
}
