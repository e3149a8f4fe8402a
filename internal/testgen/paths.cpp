/*
 * Splits slash-separated paths at their last "/" and last "." as plain text, without touching the
 * file system, and replaces one substring.
 */
#include "internal/testgen/paths.hpp"

namespace tarnvik::testgen {

std::string baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extension(std::string_view path) {
  const std::string base = baseName(path);
  const size_t dot = base.rfind('.');
  // The dot is searched only in the last element, so "a.b/c" has no extension.
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

std::string dirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "/x" gives "/", while "x" gives ".".
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string replaceFirst(std::string_view text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  out.append(to);
  out.append(text.substr(at + from.size()));
  return out;
}

}  // namespace tarnvik::testgen
