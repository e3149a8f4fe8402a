// Path pieces the generators name their files by, in the manner of Go's
// filepath: the extension is the last element's part from its last ".".
#pragma once

#include <string>
#include <string_view>

namespace tarnvik::testgen {

// "" when the last element has no ".".
std::string extension(std::string_view path);
// The last element ("" for a path ending in "/").
std::string baseName(std::string_view path);
// Everything before the last "/": "." without one, "/" for a top-level path.
std::string dirName(std::string_view path);
// text with its first `from` replaced by `to`; unchanged without one.
std::string replaceFirst(std::string_view text, std::string_view from, std::string_view to);

}  // namespace tarnvik::testgen
