// `tarnvik perf bench` and `perf profile` end to end, over real `go test`
// runs of small modules in the sandbox project.

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAllTips =
    "\n💡 Optimization tips:\n"
    "  - Review allocations for hot paths\n"
    "  - Consider object pooling for frequent allocations\n"
    "  - Profile with: tarnvik perf profile\n"
    "  - Compare with: benchstat old.txt new.txt\n";
const std::string kGeneralTips =
    "\n💡 Optimization tips:\n"
    "  - Profile with: tarnvik perf profile\n"
    "  - Compare with: benchstat old.txt new.txt\n";

const std::string kBenchmarks =
    "package m\n\nimport \"testing\"\n\n"
    "var sink []byte\n\n"
    "func BenchmarkFoo(b *testing.B) {\n\tfor i := 0; i < b.N; i++ {\n\t\tsink = make([]byte, 64)\n\t}\n}\n\n"
    "func BenchmarkBar(b *testing.B) {\n\tfor i := 0; i < b.N; i++ {\n\t}\n}\n";
const std::string kPassingTest = "package m\n\nimport \"testing\"\n\nfunc TestOK(t *testing.T) {}\n";

// The path is kept in a string that is never destroyed: the clean-up runs
// at exit, after static objects made later than its registration are gone.
class Perf : public ::testing::Test {
 protected:
  // A fresh module in the project directory holding the files given.
  void module(const std::map<std::string, std::string>& files) {
    fs::remove_all(box.project());
    fs::create_directories(box.project());
    Sandbox::WriteFile(box.project() + "/go.mod", "module example.com/m\n\ngo 1.19\n");
    for (const auto& [path, text] : files) Sandbox::WriteFile(box.project() + "/" + path, text);
  }
  RunResult run(const std::vector<std::string>& args) const {
    // -benchtime keeps each benchmark short; go test takes it from GOFLAGS.
    return box.Run(args, {{"GOCACHE", GoCache()},
                          {"GOPATH", box.home() + "/gopath"},
                          {"GOPROXY", "off"},
                          {"GOFLAGS", "-mod=mod -benchtime=100x"},
                          {"GOTOOLCHAIN", "local"}});
  }

  Sandbox box;
};

TEST_F(Perf, BenchRunsThePatternAndGivesTips) {
  module({{"bench_test.go", kBenchmarks}});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"perf", "bench"}, std::vector<std::string>{"perf", "bench", ""}}) {
    SCOPED_TRACE(args.size());
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("⚡ Running benchmarks...\n")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("BenchmarkFoo"));
    EXPECT_THAT(r.out, HasSubstr("BenchmarkBar"));
    EXPECT_THAT(r.out, HasSubstr("allocs/op"));
    EXPECT_TRUE(r.out.ends_with(kAllTips)) << r.out;
  }

  RunResult one = run({"perf", "bench", "BenchmarkFoo", "extra"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_THAT(one.out, HasSubstr("BenchmarkFoo"));
  EXPECT_THAT(one.out, Not(HasSubstr("BenchmarkBar")));

  // No benchmarks: the tests still run, and only the general tips follow.
  module({{"m_test.go", kPassingTest}});
  RunResult none = run({"perf", "bench"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_THAT(none.out, HasSubstr("PASS\n"));
  EXPECT_TRUE(none.out.ends_with("s\n" + kGeneralTips)) << none.out;
}

TEST_F(Perf, BenchFailsOnAFailedRunEvenWhenAPackagePassed) {
  module({{"bench_test.go", "package m\n\nimport \"testing\"\n\nfunc BenchmarkFoo(b *testing.B) { undefined() }\n"}});
  RunResult broken = run({"perf", "bench"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.out, HasSubstr("undefined"));
  EXPECT_THAT(broken.out, Not(HasSubstr("Optimization tips")));
  // The go tool ends a run that could not be built with status 2.
  EXPECT_TRUE(broken.err.starts_with("Error: benchmarks failed: exit status 2\nUsage:")) << broken.err;

  // One package passes, the other fails: the output holds "PASS", the run failed.
  module({{"bench_test.go", kBenchmarks},
          {"sub/sub_test.go", "package sub\n\nimport \"testing\"\n\nfunc TestNo(t *testing.T) { t.Fatal(\"no\") }\n"}});
  RunResult mixed = run({"perf", "bench"});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_THAT(mixed.out, HasSubstr("PASS"));
  EXPECT_THAT(mixed.out, HasSubstr("--- FAIL: TestNo"));
  EXPECT_THAT(mixed.out, Not(HasSubstr("Optimization tips")));
  EXPECT_TRUE(mixed.err.starts_with("Error: benchmarks failed: exit status 1\nUsage:")) << mixed.err;
}

// The output reaches the user as the tool prints it, byte for byte, and a
// marker split between two writes still counts.
TEST_F(Perf, BenchPassesOnALongOutputAsItWasPrinted) {
  module({});
  const std::string bin = box.home() + "/bin";
  Sandbox::WriteFile(
      bin + "/go",
      "#!/bin/sh\n"
      "awk 'BEGIN { for (i = 1; i <= 60000; i++) printf \"BenchmarkN%d-8 \\t 100 \\t %d ns/op\\n\", i, i }'"
      " > \"$0.printed\"\n"
      "cat \"$0.printed\"\n"
      "printf 'BenchmarkLast-8 \\t 100 \\t 7 ns/op \\t 0 B/op \\t 0 allo'\n"
      "sleep 0.3\n"
      "printf 'cs/op\\nPASS\\n'\n"
      "echo 'ok  \texample.com/m\t0.1s' >&2\n");
  fs::permissions(bin + "/go", fs::perms::owner_all);
  RunResult r = box.Run({"perf", "bench"}, {{"PATH", bin + ":" + std::getenv("PATH")}});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string printed = Sandbox::ReadFile(bin + "/go.printed");
  EXPECT_GT(printed.size(), 2u << 20);
  EXPECT_TRUE(r.out == "⚡ Running benchmarks...\n" + printed +
                           "BenchmarkLast-8 \t 100 \t 7 ns/op \t 0 B/op \t 0 allocs/op\nPASS\n"
                           "ok  \texample.com/m\t0.1s\n" +
                           kAllTips)
      << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 400));
}

TEST_F(Perf, ProfileWritesBothProfilesOrFails) {
  module({{"m_test.go", kPassingTest}});
  RunResult r = run({"perf", "profile"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("🔥 Starting performance profiling...\n")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("ok  \texample.com/m"));
  EXPECT_TRUE(
      r.out.ends_with("\n✅ Profiling complete!\n"
                      "\n📊 Generated profiles:\n"
                      "  - cpu.prof (CPU profile)\n"
                      "  - mem.prof (Memory profile)\n"
                      "\n💡 Analyze with:\n"
                      "  go tool pprof cpu.prof\n"
                      "  go tool pprof mem.prof\n"))
      << r.out;
  EXPECT_GT(fs::file_size(box.project() + "/cpu.prof"), 0u);
  EXPECT_GT(fs::file_size(box.project() + "/mem.prof"), 0u);

  module({{"m_test.go", kPassingTest},
          {"sub/sub_test.go", "package sub\n\nimport \"testing\"\n\nfunc TestSub(t *testing.T) {}\n"}});
  RunResult two = run({"perf", "profile"});
  EXPECT_EQ(two.status, 1);
  EXPECT_THAT(two.err, HasSubstr("cannot use -cpuprofile flag with multiple packages"));
  EXPECT_THAT(two.err, HasSubstr("Error: profiling failed: exit status 1\nUsage:"));
  EXPECT_THAT(two.out, Not(HasSubstr("Profiling complete")));

  // A target narrows it to one package; the profiles still land here.
  RunResult sub = run({"perf", "profile", "./sub"});
  EXPECT_EQ(sub.status, 0) << sub.err;
  EXPECT_TRUE(fs::exists(box.project() + "/cpu.prof"));
  EXPECT_FALSE(fs::exists(box.project() + "/sub/cpu.prof"));
}

}  // namespace
}  // namespace tarnvik::e2e
