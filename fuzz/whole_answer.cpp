// The checks that compare a model's answer with the file it replaces: the
// settings of a configuration file, the headings of a Markdown document,
// the statements of a SQL migration. The first byte picks the kind; the
// rest is the current text, the answer, the key and its value, cut at NUL
// bytes.
// Every input must come back as a verdict, never as a crash or a hang.

#include "internal/tools/configanswer.hpp"
#include "internal/tools/docanswer.hpp"
#include "internal/tools/sqlanswer.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  if (size == 0) return 0;
  static constexpr tools::FileKind kKinds[] = {tools::FileKind::kJSON, tools::FileKind::kYAML, tools::FileKind::kTOML,
                                               tools::FileKind::kEnv, tools::FileKind::kINI};
  const tools::FileKind kind = kKinds[data[0] % std::size(kKinds)];
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Bytes(data + 1, size - 1), 4);
  (void)tools::holdsKey("f", kind, parts[0], parts[2]);
  (void)tools::holdsKey("f", tools::FileKind::kText, parts[0], parts[2]);
  (void)tools::checkChangesOnlyKey("f", kind, parts[0], parts[1], parts[2], parts[3]);
  (void)tools::checkChangesOnlyKey("f", tools::FileKind::kText, parts[0], parts[1], parts[2], parts[3]);
  (void)tools::checkJSONComments("package.json", &parts[0], parts[1]);
  (void)tools::checkKeepsHeadings("README.md", parts[0], parts[1]);
  (void)tools::checkSQLAnswer(parts[1]);
  return 0;
}
