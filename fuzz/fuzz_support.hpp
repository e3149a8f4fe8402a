// Helpers shared by the fuzz targets: splitting one input into parts, a
// scratch folder and a check that stops the run loudly.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik::fuzz {

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input cut at every NUL byte, at most max parts (the last keeps the rest).
inline std::vector<std::string> Parts(std::string_view input, size_t max) {
  std::vector<std::string> out;
  while (out.size() + 1 < max) {
    const size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    out.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  out.emplace_back(input);
  while (out.size() < max) out.emplace_back();
  return out;
}

// A property of the code under test that failed: a crash for the fuzzer.
[[noreturn]] inline void Broken(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}
inline void Check(bool ok, std::string_view what) {
  if (!ok) Broken(what);
}

// A fresh folder under the temporary directory, made once per process and
// removed at its end.
inline const std::string& ScratchDir() {
  // Never freed: the removal at exit runs after static objects are gone.
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* path = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnvik-fuzz-XXXXXX");
    if (::mkdtemp(path->data()) == nullptr) Broken("mkdtemp");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return path;
  }();
  return *dir;
}

}  // namespace tarnvik::fuzz
