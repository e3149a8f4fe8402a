// The checks a model's answer passes before it replaces a project file: the
// first byte picks the kind, the rest is the answer. Every input must come
// back as a verdict, never as a crash.

#include "internal/tools/answercheck.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  if (size == 0) return 0;
  static constexpr tools::FileKind kKinds[] = {tools::FileKind::kText, tools::FileKind::kGo,   tools::FileKind::kJSON,
                                               tools::FileKind::kYAML, tools::FileKind::kTOML, tools::FileKind::kEnv,
                                               tools::FileKind::kINI};
  const tools::FileKind kind = kKinds[data[0] % std::size(kKinds)];
  (void)tools::checkAnswer(fuzz::Bytes(data + 1, size - 1), kind);
  return 0;
}
