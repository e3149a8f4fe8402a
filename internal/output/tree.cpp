// The tree of a document, built from the parser's events.

#include <algorithm>
#include <string>
#include <string_view>

#include <md4c.h>

#include "internal/base/unicode.hpp"
#include "internal/output/render_internal.hpp"

namespace tarnvik::output {

Tree::Tree(StandIns standIns, size_t inputSize) : standIns_(standIns), urlBudget_(2 * inputSize + 4096) {
  nodes_.push_back({.kind = Kind::kDocument});
  // Reserved, not touched: growing by copies was a large part of the cost.
  nodes_.reserve(inputSize + 16);  // a node takes a byte of input or more
  pool_.reserve(2 * inputSize + 64);
}

int Tree::enterBlock(MD_BLOCKTYPE type, void* detail, void* self) {
  static_cast<Tree*>(self)->block(type, detail);
  return 0;
}

int Tree::leaveBlock(MD_BLOCKTYPE type, void*, void* self) {
  static_cast<Tree*>(self)->endBlock(type);
  return 0;
}

int Tree::enterSpan(MD_SPANTYPE type, void* detail, void* self) {
  static_cast<Tree*>(self)->span(type, detail);
  return 0;
}

int Tree::leaveSpan(MD_SPANTYPE type, void*, void* self) {
  static_cast<Tree*>(self)->endSpan(type);
  return 0;
}

int Tree::onText(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
  static_cast<Tree*>(self)->addText(type, std::string_view(text, size));
  return 0;
}

uint32_t Tree::add(Node n) {
  const auto i = static_cast<uint32_t>(nodes_.size());
  Open& p = open_.back();
  if (p.last == kNone) nodes_[p.node].first = i;
  else nodes_[p.last].next = i;
  p.last = i;
  nodes_.push_back(n);
  return i;
}

void Tree::open(Node n) {
  current_ = add(n);
  open_.push_back({current_});
}

void Tree::close() {
  if (open_.size() < 2) return;
  open_.pop_back();
  current_ = open_.back().node;
}
// A tight list item holds its text without a paragraph; the renderer
// wants one, so it is implied and ends at the item's next block.
void Tree::closeImplied() {
  if (nodes_[current_].kind == Kind::kParagraph && nodes_[current_].flag) close();
}

void Tree::inlineHolder() {
  if (nodes_[current_].kind == Kind::kItem) open({.kind = Kind::kParagraph, .flag = true});
}

void Tree::block(MD_BLOCKTYPE type, void* detail) {
  closeImplied();
  switch (type) {
    case MD_BLOCK_DOC: return;
    case MD_BLOCK_QUOTE: open({.kind = Kind::kQuote}); return;
    case MD_BLOCK_UL: {
      const auto* d = static_cast<MD_BLOCK_UL_DETAIL*>(detail);
      open({.kind = Kind::kList, .tight = d->is_tight != 0});
      return;
    }
    case MD_BLOCK_OL: {
      const auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
      open({.kind = Kind::kList,
            .flag = true,
            .tight = d->is_tight != 0,
            .mark = d->mark_delimiter,
            .number = d->start});
      return;
    }
    case MD_BLOCK_LI: {
      const auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
      open({.kind = Kind::kItem, .mark = d->is_task ? (d->task_mark == ' ' ? ' ' : 'x') : '\0'});
      return;
    }
    case MD_BLOCK_HR: open({.kind = Kind::kRule}); return;
    case MD_BLOCK_H: open({.kind = Kind::kHeading, .number = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level}); return;
    case MD_BLOCK_CODE: open({.kind = Kind::kCodeBlock, .at = pos()}); return;
    case MD_BLOCK_HTML: open({.kind = Kind::kHtmlBlock, .at = pos()}); return;
    case MD_BLOCK_P: open({.kind = Kind::kParagraph}); return;
    case MD_BLOCK_TABLE:
      open({.kind = Kind::kTable, .number = static_cast<MD_BLOCK_TABLE_DETAIL*>(detail)->col_count});
      return;
    case MD_BLOCK_THEAD: inHead_ = true; return;
    case MD_BLOCK_TBODY: inHead_ = false; return;
    case MD_BLOCK_TR: open({.kind = Kind::kRow, .flag = inHead_}); return;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD: {
      const MD_ALIGN a = static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align;
      open({.kind = Kind::kCell, .mark = a == MD_ALIGN_RIGHT ? 'r' : a == MD_ALIGN_CENTER ? 'c' : '\0'});
      return;
    }
  }
}

void Tree::endBlock(MD_BLOCKTYPE type) {
  closeImplied();
  if (type == MD_BLOCK_DOC || type == MD_BLOCK_THEAD || type == MD_BLOCK_TBODY) return;
  close();
}

void Tree::span(MD_SPANTYPE type, void* detail) {
  inlineHolder();
  switch (type) {
    case MD_SPAN_EM: open({.kind = Kind::kEmph}); return;
    case MD_SPAN_STRONG: open({.kind = Kind::kStrong}); return;
    case MD_SPAN_DEL: open({.kind = Kind::kStrike}); return;
    case MD_SPAN_CODE: open({.kind = Kind::kCode, .at = pos()}); return;
    case MD_SPAN_A: open(target(Kind::kLink, static_cast<MD_SPAN_A_DETAIL*>(detail)->href)); return;
    case MD_SPAN_IMG: open(target(Kind::kImage, static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src)); return;
    default: open({.kind = Kind::kSpan}); return;
  }
}

void Tree::endSpan(MD_SPANTYPE) { close(); }

// A link's target, decoded. Every use of a reference definition repeats
// its target, so the targets together get a budget of twice the input:
// past it a link shows its text alone, and no answer can make the
// rendering many times its own size.
Node Tree::target(Kind kind, const MD_ATTRIBUTE& a) {
  Node n{.kind = kind, .at = pos()};
  if (a.size > urlBudget_) return n;
  for (size_t k = 0; a.substr_offsets[k] < a.size; ++k) {
    const std::string_view piece(a.text + a.substr_offsets[k], a.substr_offsets[k + 1] - a.substr_offsets[k]);
    append(a.substr_types[k], piece);
  }
  n.size = pos() - n.at;
  urlBudget_ -= std::min<size_t>(urlBudget_, n.size);
  return n;
}

void Tree::addText(MD_TEXTTYPE type, std::string_view s) {
  const Kind holder = nodes_[current_].kind;
  if (holder == Kind::kCodeBlock || holder == Kind::kHtmlBlock || holder == Kind::kCode) {
    if (type == MD_TEXT_SOFTBR || type == MD_TEXT_BR) s = holder == Kind::kCode ? " " : "\n";
    append(type, s);
    nodes_[current_].size = pos() - nodes_[current_].at;
    return;
  }
  inlineHolder();
  switch (type) {
    case MD_TEXT_BR: add({.kind = Kind::kLineBreak}); return;
    case MD_TEXT_SOFTBR: type = MD_TEXT_NORMAL, s = " "; break;  // shown as a space, kept in the text
    case MD_TEXT_HTML: {
      const uint32_t start = pos();
      append(type, s);
      add({.kind = Kind::kHtml, .at = start, .size = pos() - start});
      return;
    }
    default: break;
  }
  // Adjacent pieces of text (the parser breaks it at references and
  // delimiters) make one node, so the autolink scan sees them whole.
  const uint32_t last = open_.back().last;
  if (last != kNone && nodes_[last].kind == Kind::kText && nodes_[last].at + nodes_[last].size == pos()) {
    append(type, s);
    nodes_[last].size = pos() - nodes_[last].at;
    return;
  }
  const uint32_t start = pos();
  append(type, s);
  add({.kind = Kind::kText, .at = start, .size = pos() - start});
}

// Appends one piece of text as the renderer shows it: references decoded,
// NUL as U+FFFD, the stand-ins as what they stand for, and every byte that is not
// part of well-formed UTF-8 as U+FFFD. Each piece is made well-formed on
// its own, so no two pieces can join into a control character (a lone
// 0xC2 before a removed backtick and a 0x9B after it) when printed.
void Tree::append(MD_TEXTTYPE type, std::string_view s) {
  if (type == MD_TEXT_NULLCHAR) {
    for (size_t i = 0; i < s.size(); ++i) appendCodePoint(pool_, 0xFFFD);
    return;
  }
  if (type == MD_TEXT_ENTITY) {
    appendEntity(pool_, s);
    return;
  }
  for (size_t i = 0; i < s.size();) {
    // Plain ASCII goes in runs; the rest a character at a time.
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80 && s[run] != standIns_.bracket &&
           s[run] != standIns_.dash)
      ++run;
    if (run > i) {
      pool_.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const size_t n = base::UTF8Length(s, i);
    if (n == 0) {
      appendCodePoint(pool_, 0xFFFD);
      ++i;
    } else {
      if (s[i] == standIns_.bracket) pool_ += '[';
      else if (s[i] == standIns_.dash) pool_ += '-';
      else pool_.append(s.substr(i, n));
      i += n;
    }
  }
}

}  // namespace tarnvik::output
