#include "internal/proc/tty.hpp"

#include "internal/proc/proc.hpp"

namespace tarnvik::proc {

bool isInteractiveTTY() {
  Outcome out = Run(Command{.args = {"tty", "-s"}, .inherit_stdin = true});
  return out.exit_code == 0 && !out.error;
}

}  // namespace tarnvik::proc
