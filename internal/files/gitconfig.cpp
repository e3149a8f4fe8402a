#include "internal/files/gitconfig.hpp"

#include <cctype>
#include <cstddef>

namespace tarnvik::files {
namespace {

// git's own character classes: its isspace knows no \v or \f.
bool gitSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool keyChar(int c) { return std::isalnum(c) != 0 || c == '-'; }

constexpr int kEnd = -1;

// The text a character at a time as git's reader hands it out: "\r\n" is
// "\n", and the end of the text reads as one last "\n".
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    if (text_.starts_with("\xef\xbb\xbf")) pos_ = 3;
  }
  int next() {
    if (pos_ >= text_.size()) {
      if (pos_ == text_.size()) {
        ++pos_;
        return '\n';
      }
      return kEnd;
    }
    int c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') c = text_[pos_++];
    return c;
  }
  bool atEnd() const { return pos_ > text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// "[section]", "[section.sub]" or "[section "sub"]", after the "[".
bool header(Reader& in, std::string& name) {
  for (;;) {
    int c = in.next();
    if (c == kEnd || in.atEnd()) return false;
    if (c == ']') return !name.empty();
    if (gitSpace(c)) {
      while (gitSpace(c)) {
        if (c == '\n') return false;
        c = in.next();
      }
      if (c != '"') return false;
      name += '.';
      for (;;) {
        c = in.next();
        if (c == '\n' || c == kEnd) return false;
        if (c == '"') break;
        if (c == '\\') {
          c = in.next();
          if (c == '\n' || c == kEnd) return false;
        }
        name += static_cast<char>(c);
      }
      return in.next() == ']' && !name.empty();
    }
    if (!keyChar(c) && c != '.') return false;
    name += static_cast<char>(std::tolower(c));
  }
}

// The value after "=", to the end of its line: white space around it and
// comments dropped, quotes and escapes taken out, "\" at a line's end
// joining the next. False where git refuses the file.
bool value(Reader& in, std::string& out) {
  bool quote = false, comment = false;
  size_t space = 0;
  for (;;) {
    int c = in.next();
    if (c == kEnd) return false;
    if (c == '\n') return !quote;
    if (comment) continue;
    if (gitSpace(c) && !quote) {
      if (!out.empty()) ++space;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    out.append(space, ' ');
    space = 0;
    if (c == '\\') {
      c = in.next();
      switch (c) {
        case '\n': continue;
        case 't': c = '\t'; break;
        case 'b': c = '\b'; break;
        case 'n': c = '\n'; break;
        case '\\':
        case '"': break;
        default: return false;
      }
      out += static_cast<char>(c);
      continue;
    }
    if (c == '"') {
      quote = !quote;
      continue;
    }
    out += static_cast<char>(c);
  }
}

}  // namespace

std::vector<GitConfigEntry> ScanGitConfig(std::string_view text) {
  std::vector<GitConfigEntry> out;
  Reader in(text);
  std::string section;
  bool comment = false;
  for (;;) {
    int c = in.next();
    if (c == kEnd) break;
    if (c == '\n') {
      if (in.atEnd()) break;
      comment = false;
      continue;
    }
    if (comment || gitSpace(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      section.clear();
      if (!header(in, section)) break;
      continue;
    }
    if (std::isalpha(c) == 0) break;
    GitConfigEntry e;
    e.key = section.empty() ? std::string() : section + ".";
    for (; keyChar(c); c = in.next()) e.key += static_cast<char>(std::tolower(c));
    while (c == ' ' || c == '\t') c = in.next();
    if (c != '\n') {
      if (c != '=' || !value(in, e.value)) break;
      e.has_value = true;
    }
    out.push_back(std::move(e));
    if (in.atEnd()) break;
  }
  return out;
}

}  // namespace tarnvik::files
