// Text that came from outside (model replies, catalog entries, service
// errors, file names) made safe to print on a terminal, and the process's
// standard streams, which do that to everything printed on them.
#pragma once

#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace tarnvik::base {

// The text with every control character other than line feed and tab shown
// in caret form ("^[" for ESC, "^M" for a carriage return, "^?" for DEL),
// the C1 controls as "<U+009B>", the bidirectional embeddings, overrides
// and isolates (U+202A-U+202E, U+2066-U+2069) as "<U+202E>", and a byte of
// 0x80-0x9F outside a UTF-8 sequence as "<0x9B>", so an escape sequence in
// a reply cannot move the cursor, recolour or retitle the user's terminal,
// nor make text read in another order than it is. Everything else,
// multi-byte UTF-8 included, is kept as it is.
std::string Printable(std::string_view text);

// Printable for a value from outside printed inside a line of the
// program's own: a line feed is shown as "\n", so the value cannot start a
// line that reads like ours.
std::string OneLine(std::string_view text);

// The text with each character Printable would show (every control
// character, line feed and tab included, and the bidirectional controls)
// replaced by the replacement: for file names made of outside text.
std::string WithoutControls(std::string_view text, std::string_view replacement = "_");

// Printable for text that arrives in pieces: a UTF-8 sequence cut between
// two pieces is judged whole, so no cut can let a control through.
class PrintableFilter {
 public:
  // Appends the printable form of the piece to out, keeping back the bytes
  // of a sequence the piece ends inside (at most three).
  void Feed(std::string_view piece, std::string& out);
  // Appends what was kept back: the start of a sequence that never ended.
  void Finish(std::string& out);

 private:
  std::string held_;
};

// The columns a terminal gives UTF-8 text: wide and fullwidth characters
// and emoji take two, combining marks none, an emoji made of several code
// points (a variation selector, a keycap, a skin tone, a ZWJ sequence) the
// two of its one picture; an escape sequence ("\x1b[1m") takes none.
int DisplayWidth(std::string_view text);

// Makes the process's standard output and error sanitise: from here on
// stdout, stderr, std::cout, std::cerr and std::clog pass every byte through
// Printable on its way to file descriptors 1 and 2, so no print site, old or
// new, can put outside text on the terminal raw. Buffering stays as the C
// library sets it (standard output line-buffered at a terminal, else fully;
// standard error unbuffered). For the entry point, once, before any output.
void SanitizeStandardStreams();

// An ostream writer that sanitises like the standard streams, over another
// stream: the command framework's output when it is handed a stream of its
// own (a test's string stream).
class SanitizingBuf : public std::streambuf {
 public:
  explicit SanitizingBuf(std::ostream& target) : target_(target) {}
  ~SanitizingBuf() override;
  // Writes text to the target as it is, after what came before.
  void WriteRaw(std::string_view text);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  std::ostream& target_;
  PrintableFilter filter_;
};

// True when the stream already sanitises what is written on it (the
// standard streams after SanitizeStandardStreams, or a SanitizingBuf).
bool Sanitizes(const std::ostream& os);

// The raw channel, for the only writers whose control characters are meant
// for the terminal: the Markdown renderer's styling, the program's own
// colours and line redraws, and the output of the user's own tools (their
// commands, test runners, `ollama pull`). `out << base::Raw(text)` writes
// text unchanged, in order with what was printed before on the stream.
struct Raw {
  std::string_view text;
};
std::ostream& operator<<(std::ostream& os, Raw raw);

// The same for a C stream: stdout and stderr write to their descriptor
// unchanged; any other stream gets the text as it is.
void WriteRaw(std::FILE* f, std::string_view text);

// The descriptor a C stream writes to (the sanitising standard streams
// write to 1 and 2); -1 when it has none.
int FileDescriptor(std::FILE* f);

// The C library's own stream beneath a sanitising standard stream, for a
// library that drives the terminal itself through a FILE (the line
// editor); any other stream is returned as it is. Flush the sanitising
// stream before handing this one on.
std::FILE* RawFile(std::FILE* f);

}  // namespace tarnvik::base
