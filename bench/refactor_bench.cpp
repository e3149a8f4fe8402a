// The declaration lookups of the signature and type refactorings over a
// generated tree of 5,000 Go files of about 10 KB, the declaration in the
// last file of the walk, against reading every file once in the same run.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/files/files.hpp"
#include "internal/refactor/gocode.hpp"
#include "internal/refactor/signature.hpp"
#include "internal/refactor/types.hpp"

namespace {

using namespace tarnvik;

// Fifty directories of a hundred files each give the 5,000 files; the target declarations go only
// into the file with d == 49 and f == 99.
constexpr int kDirs = 50;
constexpr int kFilesPerDir = 100;

// Pads to two digits, so 7 becomes "07" and name order matches numeric order: "d49/f99.go" sorts
// after every other file. Only values below 100 are passed here.
std::string twoDigits(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// About 10 KB of functions and types, none of them the ones looked up.
std::string refactorSource(int d, int f) {
  // Each file declares its own package from d. The loop adds one struct and one function per turn
  // until the text reaches 10,000 bytes, so every file ends a little past that size. Names are
  // built from f and i (f = 3, i = 0 gives Item3x0 and Join3x0), so none can equal TargetFunc or
  // TargetType.
  std::string s = "package p" + twoDigits(d) + "\n\nimport \"strings\"\n\n";
  for (int i = 0; s.size() < 10000; ++i) {
    const std::string n = std::to_string(f) + "x" + std::to_string(i);
    s += "// Item" + n + " holds one generated record.\ntype Item" + n + " struct {\n\tID int\n\tName string\n}\n\n";
    s += "func Join" + n +
         "(parts []string, sep string) (string, error) {\n\tif len(parts) == 0 {\n"
         "\t\treturn \"\", nil\n\t}\n\treturn strings.Join(parts, sep), nil\n}\n\n";
  }
  return s;
}

// Generates the tree when it is constructed and removes it when it is destroyed.
struct Tree {
  Tree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "refactor-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    for (int d = 0; d < kDirs; ++d) {
      const std::string sub = dir + "/d" + twoDigits(d);
      std::filesystem::create_directories(sub);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string text = refactorSource(d, f);
        // The targets are appended after the filler of the last file, so a lookup that walks in
        // name order reads the rest of the tree before it reaches them.
        if (d == kDirs - 1 && f == kFilesPerDir - 1)
          text += "func TargetFunc(id int) error { return nil }\n\ntype TargetType struct{ ID int }\n";
        std::ofstream(sub + "/f" + twoDigits(f) + ".go") << text;
      }
    }
  }
  ~Tree() { std::filesystem::remove_all(dir); }
  std::string dir;
};

// A function-local static: the first call builds the tree, and every benchmark makes that call
// before its timed loop, so generation is never timed. The static's destructor deletes the tree at
// exit.
const Tree& tree() {
  static const Tree t;
  return t;
}

// The baseline: each file is read once per pass, and the byte total is kept so the reads are not
// optimised away.
void BM_ReadEveryFile(benchmark::State& state) {
  const std::string& dir = tree().dir;
  for (auto _ : state) {
    size_t bytes = 0;
    refactor::walkFiles(dir, false, [&](const std::string& path) {
      // A file that cannot be read adds nothing to the total.
      if (auto text = files::ReadFile(path)) bytes += text->size();
      return true;
    });
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadEveryFile)->Unit(benchmark::kMillisecond);

void BM_FindFunction(benchmark::State& state) {
  refactor::SignatureRefactor r = refactor::NewSignatureRefactor(nullptr, "m", tree().dir);
  for (auto _ : state) {
    auto found = r.findFunction("TargetFunc");
    // Marks the run as failed, so a lookup that misses is not reported as a fast time.
    if (!found) state.SkipWithError("TargetFunc not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindFunction)->Unit(benchmark::kMillisecond);

// The same measurement as BM_FindFunction, for the type lookup.
void BM_FindTypeDefinition(benchmark::State& state) {
  refactor::TypeRefactor r = refactor::NewTypeRefactor(nullptr, "m", tree().dir);
  for (auto _ : state) {
    auto found = r.findTypeDefinition("TargetType");
    if (!found) state.SkipWithError("TargetType not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindTypeDefinition)->Unit(benchmark::kMillisecond);

}  // namespace
