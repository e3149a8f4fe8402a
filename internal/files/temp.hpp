// Temporary files and folders: each goes, with all it holds, when its holder
// goes out of scope, and also when an interrupt ends us first (the handler
// does not unwind the stack, so the holder's own clean-up would never run).
// The interrupt's part is proc::InterruptCleanup's, which the one interrupt
// handler of the process layer works through; at most eight temporaries are
// covered at once, the rest only at scope end.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnvik::proc {
class InterruptCleanup;
}

namespace tarnvik::files {

class Temporary {
 public:
  // A new empty file (mode 0600) or folder (mode 0700) in dir, named prefix
  // and six random characters; an empty dir is the system's temporary
  // directory ($TMPDIR, else /tmp).
  static Result<Temporary> NewFile(std::string_view dir, std::string_view prefix);
  static Result<Temporary> NewDir(std::string_view dir, std::string_view prefix);
  // A fixed path that the holder's work fills (a tool's output file): what
  // is there already goes now, and what is there at the end goes then,
  // unless Keep was called.
  static Temporary Claim(std::string path);
  // A file the holder has just made under a name of its own (an exclusive
  // create): it goes at the end and on an interrupt, unless Keep was called.
  static Temporary Adopt(std::string path);

  Temporary(Temporary&& other) noexcept;
  Temporary& operator=(Temporary&& other) noexcept;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary();

  const std::string& path() const { return path_; }
  // Leaves the path in place: neither the end of scope nor an interrupt
  // removes it then.
  void Keep();

 private:
  Temporary(std::string path, bool dir);
  void remove();

  std::string path_;
  bool dir_ = false;
  bool kept_ = false;
  std::unique_ptr<proc::InterruptCleanup> on_interrupt_;
};

}  // namespace tarnvik::files
