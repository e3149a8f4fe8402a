// The hold behind files::Update, kept inside the package: every
// read-change-write of a state file goes through Update.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "internal/base/error.hpp"

namespace tarnvik::files {

// How long a run waits for another run's hold on a file before it gives up.
inline constexpr std::chrono::milliseconds kLockWait{10000};

// An exclusive hold on a file that several runs read, change and write back
// (the setup, the keys, the usage counts): taken before the read and let go
// after the rename, so a second run reads what the first one wrote instead of
// both writing over each other. The hold is a flock on "<path>.lock" beside
// the file, so it ends with the process however that ends; a lock file left
// behind by a dead run does not block. A hold is not re-entrant: a run that
// holds a file must not ask for it again.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Lets go before the value ends.
  void Unlock();

 private:
  friend Result<FileLock> LockFile(const std::string& path, std::chrono::milliseconds wait);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the hold on path, waiting up to wait for another run to let go; past
// that the error names the file. The lock file sits beside the name the
// program uses, never beside a link's target: a setup.yaml that links into a
// dotfiles repository leaves no lock file there. A directory that does not
// exist fails with the file system's error: a writer that may create the
// directory does so before it takes the hold.
Result<FileLock> LockFile(const std::string& path, std::chrono::milliseconds wait = kLockWait);

}  // namespace tarnvik::files
