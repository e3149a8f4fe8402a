#include "internal/repl/lineedit.hpp"

#include <histedit.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/base/unicode.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::repl {
namespace {

constexpr wchar_t kCtrlG = 7;
constexpr wchar_t kBackspace = 8;
constexpr wchar_t kCtrlR = 18;
constexpr wchar_t kDelete = 127;
constexpr wchar_t kReplacement = 0xFFFD;

void appendUTF8(std::string& out, wchar_t wc) { base::AppendUTF8(out, static_cast<uint32_t>(wc)); }

std::string toUTF8(const wchar_t* begin, const wchar_t* end) {
  std::string out;
  for (const wchar_t* p = begin; p < end; ++p) appendUTF8(out, *p);
  return out;
}

std::wstring toWide(std::string_view s) {
  std::wstring out;
  for (size_t i = 0; i < s.size();) {
    const base::UTF8Char ch = base::DecodeUTF8At(s, i);
    out += ch.ok ? static_cast<wchar_t>(ch.cp) : kReplacement;
    i += ch.ok ? ch.len : 1;
  }
  return out;
}

// The editor's own signal handling (EL_SIGNAL) passes a signal on with
// kill(0, ...), to every process of our group: the shell that started us
// and its other jobs too. Ours, installed while a line is read, puts the
// terminal back as it found it and hands the signal to this process alone.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_before[std::size(kEndingSignals)];
bool g_installed[std::size(kEndingSignals)];
struct sigaction g_winch_before;
termios g_cooked;
volatile sig_atomic_t g_cooked_ok = 0;
volatile sig_atomic_t g_resized = 0;

// Only async-signal-safe calls.
void onEndingSignal(int sig) {
  if (g_cooked_ok) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &g_cooked);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == sig) ::sigaction(sig, &g_before[i], nullptr);
  }
  // Pending until this handler returns; then the handling we had before
  // (or the default) ends us.
  ::kill(::getpid(), sig);
}

void onResize(int) { g_resized = 1; }

// Our handlers for the time el_wgets runs; the ones before are put back after.
class EditingSignals {
 public:
  EditingSignals() {
    g_cooked_ok = ::tcgetattr(STDIN_FILENO, &g_cooked) == 0;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onEndingSignal;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      g_installed[i] = false;
      // A signal ignored when we were started stays ignored.
      if (::sigaction(kEndingSignals[i], nullptr, &g_before[i]) != 0 || g_before[i].sa_handler == SIG_IGN) continue;
      g_installed[i] = ::sigaction(kEndingSignals[i], &sa, nullptr) == 0;
    }
    struct sigaction winch {};
    sigemptyset(&winch.sa_mask);
    winch.sa_handler = onResize;  // no SA_RESTART: the read returns, and the editor learns the new width
    ::sigaction(SIGWINCH, &winch, &g_winch_before);
  }
  ~EditingSignals() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (g_installed[i]) ::sigaction(kEndingSignals[i], &g_before[i], nullptr);
    }
    ::sigaction(SIGWINCH, &g_winch_before, nullptr);
    g_cooked_ok = 0;
  }
  EditingSignals(const EditingSignals&) = delete;
  EditingSignals& operator=(const EditingSignals&) = delete;
};

// One byte of standard input: 1, 0 at end of input, -1 on error.
int readByte(EditLine* el, unsigned char& b) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &b, 1);
    if (n == 1) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
    if (g_resized) {
      g_resized = 0;
      el_resize(el);
    }
  }
}

// One character of standard input decoded from UTF-8; a broken sequence
// reads as the replacement character.
int readChar(EditLine* el, wchar_t& wc) {
  std::string seq;
  for (;;) {
    unsigned char b;
    const int r = readByte(el, b);
    if (r != 1) return r;
    seq += static_cast<char>(b);
    const base::UTF8Char ch = base::DecodeUTF8At(seq, 0);
    if (ch.cut) continue;
    wc = ch.ok ? static_cast<wchar_t>(ch.cp) : kReplacement;
    return 1;
  }
}

// The editor draws characters through the C library's wide conversions, so
// they need a UTF-8 locale even when the environment names none.
void useUTF8Locale() {
  const char* current = std::setlocale(LC_CTYPE, "");
  if (!current || std::strcmp(current, "C") == 0 || std::strcmp(current, "POSIX") == 0)
    std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace

struct LineEditor::Impl {
  EditLine* el = nullptr;
  HistoryW* hist = nullptr;
  std::wstring prompt;
};

// The C callbacks of libedit, which find their editor through the client data.
struct EditorCallbacks {
  static LineEditor* self(EditLine* el) {
    void* data = nullptr;
    el_wget(el, EL_CLIENTDATA, &data);
    return static_cast<LineEditor*>(data);
  }
  static wchar_t* prompt(EditLine* el) { return self(el)->impl_->prompt.data(); }
  static int getChar(EditLine* el, wchar_t* out) {
    LineEditor* editor = self(el);
    for (;;) {
      wchar_t wc = 0;
      const int r = readChar(el, wc);
      if (r != 1) return r;
      if (editor->config_.filterInput) {
        auto [filtered, keep] = editor->config_.filterInput(wc);
        if (!keep) continue;
        wc = filtered;
      }
      *out = wc;
      return 1;
    }
  }
  static unsigned char interrupt(EditLine* el, int) {
    LineEditor* editor = self(el);
    editor->interrupted_ = true;
    std::fputs(editor->config_.interruptPrompt.c_str(), stdout);
    std::fflush(stdout);
    return CC_EOF;
  }
  static unsigned char search(EditLine* el, int) { return self(el)->reverseSearch(); }
};

LineEditor::LineEditor(LineEditorConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}

LineEditor::~LineEditor() {
  if (impl_->el) el_end(impl_->el);
  if (impl_->hist) history_wend(impl_->hist);
}

namespace {

// The non-blank lines of a history text, the last limit of them.
std::vector<std::string> historyEntries(std::string_view text, int limit) {
  std::vector<std::string> entries;
  for (std::string_view line : base::SplitLines(text)) {
    if (!base::TrimSpace(line).empty()) entries.emplace_back(line);
  }
  if (limit >= 0 && entries.size() > static_cast<size_t>(limit)) entries.erase(entries.begin(), entries.end() - limit);
  return entries;
}

}  // namespace

Result<std::vector<std::string>> loadHistoryFile(const std::string& path, int limit) {
  auto text = files::ReadRegularFile(path, files::kStateFileLimit);
  if (!text) {
    if (text.error().Is(ErrorCode::kNotFound)) return std::vector<std::string>{};
    return Fail(text.error());
  }
  return historyEntries(*text, limit);
}

Result<void> appendHistoryFile(const std::string& path, const std::string& line, int limit) {
  return files::Update(path, [&](Result<std::string> current) -> Result<std::string> {
    if (!current && !current.error().Is(ErrorCode::kNotFound)) return Fail(current.error());
    std::vector<std::string> entries = historyEntries(current ? *current : std::string(), -1);
    entries.push_back(line);
    if (limit >= 0 && entries.size() > static_cast<size_t>(limit))
      entries.erase(entries.begin(), entries.end() - limit);
    std::string text;
    for (const std::string& entry : entries) text += entry + "\n";
    return text;
  });
}

Result<std::unique_ptr<LineEditor>> NewLineEditor(LineEditorConfig config) {
  std::unique_ptr<LineEditor> editor(new LineEditor(std::move(config)));
  const LineEditorConfig& c = editor->config_;
  if (!c.historyFile.empty()) {
    auto entries = loadHistoryFile(c.historyFile, c.historyLimit);
    if (!entries) return Fail(Errorf("failed to read history file: %w", entries.error()));
    editor->history_ = std::move(*entries);
    editor->saveHistory_ = true;
  }
  useUTF8Locale();
  LineEditor::Impl& impl = *editor->impl_;
  impl.prompt = toWide(c.prompt);
  // The editor draws the line itself (cursor moves, erasing) through the C
  // library's own streams: it writes only the prompt and what is typed.
  impl.el = el_init("tarnvik", stdin, base::RawFile(stdout), base::RawFile(stderr));
  if (!impl.el) return Fail(Errorf("el_init: %s", std::strerror(errno)));
  impl.hist = history_winit();
  if (!impl.hist) return Fail(Errorf("history_init: %s", std::strerror(errno)));
  HistEventW ev;
  history_w(impl.hist, &ev, H_SETSIZE, c.historyLimit);
  for (const std::string& entry : editor->history_) history_w(impl.hist, &ev, H_ENTER, toWide(entry).c_str());

  EditLine* el = impl.el;
  el_wset(el, EL_CLIENTDATA, editor.get());
  el_wset(el, EL_EDITOR, L"emacs");
  // EL_SIGNAL stays off: see EditingSignals.
  el_wset(el, EL_PROMPT, &EditorCallbacks::prompt);
  el_wset(el, EL_HIST, history_w, impl.hist);
  el_wset(el, EL_GETCFN, &EditorCallbacks::getChar);
  // The interrupt key reaches the editor as a key instead of a signal, so the
  // loop can answer it and go on.
  el_wset(el, EL_SETTY, L"-d", L"-isig", nullptr);
  el_wset(el, EL_ADDFN, L"tarnvik-interrupt", L"Interrupt the line", &EditorCallbacks::interrupt);
  el_wset(el, EL_BIND, L"^C", L"tarnvik-interrupt", nullptr);
  el_wset(el, EL_ADDFN, L"tarnvik-search", L"Search the history backwards", &EditorCallbacks::search);
  el_wset(el, EL_BIND, L"^R", L"tarnvik-search", nullptr);
  // No completion: Tab is a character like any other.
  el_wset(el, EL_BIND, L"^I", L"ed-insert", nullptr);
  return editor;
}

void LineEditor::remember(const std::string& line) {
  if (base::TrimSpace(line).empty()) return;
  history_.push_back(line);
  if (history_.size() > static_cast<size_t>(config_.historyLimit))
    history_.erase(history_.begin(), history_.end() - config_.historyLimit);
  HistEventW ev;
  history_w(impl_->hist, &ev, H_ENTER, toWide(line).c_str());
  if (!saveHistory_) return;
  // Losing the history is no reason to stop the chat.
  (void)appendHistoryFile(config_.historyFile, line, config_.historyLimit);
}

ReadResult LineEditor::ReadLine() {
  interrupted_ = false;
  std::fflush(stdout);
  int count = 0;
  errno = 0;
  const wchar_t* line = nullptr;
  {
    EditingSignals signals;
    line = el_wgets(impl_->el, &count);
  }
  if (interrupted_) return {.status = ReadStatus::kInterrupt};
  if (count < 0) return {.status = ReadStatus::kError, .error = Errorf("read: %s", std::strerror(errno))};
  if (!line || count == 0) return {.status = ReadStatus::kEOF};
  const wchar_t* end = line + count;
  if (end > line && end[-1] == L'\n') --end;
  std::string text = toUTF8(line, end);
  remember(text);
  return {.status = ReadStatus::kLine, .line = std::move(text)};
}

unsigned char LineEditor::reverseSearch() {
  EditLine* el = impl_->el;
  const LineInfoW* li = el_wline(el);
  const std::wstring saved(li->buffer, li->lastchar);
  std::string pattern;
  const int none = -1;
  int match = none;
  bool failing = false;
  auto fold = [&](std::string_view s) { return config_.historySearchFold ? base::ToLower(s) : std::string(s); };
  auto find = [&](int from) {
    const std::string p = fold(pattern);
    for (int i = from; i >= 0; --i) {
      if (fold(history_[static_cast<size_t>(i)]).find(p) != std::string::npos) return i;
    }
    return none;
  };
  auto show = [&] {
    const std::string found = match == none ? std::string() : history_[static_cast<size_t>(match)];
    base::WriteRaw(stdout, "\r\x1b[K");
    std::fprintf(stdout, "(%sreverse-i-search)`%s': %s", failing ? "failed " : "", pattern.c_str(), found.c_str());
    std::fflush(stdout);
  };
  auto take = [&](const std::wstring& text) { el_wreplacestr(el, text.c_str()); };
  const int last = static_cast<int>(history_.size()) - 1;
  show();
  for (;;) {
    wchar_t wc = 0;
    if (el_wgetc(el, &wc) != 1) {
      take(saved);
      return CC_REDISPLAY;
    }
    if (wc == kCtrlG) {
      take(saved);
      return CC_REDISPLAY;
    }
    if (wc == kCtrlR) {
      if (!pattern.empty() && match != none) {
        const int older = find(match - 1);
        failing = older == none;
        if (!failing) match = older;
      }
    } else if (wc == kDelete || wc == kBackspace) {
      while (!pattern.empty() && (static_cast<unsigned char>(pattern.back()) & 0xC0) == 0x80) pattern.pop_back();
      if (!pattern.empty()) pattern.pop_back();
      match = pattern.empty() ? none : find(last);
      failing = !pattern.empty() && match == none;
    } else if (wc >= 32) {
      appendUTF8(pattern, wc);
      const int found = find(match == none ? last : match);
      failing = found == none;
      if (!failing) match = found;
    } else {
      // Any other key ends the search with the match on the line and then
      // does its usual work (Enter sends the line).
      take(match == none ? saved : toWide(history_[static_cast<size_t>(match)]));
      const wchar_t again[2] = {wc, 0};
      el_wpush(el, again);
      return CC_REDISPLAY;
    }
    show();
  }
}

}  // namespace tarnvik::repl
