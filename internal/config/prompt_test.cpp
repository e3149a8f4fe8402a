/*
 * Tests ReadSecretAnswer against a real pseudo-terminal and against piped string streams.
 * TerminalStdin puts a pseudo-terminal's slave side on standard input and keeps the master side so
 * that keys can be typed and echoed output read back. QuickTyper is the error stream: it types the
 * whole answer the moment the first prompt character is written. So the test fails if echo were
 * switched off only after the prompt.
 */
#include "internal/config/prompt.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>

#include <gtest/gtest.h>

namespace tarnvik::config {
namespace {

// Standard input on a fresh pseudo-terminal while the object lives; the real
// one comes back after.
class TerminalStdin {
 public:
  // Any failed step returns early with saved_ still -1, so ready() reports false and the
  // destructor leaves standard input alone.
  TerminalStdin() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(slave, STDIN_FILENO);
    ::close(slave);
    ::clearerr(stdin);
    // Clears any end-of-file or error state left on stdin and std::cin by earlier reads, so the
    // next read sees the new terminal.
    std::cin.clear();
  }
  ~TerminalStdin() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    }
    if (master_ >= 0) ::close(master_);
    ::clearerr(stdin);
    std::cin.clear();
  }
  TerminalStdin(const TerminalStdin&) = delete;
  TerminalStdin& operator=(const TerminalStdin&) = delete;

  // saved_ is set only once the slave is in place on standard input.
  bool ready() const { return saved_ >= 0; }
  // Keys pressed at the terminal.
  void Type(std::string_view keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  // What the terminal has shown since the last call.
  std::string Shown() const {
    std::string out;
    // Non-blocking, so the loop ends when nothing more is buffered: read returns -1 instead of
    // waiting. The old flags are put back afterwards.
    int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    char buf[256];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::fcntl(master_, F_SETFL, flags);
    return out;
  }
  bool Echoes() const {
    termios t{};
    return ::tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

 private:
  int master_ = -1;
  int saved_ = -1;
};

// A person at the terminal: the moment any of the prompt is written, the
// answer is typed, as fast as a paste.
class QuickTyper : public std::streambuf {
 public:
  QuickTyper(const TerminalStdin& term, std::string answer) : term_(term), answer_(std::move(answer)) {}
  std::string prompt;

 protected:
  // Both write paths record the prompt text and type the answer on the first write only, so later
  // prompt characters never retype it.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    prompt.append(s, size_t(n));
    typeOnce();
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) prompt.push_back(traits_type::to_char_type(c));
    typeOnce();
    return traits_type::not_eof(c);
  }

 private:
  void typeOnce() {
    if (typed_) return;
    typed_ = true;
    term_.Type(answer_);
  }
  const TerminalStdin& term_;
  std::string answer_;
  bool typed_ = false;
};

TEST(ReadSecretAnswer, AnswerTypedTheMomentThePromptShowsIsNotEchoed) {
  TerminalStdin term;
  ASSERT_TRUE(term.ready()) << "no pseudo-terminal";
  ASSERT_TRUE(term.Echoes());
  QuickTyper typer(term, "typed-secret\n");
  std::ostream err(&typer);

  std::optional<std::string> answer = ReadSecretAnswer(std::cin, err, "Enter API key for groq: ");
  EXPECT_EQ(answer, "typed-secret");
  EXPECT_EQ(typer.prompt, "Enter API key for groq: ");
  // The prompt went to err, not to the terminal, so anything shown here could only be the typed
  // answer echoed back.
  EXPECT_EQ(term.Shown(), "");
  // Echo is back for whatever is asked next.
  EXPECT_TRUE(term.Echoes());
}

TEST(ReadSecretAnswer, PipedInputIsReadAsItIs) {
  std::istringstream in("  piped-key  \nrest\n");
  std::ostringstream err;
  EXPECT_EQ(ReadSecretAnswer(in, err, "API Key: "), "piped-key");
  EXPECT_EQ(err.str(), "API Key: ");
  std::istringstream empty;
  // An input with no line gives no answer rather than an empty one.
  EXPECT_EQ(ReadSecretAnswer(empty, err, "API Key: "), std::nullopt);
}

}  // namespace
}  // namespace tarnvik::config
