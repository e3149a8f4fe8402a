#include "internal/langdetect/classifier.hpp"

#include <array>
#include <unordered_map>

#include "internal/base/strings.hpp"

namespace tarnvik::langdetect {
namespace {

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

const std::unordered_map<std::string_view, std::string_view>& extensions() {
  static const std::unordered_map<std::string_view, std::string_view> kTable = {
      {".go", "Go"},
      {".py", "Python"},
      {".pyi", "Python"},
      {".pyw", "Python"},
      {".ipynb", "Jupyter Notebook"},
      {".js", "JavaScript"},
      {".mjs", "JavaScript"},
      {".cjs", "JavaScript"},
      {".jsx", "JavaScript"},
      {".ts", "TypeScript"},
      {".tsx", "TypeScript"},
      {".mts", "TypeScript"},
      {".cts", "TypeScript"},
      {".rb", "Ruby"},
      {".rake", "Ruby"},
      {".gemspec", "Ruby"},
      {".ex", "Elixir"},
      {".exs", "Elixir"},
      {".heex", "HTML+EEX"},
      {".eex", "HTML+EEX"},
      {".erl", "Erlang"},
      {".c", "C"},
      {".h", "C"},
      {".cc", "C++"},
      {".cpp", "C++"},
      {".cxx", "C++"},
      {".hpp", "C++"},
      {".hh", "C++"},
      {".hxx", "C++"},
      {".java", "Java"},
      {".kt", "Kotlin"},
      {".kts", "Kotlin"},
      {".scala", "Scala"},
      {".rs", "Rust"},
      {".swift", "Swift"},
      {".m", "Objective-C"},
      {".cs", "C#"},
      {".fs", "F#"},
      {".php", "PHP"},
      {".pl", "Perl"},
      {".pm", "Perl"},
      {".lua", "Lua"},
      {".r", "R"},
      {".jl", "Julia"},
      {".dart", "Dart"},
      {".hs", "Haskell"},
      {".ml", "OCaml"},
      {".clj", "Clojure"},
      {".zig", "Zig"},
      {".sh", "Shell"},
      {".bash", "Shell"},
      {".zsh", "Shell"},
      {".ksh", "Shell"},
      {".fish", "fish"},
      {".ps1", "PowerShell"},
      {".psm1", "PowerShell"},
      {".bat", "Batchfile"},
      {".cmd", "Batchfile"},
      {".mk", "Makefile"},
      {".mak", "Makefile"},
      {".cmake", "CMake"},
      {".dockerfile", "Dockerfile"},
      {".tf", "HCL"},
      {".tfvars", "HCL"},
      {".hcl", "HCL"},
      {".nix", "Nix"},
      {".md", "Markdown"},
      {".markdown", "Markdown"},
      {".mdx", "MDX"},
      {".rst", "reStructuredText"},
      {".adoc", "AsciiDoc"},
      {".asciidoc", "AsciiDoc"},
      {".tex", "TeX"},
      {".html", "HTML"},
      {".htm", "HTML"},
      {".css", "CSS"},
      {".scss", "SCSS"},
      {".sass", "Sass"},
      {".less", "Less"},
      {".vue", "Vue"},
      {".svelte", "Svelte"},
      {".json", "JSON"},
      {".jsonc", "JSON with Comments"},
      {".yaml", "YAML"},
      {".yml", "YAML"},
      {".toml", "TOML"},
      {".xml", "XML"},
      {".csv", "CSV"},
      {".tsv", "TSV"},
      {".sql", "SQL"},
      {".proto", "Protocol Buffer"},
      {".graphql", "GraphQL"},
      {".gql", "GraphQL"},
  };
  return kTable;
}

// Names that say what a file is whatever (or without) its extension.
std::string_view languageOfName(std::string_view name) {
  static const std::unordered_map<std::string_view, std::string_view> kNames = {
      {"Makefile", "Makefile"},
      {"makefile", "Makefile"},
      {"GNUmakefile", "Makefile"},
      {"Dockerfile", "Dockerfile"},
      {"Containerfile", "Dockerfile"},
      {"Gemfile", "Ruby"},
      {"Rakefile", "Ruby"},
      {"Guardfile", "Ruby"},
      {"Vagrantfile", "Ruby"},
      {"CMakeLists.txt", "CMake"},
      {"Justfile", "Just"},
      {"BUILD.bazel", "Starlark"},
      {"WORKSPACE", "Starlark"},
      {".bashrc", "Shell"},
      {".zshrc", "Shell"},
      {".profile", "Shell"},
  };
  if (auto it = kNames.find(name); it != kNames.end()) return it->second;
  if (name.starts_with("Dockerfile.") || name.ends_with(".Dockerfile")) return "Dockerfile";
  if (name.starts_with("Makefile.")) return "Makefile";
  return {};
}

// The interpreter named by a "#!" first line: "#!/bin/sh", "#!/usr/bin/env python3 -u".
std::string_view languageOfShebang(std::string_view content) {
  if (!content.starts_with("#!")) return {};
  std::string_view line = content.substr(2);
  line = line.substr(0, line.find('\n'));
  auto nextWord = [&line]() {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    size_t end = 0;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
    std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
  };
  std::string_view interp = baseName(nextWord());
  if (interp == "env") {
    std::string_view w = nextWord();
    while (w.starts_with("-")) w = nextWord();
    interp = w;
  }
  // python3.11, ruby2.7 and the like name the same languages.
  while (!interp.empty() && ((interp.back() >= '0' && interp.back() <= '9') || interp.back() == '.'))
    interp.remove_suffix(1);
  static const std::unordered_map<std::string_view, std::string_view> kInterpreters = {
      {"sh", "Shell"},    {"bash", "Shell"},      {"zsh", "Shell"},       {"ksh", "Shell"},
      {"dash", "Shell"},  {"ash", "Shell"},       {"fish", "fish"},       {"python", "Python"},
      {"pypy", "Python"}, {"node", "JavaScript"}, {"deno", "TypeScript"}, {"ts-node", "TypeScript"},
      {"ruby", "Ruby"},   {"elixir", "Elixir"},   {"perl", "Perl"},       {"php", "PHP"},
      {"lua", "Lua"},     {"Rscript", "R"},       {"make", "Makefile"},   {"pwsh", "PowerShell"},
  };
  auto it = kInterpreters.find(interp);
  return it == kInterpreters.end() ? std::string_view{} : it->second;
}

}  // namespace

std::string ClassifyFile(std::string_view path, std::string_view content) {
  const std::string_view name = baseName(path);
  if (std::string_view lang = languageOfName(name); !lang.empty()) return std::string(lang);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    const std::string ext = base::ToLower(name.substr(dot));
    if (auto it = extensions().find(ext); it != extensions().end()) return std::string(it->second);
    return {};
  }
  return std::string(languageOfShebang(content));
}

bool IsVendored(std::string_view path) {
  static constexpr std::array<std::string_view, 16> kDirs = {
      "node_modules", "vendor", "third_party", "third-party", "bower_components", "jspm_packages", "Godeps", ".git",
      ".hg",          ".svn",   ".venv",       "venv",        "site-packages",    "__pycache__",   ".tox",   "deps",
  };
  // Compare whole path elements, so "vendorize.go" or "my_deps/" stay ours.
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) break;  // the last element is the file itself
    const std::string_view elem = path.substr(start, end - start);
    for (std::string_view d : kDirs)
      if (elem == d) return true;
    if (elem == ".idea" || elem == ".vscode" || elem == ".tarnvik") return true;
    start = end + 1;
  }
  return false;
}

bool IsGenerated(std::string_view path, std::string_view content) {
  const std::string_view name = baseName(path);
  static constexpr std::array<std::string_view, 8> kLockFiles = {
      "package-lock.json", "yarn.lock",   "pnpm-lock.yaml", "Gemfile.lock",
      "Cargo.lock",        "poetry.lock", "composer.lock",  "mix.lock",
  };
  for (std::string_view lock : kLockFiles)
    if (name == lock) return true;
  if (name == "go.sum") return true;
  for (std::string_view suffix : {".min.js", ".min.css", ".pb.go", "_pb2.py", ".pb.cc", ".pb.h", ".js.map", ".css.map"})
    if (name.ends_with(suffix)) return true;
  if (name.ends_with("_generated.go") || name.ends_with(".gen.go")) return true;
  // The head of a generated file says so ("Code generated by stringer. DO NOT
  // EDIT.", "@generated", "This file was automatically generated").
  const std::string head = base::ToLower(content.substr(0, std::min<size_t>(content.size(), 1024)));
  if (head.find("do not edit") != std::string::npos &&
      (head.find("generated") != std::string::npos || head.find("autogenerated") != std::string::npos))
    return true;
  if (head.find("@generated") != std::string::npos) return true;
  if (head.find("automatically generated") != std::string::npos) return true;
  return false;
}

}  // namespace tarnvik::langdetect
