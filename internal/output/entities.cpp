// The entity table: the character references of HTML and their texts.

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "internal/base/unicode.hpp"
#include "internal/output/render_internal.hpp"

namespace tarnvik::output {

// The UTF-8 encoding of a code point; U+FFFD for one that is not a
// character (a surrogate, zero, or past U+10FFFF), as the reference rules say.
void appendCodePoint(std::string& out, uint32_t cp) { base::AppendUTF8(out, cp == 0 ? 0xFFFD : cp); }

namespace {

struct Entity {
  std::string_view name, text;
};
constexpr Entity kEntities[] = {
#include "internal/output/entities.inc"
};

}  // namespace

// The text of a character reference as the parser reports it ("&amp;",
// "&#27;", "&#x1b;"); a name not in the HTML list stays as written.
void appendEntity(std::string& out, std::string_view ref) {
  if (ref.size() >= 4 && ref[1] == '#') {
    const bool hex = ref[2] == 'x' || ref[2] == 'X';
    uint32_t cp = 0;
    for (char c : ref.substr(hex ? 3 : 2, ref.size() - (hex ? 4 : 3))) {
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(hexDigit(c));
      if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range however long
    }
    appendCodePoint(out, cp);
    return;
  }
  const std::string_view name = ref.substr(1, ref.size() - 2);
  const auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                                   [](const Entity& e, std::string_view n) { return e.name < n; });
  out += it != std::end(kEntities) && it->name == name ? it->text : ref;
}

}  // namespace tarnvik::output
