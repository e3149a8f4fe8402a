// Test scaffolding shared by the verifier and plan-executor tests: a temp
// directory that is HOME, Go's caches, and real git repositories inside it.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/files/files.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::maestro::testutil {

namespace fs = std::filesystem;

// One Go cache for the whole test binary, so the standard library is built once.
inline const std::string& goCache() {
  static const std::string dir = [] {
    std::string t = (fs::temp_directory_path() / "tarnvik-gocache-XXXXXX").string();
    static char path[256];
    std::snprintf(path, sizeof path, "%s", ::mkdtemp(t.data()));
    std::atexit([] {
      std::error_code ec;
      // Go marks its cache read-only; make it removable first.
      for (const auto& e : fs::recursive_directory_iterator(path, ec))
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
      fs::remove_all(path, ec);
    });
    return std::string(path);
  }();
  return dir;
}

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "tarnvik-maestro-XXXXXX").string();
    tmp = ::mkdtemp(t.data());
    oldHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", tmp.c_str(), 1);
    setenv("GOPATH", (tmp + "/gopath").c_str(), 1);
    setenv("GOCACHE", goCache().c_str(), 1);
    setenv("GOFLAGS", "-mod=mod", 1);
    setenv("GOPROXY", "off", 1);
    setenv("GOTOOLCHAIN", "local", 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) setenv(v, "Test", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) setenv(v, "test@example.com", 1);
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(tmp, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(tmp, ec);
    setenv("HOME", oldHome.c_str(), 1);
  }

  std::string write(const std::string& dir, const std::string& rel, std::string_view content) {
    const std::string p = files::Join(dir, rel);
    EXPECT_TRUE(files::MkdirAll(p.substr(0, p.rfind('/'))));
    EXPECT_TRUE(files::WriteFileAtomic(p, content, 0644));
    return p;
  }

  proc::Outcome sh(const std::string& dir, std::vector<std::string> args) {
    proc::Command c;
    c.args = std::move(args);
    c.dir = dir;
    c.merge_stderr = true;
    return proc::Run(c);
  }

  // A git repository at dir with everything in it committed.
  void gitInit(const std::string& dir) {
    ASSERT_TRUE(sh(dir, {"git", "init", "-q"}).ok());
    ASSERT_TRUE(sh(dir, {"git", "add", "-A"}).ok());
    auto c = sh(dir, {"git", "commit", "-q", "-m", "start"});
    ASSERT_TRUE(c.ok()) << c.combined;
  }

  // A tiny Go module with a passing test, committed, at dir.
  void goModule(const std::string& dir) {
    write(dir, "go.mod", "module example.com/demo\n\ngo 1.19\n");
    write(dir, "main.go", "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(Add(1, 2)) }\n");
    write(dir, "add.go", "package main\n\nfunc Add(a, b int) int { return a + b }\n");
    write(dir, "add_test.go",
          "package main\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {\n\tif Add(2, 2) != 4 {\n"
          "\t\tt.Fatal(\"bad sum\")\n\t}\n}\n");
    write(dir, "README.md", "# demo\n");
    gitInit(dir);
  }

  std::string tmp;
  std::string oldHome;
};

}  // namespace tarnvik::maestro::testutil
