// Test support: a temporary HOME with ~/.tarnvik, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tarnvik::config::testutil {

// Points HOME at a fresh directory for the object's lifetime. The destructor restores the old
// value, or unsets HOME if it was unset. The environment is shared by the whole process, so two
// TempHomes must not be alive at once.
class TempHome {
 public:
  explicit TempHome(bool make_user_dir = true) {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/tarnvik-home-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (const char* h = ::getenv("HOME")) saved_ = h;
    ::setenv("HOME", dir_.c_str(), 1);
    // Passing false leaves ~/.tarnvik missing, for tests of a missing user directory.
    if (make_user_dir) std::filesystem::create_directories(user());
  }
  ~TempHome() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::string user() const { return dir_ + "/.tarnvik"; }
  std::string path(const std::string& name) const { return user() + "/" + name; }

  void write(const std::string& name, const std::string& text) const {
    // write creates any missing parent directories first, so names with subdirectories work.
    std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
    std::ofstream(path(name), std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string dir_;
  std::optional<std::string> saved_;
};

}  // namespace tarnvik::config::testutil
