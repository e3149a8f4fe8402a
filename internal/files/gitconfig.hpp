// git's configuration file format, read the way git reads it, for the
// entries that decide where git finds more configuration and hooks when git
// itself cannot be asked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnvik::files {

struct GitConfigEntry {
  // As git names it: the section and the variable in lower case, a quoted
  // subsection as written ("includeif.gitdir:~/work/.path").
  std::string key;
  std::string value;
  bool has_value = false;  // "[core] bare" alone is a true without a value
};

// The entries of a config file's text in order. git refuses a file with a
// syntax error as a whole; here the entries before the error are kept, as
// every one of them names a place to guard.
std::vector<GitConfigEntry> ScanGitConfig(std::string_view text);

}  // namespace tarnvik::files
