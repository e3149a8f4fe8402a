/*
 * Creates uniquely named temporary files and folders from a template of a prefix and six X's, and
 * ties each to a Temporary that deletes it when destroyed unless Keep was called. Each holder also
 * owns a proc::InterruptCleanup registered under the path's absolute name, for the interrupt case.
 * The move operations hand over both the path and that registration, and leave the source with an
 * empty path, so the source's destructor removes nothing.
 */
#include "internal/files/temp.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/format.hpp"
#include "internal/files/files.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::files {
namespace {

Result<std::string> systemTempDir() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Failf("temporary directory: %s", ec.message());
  return dir.string();
}

// Builds the template that mkostemp and mkdtemp fill in: dir, or the system temporary directory
// when dir is empty, joined with prefix followed by six X's.
Result<std::string> nameIn(std::string_view dir, std::string_view prefix) {
  std::string base(dir);
  if (base.empty()) {
    auto tmp = systemTempDir();
    if (!tmp) return Fail(tmp.error());
    base = std::move(*tmp);
  }
  return Join(base, std::string(prefix) + "XXXXXX");
}

}  // namespace

Temporary::Temporary(std::string path, bool dir) : path_(std::move(path)), dir_(dir) {
  // Registered by its absolute name: the handler runs wherever the working
  // directory has gone meanwhile.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path_, ec);
  on_interrupt_ = std::make_unique<proc::InterruptCleanup>(ec ? path_ : absolute.string());
}

Result<Temporary> Temporary::NewFile(std::string_view dir, std::string_view prefix) {
  auto name = nameIn(dir, prefix);
  if (!name) return Fail(name.error());
  // mkostemp replaces the X's in the name's own buffer, so *name becomes the real path; the
  // descriptor is needed only to create the file and is closed at once.
  const int fd = ::mkostemp(name->data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("", errno));
  ::close(fd);
  return Temporary(std::move(*name), false);
}

Result<Temporary> Temporary::NewDir(std::string_view dir, std::string_view prefix) {
  auto name = nameIn(dir, prefix);
  if (!name) return Fail(name.error());
  if (::mkdtemp(name->data()) == nullptr) return Fail(ErrnoError("", errno));
  return Temporary(std::move(*name), true);
}

// Whatever is at the path now is removed at once, so an earlier run's output cannot pass for this
// run's.
Temporary Temporary::Claim(std::string path) {
  Temporary t(std::move(path), false);
  t.remove();
  return t;
}

Temporary Temporary::Adopt(std::string path) { return Temporary(std::move(path), false); }

Temporary::Temporary(Temporary&& other) noexcept
    : path_(std::move(other.path_)),
      dir_(other.dir_),
      kept_(other.kept_),
      on_interrupt_(std::move(other.on_interrupt_)) {
  // An empty path makes the moved-from holder's remove do nothing, so only the new owner deletes
  // the path.
  other.path_.clear();
}

Temporary& Temporary::operator=(Temporary&& other) noexcept {
  if (this != &other) {
    // This holder's own path and registration go first, before the other holder's are taken over.
    remove();
    on_interrupt_.reset();
    path_ = std::move(other.path_);
    dir_ = other.dir_;
    kept_ = other.kept_;
    on_interrupt_ = std::move(other.on_interrupt_);
    other.path_.clear();
  }
  return *this;
}

Temporary::~Temporary() {
  // Removed before the interrupt lets go of it, so no moment leaves it to
  // neither.
  remove();
  on_interrupt_.reset();
}

void Temporary::Keep() {
  kept_ = true;
  on_interrupt_.reset();
}

void Temporary::remove() {
  // Errors are ignored: a destructor cannot report them, and a path that is already gone needs no
  // removal.
  if (path_.empty() || kept_) return;
  std::error_code ignored;
  if (dir_) std::filesystem::remove_all(path_, ignored);
  else ::unlink(path_.c_str());
}

}  // namespace tarnvik::files
