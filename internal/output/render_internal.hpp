// What the renderer's files share: the nesting bounds, the colour helpers, the
// input guards, the tree built from the parser's events and the writer's entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <md4c.h>

#include "internal/output/output.hpp"

namespace tarnvik::output {

// Nesting from a model answer is bounded: past this many block containers
// (quotes, lists) or inline spans (emphasis, links), the rest of the
// element is printed as plain text at the last prefix. The prefix and the
// recursion then stay small however deep the input nests.
inline constexpr int kMaxBlockDepth = 32;
inline constexpr int kMaxInlineDepth = 16;

// The value of a hexadecimal digit, 0 for any other character.
int hexDigit(char c);
// The SGR parameters of a foreground colour "#rrggbb" at the depth.
std::string colorParams(std::string_view hex, ColorDepth depth);
// The unit n times over.
std::string repeat(std::string_view unit, int n);

// The UTF-8 encoding of a code point; U+FFFD for one that is not a character.
void appendCodePoint(std::string& out, uint32_t cp);
// The text of a character reference as the parser reports it ("&amp;").
void appendEntity(std::string& out, std::string_view ref);

// Bytes the input does not hold, which the parser reads as text and the
// tree turns back into '[' and '-': what stands in for a character that must
// lose its meaning to the parser but not its place in the text.
struct StandIns {
  char bracket = '\x1e', dash = '\x1f';
};

// Two control characters of no meaning to the parser that the input lacks.
StandIns chooseStandIns(std::string_view md);
// The '[' past the bound of open ones in a run of lines, as stand-ins.
void boundBrackets(std::string& md, char standIn);
// The '[' of reference definitions too long, as stand-ins.
void boundDefinitions(std::string& md, char standIn);
// Tables as the parser should see them.
std::string prepareTables(std::string_view md, char standIn);
// The text with the block markers past the bound escaped; none when no line
// has that many.
std::optional<std::string> boundedMarkers(std::string_view md);

// The parsed document, built from the parser's events: one array of nodes
// linked by index, their texts (already decoded) in one pool. Nothing in it
// recurses, so no input can exhaust the stack while it is built or freed.
enum class Kind : uint8_t {
  kDocument,
  kParagraph,
  kHeading,
  kCodeBlock,
  kHtmlBlock,
  kQuote,
  kList,
  kItem,
  kRule,
  kTable,
  kRow,
  kCell,
  kText,
  kCode,
  kHtml,
  kLineBreak,
  kEmph,
  kStrong,
  kStrike,
  kLink,
  kSpan,  // a kind the parser is not asked for, shown as its text
  kImage,
};

constexpr uint32_t kNone = UINT32_MAX;

struct Node {
  Kind kind;
  bool flag = false;    // list: ordered; row: in the header; paragraph: implied by a tight item
  bool tight = false;   // list
  char mark = 0;        // list: the delimiter of its numbers; item: task mark; cell: alignment
  uint32_t number = 0;  // heading level, first number of a list, columns of a table
  uint32_t first = kNone, next = kNone;
  uint32_t at = 0, size = 0;  // the literal text or the link target, in the pool
};

inline bool isBlockKind(Kind k) { return k <= Kind::kCell; }

class Tree {
 public:
  Tree(StandIns standIns, size_t inputSize);

  const Node& at(uint32_t i) const { return nodes_[i]; }
  std::string_view text(const Node& n) const { return std::string_view(pool_).substr(n.at, n.size); }

  static int enterBlock(MD_BLOCKTYPE type, void* detail, void* self);
  static int leaveBlock(MD_BLOCKTYPE type, void*, void* self);
  static int enterSpan(MD_SPANTYPE type, void* detail, void* self);
  static int leaveSpan(MD_SPANTYPE type, void*, void* self);
  static int onText(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self);

 private:
  uint32_t add(Node n);
  void open(Node n);
  void close();
  void closeImplied();
  void inlineHolder();
  void block(MD_BLOCKTYPE type, void* detail);
  void endBlock(MD_BLOCKTYPE type);
  void span(MD_SPANTYPE type, void* detail);
  void endSpan(MD_SPANTYPE);
  Node target(Kind kind, const MD_ATTRIBUTE& a);
  void addText(MD_TEXTTYPE type, std::string_view s);
  void append(MD_TEXTTYPE type, std::string_view s);
  uint32_t pos() const { return static_cast<uint32_t>(pool_.size()); }

  std::vector<Node> nodes_;
  std::string pool_;
  uint32_t current_ = 0;
  // The open nodes from the document down, each with its last child so far.
  struct Open {
    uint32_t node, last = kNone;
  };
  std::vector<Open> open_{{0}};
  bool inHead_ = false;
  StandIns standIns_;
  size_t urlBudget_;
};

// The document of the tree as the options show it; sizeHint is what the
// output is reserved for.
std::string WriteDocument(const RenderOptions& options, const Tree& tree, size_t sizeHint);

}  // namespace tarnvik::output
