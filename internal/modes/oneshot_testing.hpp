// Test support for the one-shot modes: a temporary HOME whose setup points at
// the fake model server, a small project as the working directory, and
// in-memory streams standing in for standard input, output and error.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/config/home_testing.hpp"
#include "internal/files/files.hpp"
#include "internal/modes/streams.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::modes::testing {

// Captures what a mode writes; `in` is the text standard input holds.
class Streams {
 public:
  explicit Streams(const std::string& in = "") : input_(in) {
    in_ = input_.empty() ? ::fopen("/dev/null", "r") : ::fmemopen(input_.data(), input_.size(), "r");
    out_ = ::open_memstream(&outBuf_, &outSize_);
    err_ = ::open_memstream(&errBuf_, &errSize_);
  }
  ~Streams() {
    ::fclose(in_);
    ::fclose(out_);
    ::fclose(err_);
    ::free(outBuf_);
    ::free(errBuf_);
  }
  ModeIO io() const { return {in_, out_, err_}; }
  std::string out() {
    ::fflush(out_);
    return std::string(outBuf_, outSize_);
  }
  std::string err() {
    ::fflush(err_);
    return std::string(errBuf_, errSize_);
  }

 private:
  std::string input_;
  FILE* in_;
  FILE* out_;
  FILE* err_;
  char* outBuf_ = nullptr;
  char* errBuf_ = nullptr;
  size_t outSize_ = 0, errSize_ = 0;
};

class ModeWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    project = home.dir() + "/project";
    std::filesystem::create_directories(project + "/cmd");
    std::ofstream(project + "/main.go") << "package main\n\nfunc main() {}\n";
    writeSetup("");
    ::setenv("FAKE_API_KEY", "test-key", 1);
    savedCwd = files::CurrentDir();
    ASSERT_EQ(::chdir(project.c_str()), 0);
  }
  void TearDown() override {
    server.Stop();
    ::unsetenv("FAKE_API_KEY");
    (void)::chdir(savedCwd.c_str());
  }

  // The fake backend as the default, with the extra lines under it.
  void writeSetup(const std::string& backendExtra, const std::string& defaultsExtra = "") {
    home.write("setup.yaml", "defaults:\n    backend: fake\n" + defaultsExtra +
                                 "backend:\n    fake:\n        type: openai\n"
                                 "        base_url: " +
                                 server.BaseURL() + "\n        default_model: m-default\n" + backendExtra);
  }

  std::vector<nlohmann::json> bodies() {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.RequestsTo("/chat/completions")) out.push_back(r.BodyJSON());
    return out;
  }

  config::testutil::TempHome home;
  fakemodel::FakeModelServer server;
  std::string project;
  std::string savedCwd;
};

}  // namespace tarnvik::modes::testing
