#include "internal/config/prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace tarnvik::config {
namespace {

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> ReadAnswer(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return trimSpace(line);
}

std::optional<std::string> ReadSecretAnswer(std::istream& in) {
  bool tty = &in == &std::cin && ::isatty(STDIN_FILENO);
  termios saved{};
  if (tty && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  } else {
    tty = false;
  }
  std::optional<std::string> answer = ReadAnswer(in);
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return answer;
}

}  // namespace tarnvik::config
