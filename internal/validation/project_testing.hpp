// Test scaffolding for the runner tests: a temporary project directory that
// is also HOME, an offline Go, a search path the test controls, fake tools
// that replay a committed sample, and the pinned JavaScript tools.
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

namespace tarnvik::validation::testutil {

namespace fs = std::filesystem;

inline std::string sourceDir() {
  const char* s = std::getenv("TARNVIK_SOURCE_DIR");
  return s ? s : ".";
}

// A committed sample of a tool's real output.
inline std::string sample(const std::string& name) {
  auto text = files::ReadFile(sourceDir() + "/internal/validation/testdata/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text ? *text : "";
}

// One Go build cache for the whole test binary, so the standard library is
// compiled once.
inline const std::string& goCache() {
  static const std::string dir = [] {
    std::string t = (fs::temp_directory_path() / "tarnvik-validation-gocache-XXXXXX").string();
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

class Project : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "tarnvik-validation-XXXXXX").string();
    tmp = ::mkdtemp(t.data());
    dir = tmp + "/proj";
    fs::create_directories(dir);
    for (const char* v : {"HOME", "PATH"}) saved.emplace_back(v, std::getenv(v) ? std::getenv(v) : "");
    setenv("HOME", (tmp + "/home").c_str(), 1);
    fs::create_directories(tmp + "/home");
    setenv("GOPATH", (tmp + "/gopath").c_str(), 1);
    setenv("GOCACHE", goCache().c_str(), 1);
    setenv("GOFLAGS", "-mod=mod", 1);
    setenv("GOPROXY", "off", 1);
    setenv("GOTOOLCHAIN", "local", 1);
    setenv("npm_config_update_notifier", "false", 1);
    setenv("NO_COLOR", "1", 1);
    systemPath = saved[1].second;
  }
  void TearDown() override {
    for (const auto& [k, v] : saved) setenv(k.c_str(), v.c_str(), 1);
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(tmp, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(tmp, ec);
  }

  std::string write(const std::string& rel, std::string_view content) {
    const std::string p = files::Join(dir, rel);
    fs::create_directories(fs::path(p).parent_path());
    EXPECT_TRUE(files::WriteFileAtomic(p, content, 0644));
    return p;
  }

  // A tool on a directory of its own, placed first on the search path: it
  // records its arguments one a line in <bin>/<name>.args, prints the sample
  // and exits with the status.
  void fakeTool(const std::string& name, const std::string& sampleName, int status) {
    fs::create_directories(tmp + "/fakebin");
    EXPECT_TRUE(files::WriteFileAtomic(tmp + "/fakebin/" + name + ".out", sample(sampleName)));
    fakeScript(name, "/bin/cat \"$0.out\"\nexit " + std::to_string(status) + "\n");
  }
  // The same with a shell script of its own after the recording.
  void fakeScript(const std::string& name, const std::string& script) {
    const std::string bin = tmp + "/fakebin";
    fs::create_directories(bin);
    const std::string record = "printf '%s\\n' \"$@\" > \"$0.args\"\n";
    EXPECT_TRUE(files::WriteFileAtomic(bin + "/" + name, "#!/bin/sh\n" + record + script, 0755));
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (path.rfind(bin + ":", 0) != 0) setenv("PATH", (bin + ":" + path).c_str(), 1);
  }
  std::string fakeArgs(const std::string& name) {
    auto text = files::ReadFile(tmp + "/fakebin/" + name + ".args");
    return text ? *text : "<not run>";
  }

  // The search path holds only these programs (and the fakes made after).
  void onlyOnPath(const std::vector<std::string>& programs) {
    const std::string bin = tmp + "/onlybin";
    fs::create_directories(bin);
    for (const std::string& p : programs) {
      auto found = proc::LookPath(p);
      ASSERT_TRUE(found.has_value()) << p << " is not installed";
      fs::create_symlink(*found, bin + "/" + p);
    }
    setenv("PATH", bin.c_str(), 1);
  }

  // The pinned JavaScript tools first on the search path.
  void withNodeTools() {
    const std::string bin = sourceDir() + "/tests/tools/node_modules/.bin";
    ASSERT_TRUE(fs::exists(bin + "/jest")) << "JavaScript test tools missing: run scripts/setup.sh";
    setenv("PATH", (bin + ":" + systemPath).c_str(), 1);
  }

  void goModule() { write("go.mod", "module example.com/demo\n\ngo 1.19\n"); }

  std::string tmp, dir, systemPath;
  std::vector<std::pair<std::string, std::string>> saved;
};

}  // namespace tarnvik::validation::testutil
