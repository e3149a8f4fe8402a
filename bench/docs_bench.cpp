// Endpoint discovery over a large Go tree against the syntax layer's bare
// parse of the same files, and the changelog's parse and format of a long
// history.

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/changelog/generator.hpp"
#include "internal/docs/api.hpp"
#include "internal/files/files.hpp"
#include "internal/gosyntax/gosyntax.hpp"

namespace {

using namespace tarnvik;

// There are 2000 files, 40 in each of the packages p0 to p49. Each file holds exactly one route,
// so discovery must return exactly this count.
constexpr int kGoFiles = 2000;

// About 10 KB of Go with one route registration.
std::string routeFile(int i) {
  // The package clause p(i%50) matches the directory goTree writes the file into. Each route path
  // /items/i differs from file to file. Functions are appended until the text reaches 10,000
  // bytes.
  std::string s = "package p" + std::to_string(i % 50) + "\n\nimport \"strings\"\n\n";
  s += "func Register(r Router) {\n\tr.Get(\"/items/" + std::to_string(i) + "\", listItems)\n}\n\n";
  for (int f = 0; s.size() < 10000; ++f) {
    s += "// F" + std::to_string(f) + " joins and counts its words.\nfunc F" + std::to_string(f) +
         "(words []string) (string, int) {\n\tout := strings.Join(words, \" \")\n"
         "\tif len(out) > 10 {\n\t\tout = out[:10]\n\t}\n\tfor i := range words {\n\t\t_ = i\n\t}\n"
         "\treturn out, len(words)\n}\n\n";
  }
  return s;
}

const std::string& goTree() {
  // The tree is made once, on the first call, and the results of WriteFileAtomic are ignored.
  static const std::string root = [] {
    char tmpl[] = "/tmp/tarnvik-docsbench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir);
    (void)files::WriteFileAtomic(dir + "/go.mod", "module example.com/bench\n\ngo 1.19\n");
    for (int i = 0; i < kGoFiles; ++i) {
      const std::string pkg = dir + "/p" + std::to_string(i % 50);
      std::filesystem::create_directories(pkg);
      (void)files::WriteFileAtomic(pkg + "/f" + std::to_string(i) + ".go", routeFile(i));
    }
    return dir;
  }();
  return root;
}

void BM_DiscoverEndpoints(benchmark::State& state) {
  // The generator is built once, so only discoverEndpoints is timed. A count other than one
  // endpoint per file skips the run.
  docs::APIDocGenerator g = docs::NewAPIDocGenerator(nullptr, "", goTree());
  for (auto _ : state) {
    auto found = g.discoverEndpoints("go");
    if (found.size() != kGoFiles) state.SkipWithError("wrong endpoint count");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_DiscoverEndpoints)->Unit(benchmark::kMillisecond);

// The same files read and parsed by the syntax layer alone.
void BM_BareParse(benchmark::State& state) {
  // The paths are collected before the loop, so the directory walk is not timed, but each file's
  // read and parse are.
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(goTree()))
    if (e.path().extension() == ".go") paths.push_back(e.path());
  for (auto _ : state) {
    for (const std::string& p : paths) {
      auto text = files::ReadFile(p);
      auto tree = gosyntax::Parse(std::move(*text));
      benchmark::DoNotOptimize(tree);
    }
  }
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

// A generated history of n log lines, made once per size.
const std::vector<std::string>& logLines(int64_t n) {
  // operator[] inserts an empty vector for a new n, so a non-empty vector means that size is
  // already made. Each line is a 32-character prefix plus i, then "|||", a type from a cycle of
  // eight, a scope on two lines in three, and "!" on every 101st line. For example, i=0 gives
  // "...0|||feat!: change number 0|||body of the change", and i=1 gives "fix(s1)".
  static std::map<int64_t, std::vector<std::string>> made;
  auto& lines = made[n];
  if (!lines.empty()) return lines;
  static const char* kTypes[] = {"feat", "fix", "docs", "chore", "Merge", "refactor", "perf", "style"};
  lines.reserve(n);
  for (int64_t i = 0; i < n; ++i) {
    const std::string type = kTypes[i % 8];
    const std::string scope = i % 3 == 0 ? "" : "(s" + std::to_string(i % 17) + ")";
    lines.push_back("0123456789abcdef0123456789abcdef" + std::to_string(i) + "|||" + type + scope +
                    (i % 101 == 0 ? "!" : "") + ": change number " + std::to_string(i) + "|||body of the change");
  }
  return lines;
}

// Parsing, grouping and formatting are all timed together. SetComplexityN records n, so
// Complexity() fits the cost over 250,000 and 1,000,000 lines.
void BM_ChangelogParseAndFormat(benchmark::State& state) {
  const std::vector<std::string>& lines = logLines(state.range(0));
  changelog::ChangelogGenerator g;
  for (auto _ : state) {
    const changelog::CommitGroups groups = changelog::groupByType(changelog::ChangelogGenerator::parseCommits(lines));
    std::string entry = g.formatChangelog(groups, "", "HEAD");
    benchmark::DoNotOptimize(entry);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ChangelogParseAndFormat)->Arg(250000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
