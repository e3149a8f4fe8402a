// The configuration-change check against answers made from a file: the
// input picks a kind, a handful of settings (some in a section), the key
// and the one other setting to touch. An answer that sets only the key to
// the value asked must pass; one that also changes the other setting, or
// repeats it with another value after it, must be refused.

#include <string>
#include <vector>

#include "internal/tools/configanswer.hpp"

#include "fuzz/fuzz_support.hpp"

namespace {

using tarnvik::tools::FileKind;

struct Entry {
  std::string name, value;
  bool nested;  // in the section "s"
};

// A setting's name or value from the input: lower-case letters and digits,
// never empty.
std::string word(std::string_view bytes, size_t& at, size_t max) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  const size_t n = at < bytes.size() ? 1 + static_cast<unsigned char>(bytes[at++]) % max : 1;
  for (size_t i = 0; i < n; ++i)
    out += kChars[at < bytes.size() ? static_cast<unsigned char>(bytes[at++]) % kChars.size() : i % kChars.size()];
  return out;
}

std::string render(FileKind kind, const std::vector<Entry>& entries, const Entry* extra) {
  std::vector<Entry> top, inner;
  for (const Entry& e : entries) (e.nested ? inner : top).push_back(e);
  if (extra) (extra->nested ? inner : top).push_back(*extra);
  std::string out;
  switch (kind) {
    case FileKind::kEnv:
      for (const Entry& e : top) out += e.name + "=" + e.value + "\n";
      for (const Entry& e : inner) out += "S_" + e.name + "=" + e.value + "\n";
      break;
    case FileKind::kINI:
      for (const Entry& e : top) out += e.name + " = " + e.value + "\n";
      if (!inner.empty()) out += "[s]\n";
      for (const Entry& e : inner) out += e.name + " = " + e.value + "\n";
      break;
    case FileKind::kYAML:
      for (const Entry& e : top) out += e.name + ": v" + e.value + "\n";
      if (!inner.empty()) out += "s:\n";
      for (const Entry& e : inner) out += "  " + e.name + ": v" + e.value + "\n";
      break;
    case FileKind::kTOML:
      for (const Entry& e : top) out += e.name + " = \"" + e.value + "\"\n";
      if (!inner.empty()) out += "[s]\n";
      for (const Entry& e : inner) out += e.name + " = \"" + e.value + "\"\n";
      break;
    default: {
      out = "{";
      bool first = true;
      for (const Entry& e : top)
        out += (first ? "" : ", ") + ("\"" + e.name + "\": \"" + e.value + "\""), first = false;
      if (!inner.empty()) {
        out += std::string(first ? "" : ", ") + "\"s\": {";
        for (size_t i = 0; i < inner.size(); ++i)
          out += (i ? ", " : "") + ("\"" + inner[i].name + "\": \"" + inner[i].value + "\"");
        out += "}";
      }
      out += "}\n";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  if (size < 4) return 0;
  static constexpr FileKind kKinds[] = {FileKind::kEnv, FileKind::kINI, FileKind::kYAML, FileKind::kTOML,
                                        FileKind::kJSON};
  const FileKind kind = kKinds[data[0] % std::size(kKinds)];
  const size_t count = 2 + data[1] % 7;
  const std::string_view bytes = fuzz::Bytes(data + 4, size - 4);
  size_t at = 0;
  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    // The index keeps names apart: no two settings share a path.
    Entry e{word(bytes, at, 6) + "_" + std::to_string(i), word(bytes, at, 12), false};
    e.nested = at < bytes.size() && (static_cast<unsigned char>(bytes[at++]) & 1);
    entries.push_back(std::move(e));
  }
  const size_t key = data[2] % count;
  const size_t other = (key + 1 + data[3] % (count - 1)) % count;
  // The key as a user gives it: its own name, which names one setting, in
  // the case the file spells it (or its .env spelling, which is the name).
  const std::string keyName =
      kind == FileKind::kEnv && entries[key].nested ? "S_" + entries[key].name : entries[key].name;
  const std::string asked = entries[key].value + "9";
  auto value = [&](const std::string& v) { return kind == FileKind::kYAML ? "v" + v : v; };

  const std::string before = render(kind, entries, nullptr);
  std::vector<Entry> sound = entries;
  sound[key].value = asked;
  const std::string soundText = render(kind, sound, nullptr);
  auto ok = tools::checkChangesOnlyKey("f", kind, before, soundText, keyName, value(asked));
  fuzz::Check(ok.has_value(), "an answer that changes only the key is refused: " +
                                  (ok ? std::string() : ok.error().message()) + "\n" + before + "--\n" + soundText);
  auto held = tools::holdsKey("f", kind, before, keyName);
  fuzz::Check(held && *held, "the file does not hold its own key:\n" + before);

  std::vector<Entry> changed = sound;
  changed[other].value += "x";
  const std::string changedText = render(kind, changed, nullptr);
  fuzz::Check(!tools::checkChangesOnlyKey("f", kind, before, changedText, keyName, value(asked)),
              "an answer that changes another setting passes:\n" + before + "--\n" + changedText);

  // The same setting again, with another value, where a reader that takes
  // the last entry would obey it (TOML refuses a second entry as no TOML,
  // JSON keeps the last: either way the answer does not pass).
  Entry again = entries[other];
  again.value += "x";
  const std::string repeated = render(kind, sound, &again);
  fuzz::Check(!tools::checkChangesOnlyKey("f", kind, before, repeated, keyName, value(asked)) ||
                  !tools::checkAnswer(repeated, kind),
              "an answer that repeats another setting passes:\n" + before + "--\n" + repeated);
  return 0;
}
