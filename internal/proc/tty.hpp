// Whether the user sits at a terminal: the test the chat and run commands
// and the chat REPL make before they read standard input.
#pragma once

namespace tarnvik::proc {

// True exactly when our standard input is a terminal.
bool isInteractiveTTY();

}  // namespace tarnvik::proc
