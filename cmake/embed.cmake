# Script mode: writes OUT, a C++ source holding FILES as byte arrays. The
# arrays are char, so the table of views over them is a constant: nothing
# runs at start-up to fill it.
set(body "")
set(table "")
set(index 0)
foreach(file ${FILES})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  file(RELATIVE_PATH rel ${BASE} ${file})
  string(APPEND body "const char kData${index}[] = {${bytes}0};\n")
  string(APPEND table "  {\"${rel}\", std::string_view(kData${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated at build time; do not edit.\n#include <span>\n#include \"internal/base/embedded.hpp\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n${body}constinit const tarnvik::base::EmbeddedFile kFiles[] = {\n${table}  {\"\", {}},\n};\n}  // namespace\n\nstd::span<const tarnvik::base::EmbeddedFile> ${FUNCTION}() {\n  return {kFiles, ${index}};\n}\n\n}  // namespace ${NAMESPACE}\n")
file(RENAME ${OUT}.tmp ${OUT})
