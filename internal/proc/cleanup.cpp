// Scratch directories that an interrupt removes (InterruptCleanup): the
// handler does not unwind the stack, so their owners' own clean-up never runs.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/proc/subprocess.hpp"

namespace tarnvik::proc {
namespace detail {
namespace {

// Fixed slots, so the handler needs no allocation. State 0 is free, 1 being
// filled or emptied, 2 set.
constexpr size_t kCleanupSlots = 8;
struct CleanupSlot {
  std::atomic<int> state{0};
  char path[PATH_MAX]{};  // zeroed: constant-initialised, nothing to run at start
};
CleanupSlot g_cleanup[kCleanupSlots];

// Removes name below parent with everything in it, without allocating, so
// the interrupt handler can call it. Bounded in depth.
void removeTree(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  if (depth > 32) return;
  // Entries deleted while the directory is read may make a pass miss some.
  for (int pass = 0; pass < 3; ++pass) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    alignas(dirent64) char buf[4096];
    for (ssize_t n; (n = ::getdents64(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
        off += entry->d_reclen;
        const char* child = entry->d_name;
        if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0) continue;
        removeTree(fd, child, depth + 1);
      }
    }
    ::close(fd);
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) return;
  }
}

}  // namespace

void removeCleanupDirs() {
  for (CleanupSlot& slot : g_cleanup) {
    int set = 2;
    if (slot.state.compare_exchange_strong(set, 1)) removeTree(AT_FDCWD, slot.path, 0);
  }
}

}  // namespace detail

InterruptCleanup::InterruptCleanup(std::string_view dir) {
  using detail::g_cleanup;
  if (dir.empty() || dir.size() >= PATH_MAX) return;
  for (size_t i = 0; i < detail::kCleanupSlots; ++i) {
    int free = 0;
    if (!g_cleanup[i].state.compare_exchange_strong(free, 1)) continue;
    std::memcpy(g_cleanup[i].path, dir.data(), dir.size());
    g_cleanup[i].path[dir.size()] = '\0';
    g_cleanup[i].state.store(2);
    slot_ = static_cast<int>(i);
    return;
  }
}

InterruptCleanup::~InterruptCleanup() {
  if (slot_ < 0) return;
  int set = 2;
  // Failing means the handler is removing it right now, and then ends us.
  if (detail::g_cleanup[slot_].state.compare_exchange_strong(set, 1)) detail::g_cleanup[slot_].state.store(0);
}

}  // namespace tarnvik::proc
