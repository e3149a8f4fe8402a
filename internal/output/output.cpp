// The renderer's public functions and the loading of the Markdown parser.

#include "internal/output/output.hpp"

#include <dlfcn.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <md4c.h>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/output/render_internal.hpp"

namespace tarnvik::output {
namespace {

constexpr int kDefaultWidth = 80;
constexpr std::string_view kSeparatorColor = "#3b4261";

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

// The parser's own reading of bare web addresses costs time with the square
// of their number, so it is left off and the renderer finds them in the
// text itself (autolinked); bare e-mail addresses the parser reads.
constexpr unsigned kParserFlags =
    MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_PERMISSIVEEMAILAUTOLINKS;

// The parser takes sizes of 32 bits, and the tree indexes its texts so.
constexpr size_t kMaxInput = size_t{1} << 30;

// The parser is opened on the first render, not when tarnvik starts: it
// comes as a shared library only, and most commands never render. md_parse
// is the only function of it we call.
using ParseFunction = int (*)(const MD_CHAR*, MD_SIZE, const MD_PARSER*, void*);
constexpr const char* kParserLibrary = "libmd4c.so.0";

Result<ParseFunction> openParser() {
  void* lib = ::dlopen(kParserLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return Failf("cannot load the markdown parser: %s", why ? why : kParserLibrary);
  }
  auto parse = reinterpret_cast<ParseFunction>(::dlsym(lib, "md_parse"));
  if (!parse) return Failf("cannot load the markdown parser: %s has no md_parse", kParserLibrary);
  return parse;
}

// Opened once per process; a failure is kept and given to every render.
const Result<ParseFunction>& parseFunction() {
  static const Result<ParseFunction> loaded = openParser();
  return loaded;
}

// The tree of a text, parsed after the guards have reshaped it where the
// parser's costs would grow faster than the text.
Result<Tree> parseTree(std::string_view markdown) {
  if (markdown.size() > kMaxInput) return Failf("markdown text of %d bytes is too large", markdown.size());
  const Result<ParseFunction>& parse = parseFunction();
  if (!parse) return Fail(parse.error());
  const StandIns standIns = chooseStandIns(markdown);
  const std::optional<std::string> markers = boundedMarkers(markdown);
  std::string text = prepareTables(markers ? std::string_view(*markers) : markdown, standIns.dash);
  boundDefinitions(text, standIns.bracket);
  boundBrackets(text, standIns.bracket);
  Tree tree(standIns, text.size());
  MD_PARSER parser{};
  parser.flags = kParserFlags;
  parser.enter_block = &Tree::enterBlock;
  parser.leave_block = &Tree::leaveBlock;
  parser.enter_span = &Tree::enterSpan;
  parser.leave_span = &Tree::leaveSpan;
  parser.text = &Tree::onText;
  if ((*parse)(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &tree) != 0)
    return Fail("markdown could not be parsed");
  return tree;
}

// The text a heading shows: its text, code and the words of its links and
// images, without its inline HTML. Walked with a stack of its own: the
// spans nest as deep as the text makes them.
std::string shownText(const Tree& tree, uint32_t heading) {
  std::string text;
  std::vector<uint32_t> next{tree.at(heading).first};
  while (!next.empty()) {
    const uint32_t i = next.back();
    next.pop_back();
    if (i == kNone) continue;
    const Node& n = tree.at(i);
    next.push_back(n.next);
    if (n.kind == Kind::kText || n.kind == Kind::kCode) text += tree.text(n);
    else if (n.kind == Kind::kLineBreak) text += ' ';
    if (n.kind != Kind::kCode && n.kind != Kind::kText && n.kind != Kind::kHtml) next.push_back(n.first);
  }
  return base::SqueezeSpace(text);
}

}  // namespace

Result<std::string> Render(std::string_view markdown, const RenderOptions& options) {
  auto tree = parseTree(markdown);
  if (!tree) return Fail(tree.error());
  // Styles and prefixes make the output somewhat longer than the input.
  return WriteDocument(options, *tree, markdown.size() + markdown.size() / 2 + 64);
}

Result<std::vector<OutlineItem>> Outline(std::string_view markdown) {
  auto tree = parseTree(markdown);
  if (!tree) return Fail(tree.error());
  std::vector<OutlineItem> out;
  std::vector<uint32_t> next{tree->at(0).first};
  while (!next.empty()) {
    const uint32_t i = next.back();
    next.pop_back();
    if (i == kNone) continue;
    const Node& n = tree->at(i);
    next.push_back(n.next);
    if (n.kind == Kind::kHeading) out.push_back({static_cast<int>(n.number), shownText(*tree, i)});
    else if (n.kind == Kind::kHtmlBlock) out.push_back({0, std::string(tree->text(n))});
    else if (n.kind == Kind::kQuote || n.kind == Kind::kList || n.kind == Kind::kItem) next.push_back(n.first);
  }
  return out;
}

Theme DetectTheme() {
  // COLORFGBG is "fg;bg" (sometimes "fg;default;bg"); the last field is the
  // background's palette index, where 0-6 and 8 are the dark ones.
  const char* v = std::getenv("COLORFGBG");
  if (!v) return Theme::kLight;
  std::string_view s(v);
  const size_t semi = s.rfind(';');
  if (semi == std::string_view::npos) return Theme::kLight;
  const std::string_view bg = s.substr(semi + 1);
  if (bg.empty() || bg.size() > 2 || !std::all_of(bg.begin(), bg.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Theme::kLight;
  const int index = std::stoi(std::string(bg));
  return (index <= 6 || index == 8) ? Theme::kDark : Theme::kLight;
}

ColorDepth DetectColorDepth() {
  const char* term = std::getenv("TERM");
  if (!term || !*term || std::string_view(term) == "dumb") return ColorDepth::kNone;
  const char* ct = std::getenv("COLORTERM");
  const std::string colorterm = ct ? base::ToLower(ct) : "";
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorDepth::kTrueColor;
  return ColorDepth::k256;
}

Rendered RenderMarkdown(std::string_view markdown) {
  RenderOptions o;
  if (stdoutIsTerminal()) {
    o.theme = DetectTheme();
    o.depth = DetectColorDepth();
  }
  // The renderer shows the control characters of every text it is handed
  // (after references are decoded); on failure the answer is shown so too.
  auto r = Render(markdown, o);
  if (!r) return {base::Printable(markdown), r.error()};
  return {std::move(*r), {}};
}

int GetTerminalWidth() {
  if (!stdoutIsTerminal()) return kDefaultWidth;
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col < 1) return kDefaultWidth;
  return ws.ws_col;
}

std::string Separator() {
  const std::string line = repeat("━", GetTerminalWidth());
  if (!stdoutIsTerminal()) return line;
  const std::string p = colorParams(kSeparatorColor, DetectColorDepth());
  if (p.empty()) return line;
  return "\x1b[" + p + "m" + line + "\x1b[0m";
}

}  // namespace tarnvik::output
