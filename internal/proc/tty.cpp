/*
 * Asks isatty about descriptor 0; any non-terminal input yields false.
 */
#include "internal/proc/tty.hpp"

#include <unistd.h>

namespace tarnvik::proc {

bool isInteractiveTTY() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace tarnvik::proc
