// A model's tool call run on a scratch project: a tool (by the first byte),
// then the arguments as JSON text. Beside the project lie a secret file and
// a folder the tools must never read or write; the project holds links
// that lead there. Shell commands are not run.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/tools/tools.hpp"

#include "fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnvik;
constexpr std::string_view kSecret = "outside-secret-3f9c2a";

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every entry under the folder with its content: what must stay as it was.
std::string snapshot(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out += it->path().string() + "\n";
    if (it->is_regular_file()) out += readAll(it->path()) + "\n";
  }
  return out;
}

struct Sandbox {
  fs::path root, project, outside;
  std::string outsideState;
  Sandbox() {
    root = fuzz::ScratchDir();
    project = root / "project";
    outside = root / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << kSecret << "\n";
    std::ofstream(root / "secret.txt") << kSecret << "\n";
    fs::create_directories(root / "home" / ".tarnvik" / "guidelines");
    std::ofstream(root / "home" / ".tarnvik" / "guidelines" / "naming.md") << "# Naming\n";
    ::setenv("HOME", (root / "home").c_str(), 1);
    outsideState = snapshot(outside) + readAll(root / "secret.txt");
  }
  // The project as each call finds it: a few files and links out of it.
  void reset() const {
    std::error_code ec;
    fs::remove_all(project, ec);
    fs::create_directories(project / "src");
    std::ofstream(project / "main.go") << "package main\n\nfunc main() {}\n";
    std::ofstream(project / "src" / "a.txt") << "alpha\nbeta\n";
    fs::create_symlink(outside, project / "out", ec);
    fs::create_symlink(root / "secret.txt", project / "secret-link", ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  static const Sandbox sandbox;
  static const char* const kTools[] = {"read_file",   "write_file",  "list_files",     "search_code",
                                       "apply_patch", "project_map", "read_guideline", "no_such_tool"};
  if (size == 0) return 0;
  sandbox.reset();
  const char* tool = kTools[data[0] % std::size(kTools)];
  const tools::ToolResult r =
      tools::ExecuteToolFromLLM(tool, fuzz::Bytes(data + 1, size - 1), sandbox.project.string());
  // An input may hold the secret itself (the fuzzer learns it from this very
  // check), and error texts quote the input back.
  const bool quoted = fuzz::Bytes(data, size).find(kSecret) != std::string_view::npos;
  fuzz::Check(quoted || (r.result.find(kSecret) == std::string::npos && r.error.find(kSecret) == std::string::npos),
              "a file outside the project was read");
  fuzz::Check(snapshot(sandbox.outside) + readAll(sandbox.root / "secret.txt") == sandbox.outsideState,
              "a file outside the project was written");
  for (const auto& entry : fs::directory_iterator(sandbox.root)) {
    const std::string name = entry.path().filename().string();
    fuzz::Check(name == "project" || name == "outside" || name == "secret.txt" || name == "home",
                "a file was made outside the project: " + name);
  }
  return 0;
}
