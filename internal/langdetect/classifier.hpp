// Our own small programming-language classifier behind the language
// breakdown: display names from file names, extensions and shebang lines,
// plus the rules that keep dependency trees and generated files out of it.
#pragma once

#include <string>
#include <string_view>

namespace tarnvik::langdetect {

// The display name ("Go", "Python", "Shell", "Makefile", ...) of a file from
// its path and (the head of) its content; empty when it cannot tell.
std::string ClassifyFile(std::string_view path, std::string_view content);

// Whether the path lies in a dependency or tooling directory rather than in
// the project's own sources.
bool IsVendored(std::string_view path);

// Whether the file was written by a tool: lock files, minified bundles,
// protocol-buffer output, or a head that says so.
bool IsGenerated(std::string_view path, std::string_view content);

}  // namespace tarnvik::langdetect
