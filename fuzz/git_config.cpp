// git configuration files of a repository in the tree, read when git cannot
// be asked: whatever the bytes, the reader ends, every name it gives is
// one git would give (a lower-case variable after its section), and a value
// written back quoted and escaped reads back the same.

#include <cctype>
#include <string>

#include "internal/files/gitconfig.hpp"

#include "fuzz/fuzz_support.hpp"

namespace {

std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\b') out += "\\b";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  const std::string_view text = fuzz::Bytes(data, size);
  for (const files::GitConfigEntry& e : files::ScanGitConfig(text)) {
    const size_t dot = e.key.rfind('.');
    const std::string name = dot == std::string::npos ? e.key : e.key.substr(dot + 1);
    fuzz::Check(!name.empty() && std::isalpha(static_cast<unsigned char>(name[0])) != 0, "a variable without a name");
    for (char c : name) {
      const auto u = static_cast<unsigned char>(c);
      fuzz::Check(std::isdigit(u) != 0 || std::islower(u) != 0 || c == '-', "a variable name git would not give");
    }
    fuzz::Check(e.has_value || e.value.empty(), "a value without an equals sign");
    if (e.value.find('\0') != std::string::npos || e.value.find('\r') != std::string::npos) continue;
    auto again = files::ScanGitConfig("[core]\n\tkey = " + quoted(e.value) + "\n");
    fuzz::Check(again.size() == 1 && again[0].key == "core.key" && again[0].value == e.value,
                "a value does not read back from its quoted text");
  }
  return 0;
}
