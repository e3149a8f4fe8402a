// Whether the user sits at a terminal: the test the chat and run commands
// and the chat REPL make before they read standard input.
#pragma once

namespace tarnvik::proc {

// Runs "tty -s" with our own standard input as the child's; true exactly when
// it exits with status 0. False when it exits otherwise or cannot be started.
bool isInteractiveTTY();

}  // namespace tarnvik::proc
