/*
 * Reads console answers one trimmed line at a time. For secrets, terminal echo is turned off
 * before the prompt is written and restored after the line is read, but only when the stream is
 * std::cin on a terminal.
 */
#include "internal/config/prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "internal/base/strings.hpp"

namespace tarnvik::config {

std::optional<std::string> ReadAnswer(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return std::string(base::TrimSpace(line));
}

std::optional<std::string> ReadSecretAnswer(std::istream& in, std::ostream& err, std::string_view prompt) {
  // Only std::cin on a terminal gets echo handling. If the terminal settings cannot be read, tty
  // is cleared, so nothing is changed or restored later.
  bool tty = &in == &std::cin && ::isatty(STDIN_FILENO);
  termios saved{};
  if (tty && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  } else {
    tty = false;
  }
  // Only now: text typed between the prompt and the switch would be echoed.
  err << prompt << std::flush;
  std::optional<std::string> answer = ReadAnswer(in);
  // The saved settings come back even when ReadAnswer found end of input.
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return answer;
}

}  // namespace tarnvik::config
