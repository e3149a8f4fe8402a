#include "internal/graph/builder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include <re2/re2.h>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"
#include "internal/files/walk.hpp"
#include "internal/graph/goimports.hpp"

namespace tarnvik::graph {
namespace {

// The line readers' limit: a longer line ends the reading of its file, and
// a file without line breaks costs no more than this.
constexpr size_t kMaxLine = 64 * 1024;

// Compiled at first use: a command that builds no graph does not pay for them.
const RE2& pythonImport() {
  static const RE2 re(R"(^(?:from\s+([\w\.]+)|import\s+([\w\.]+)))");
  return re;
}
const RE2& jsImport() {
  static const RE2 re(R"((?:import|require)\s*.*?['"]([^'"]+)['"])");
  return re;
}
const RE2& rubyRequire() {
  static const RE2 re(R"(^(?:require|require_relative)\s+['"]([^'"]+)['"])");
  return re;
}
const RE2& rustUse() {
  static const RE2 re(R"(^use\s+([\w:]+))");
  return re;
}

// A script extension and the TypeScript sources compiled to it, in the
// order tried.
struct ScriptOutput {
  std::string_view js;
  std::string_view ts[2];  // an empty one is no source
};
constexpr ScriptOutput kScriptOutputs[] = {
    {".js", {".ts", ".tsx"}},
    {".jsx", {".tsx"}},
    {".mjs", {".mts"}},
    {".cjs", {".cts"}},
};

std::string_view extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool isSource(std::string_view name) {
  static constexpr std::string_view kExtensions[] = {".go", ".py", ".js", ".ts", ".jsx", ".tsx", ".rb", ".rs"};
  return std::ranges::find(kExtensions, extension(name)) != std::end(kExtensions);
}

std::string_view dirOf(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string joinRel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// Reads a file line by line through a fixed buffer, so a huge file costs no
// more memory than a small one.
class LineReader {
 public:
  // buf is the reader's space, kept by the caller for the next file.
  LineReader(int fd, std::string& buf) : fd_(fd), buf_(buf) {
    if (buf_.size() < 2 * kMaxLine) buf_.resize(2 * kMaxLine);
  }

  // The next line without its terminator; false at the end of the file, on
  // a read error and at a line longer than kMaxLine.
  bool next(std::string_view& line) {
    for (;;) {
      const size_t nl = std::string_view(buf_.data() + start_, end_ - start_).find('\n');
      if (nl != std::string_view::npos) {
        if (nl > kMaxLine) return false;
        line = std::string_view(buf_.data() + start_, nl);
        start_ += nl + 1;
        return true;
      }
      if (end_ - start_ > kMaxLine) return false;
      if (eof_) {
        if (start_ == end_) return false;
        line = std::string_view(buf_.data() + start_, end_ - start_);
        start_ = end_;
        return true;
      }
      if (start_ > 0) {
        std::copy(buf_.begin() + static_cast<ptrdiff_t>(start_), buf_.begin() + static_cast<ptrdiff_t>(end_),
                  buf_.begin());
        end_ -= start_;
        start_ = 0;
      }
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) return false;
        eof_ = true;
        continue;
      }
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::string& buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One build's readers: the Go parser and what the build has learnt of the
// tree's directories.
class Readers {
 public:
  explicit Readers(Builder& b) : b_(b), root_(b.root) {}

  void processFile(const std::string& rel, std::string_view name) {
    // Kept in step with isSource.
    const std::string_view ext = extension(name);
    if (ext == ".go") processGoFile(rel);
    else if (ext == ".py") processPythonFile(rel);
    else if (ext == ".js" || ext == ".ts" || ext == ".jsx" || ext == ".tsx") processJSFile(rel);
    else if (ext == ".rb") processRubyFile(rel);
    else if (ext == ".rs") processRustFile(rel);
  }

 private:
  std::string abs(std::string_view rel) const {
    if (rel == ".") return root_;
    std::string out = root_;
    out += '/';
    out += rel;
    return out;
  }

  // Without blocking: a path met through an import is not known to be a
  // regular file, and a FIFO's plain open waits for a writer.
  int open(std::string_view rel) const { return ::open(abs(rel).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

  // The cleaned root-relative form of a target; none when it leads out of
  // the root, so no file outside the project becomes a node.
  static std::optional<std::string> inside(std::string_view rel) {
    // Every target is joined to the root, where a leading separator means
    // nothing.
    while (rel.starts_with('/')) rel.remove_prefix(1);
    std::string clean = files::Clean(rel);
    if (clean == ".." || clean.starts_with("../")) return std::nullopt;
    return clean;
  }

  bool exists(const std::string& rel) const { return rel.find('\0') == std::string::npos && files::Exists(abs(rel)); }

  // Adds the edge to the first candidate that stays inside the root and
  // exists; whether there was one.
  bool edgeToFirst(const std::string& from, std::initializer_list<std::string> candidates) {
    for (const std::string& c : candidates) {
      auto target = inside(c);
      if (target && exists(*target)) {
        b_.graph.AddEdge(from, *target);
        return true;
      }
    }
    return false;
  }

  // The .go files of a directory under the root as root-relative paths in
  // name order; none when it is not a directory. Listed once per build.
  const std::vector<std::string>& goFilesOf(const std::string& dirRel) {
    auto [it, fresh] = goDirs_.try_emplace(dirRel);
    if (!fresh) return it->second;
    std::vector<std::string>& found = it->second;
    auto clean = inside(dirRel);
    if (!clean || clean->find('\0') != std::string::npos) return found;
    std::vector<std::string> names;
    files::WalkVisitor visit;
    visit.file = [&](const files::WalkEntry& e) {
      if (e.name.ends_with(".go")) names.emplace_back(e.name);
      return true;
    };
    (void)files::Walk(abs(*clean), visit, {.links = files::Links::kFiles, .maxDepth = 1});
    found.reserve(names.size());
    for (const std::string& name : names) found.push_back(*clean == "." ? name : *clean + "/" + name);
    return found;
  }

  // The file's head: read in growing steps until the first declaration that
  // is not an import shows, so a long file is not read whole, and never more
  // than kGoHeadLimit. Reading fails with nothing (the file is passed over
  // silently); a head that does not end within the limit is kTooLong.
  enum class Head { kRead, kUnreadable, kTooLong };
  Head goHead(const std::string& rel, std::string& text) {
    Fd fd(open(rel));
    if (fd.get() < 0) return Head::kUnreadable;
    text.clear();
    size_t step = 16 * 1024;
    for (;;) {
      // A few bytes past the limit show whether a keyword right at it is
      // whole ("func" and the byte after it), so a head that ends at the
      // limit is told from one that goes on.
      constexpr size_t kPast = 8;
      const size_t have = text.size();
      step = std::min(step, kGoHeadLimit + kPast - have);
      text.resize(have + step);
      ssize_t n;
      do n = ::read(fd.get(), text.data() + have, step);
      while (n < 0 && errno == EINTR);
      if (n < 0) return Head::kUnreadable;
      text.resize(have + static_cast<size_t>(n));
      const bool complete = n == 0;
      const size_t end = goHeadEnd(text, complete);
      if (end != std::string_view::npos) {
        if (end > kGoHeadLimit) return Head::kTooLong;
        text.resize(end);
        return Head::kRead;
      }
      if (text.size() >= kGoHeadLimit + kPast) return Head::kTooLong;
      step = std::min<size_t>(step * 2, 4 * 1024 * 1024);
    }
  }

  void processGoFile(const std::string& rel) {
    switch (goHead(rel, headBuf_)) {
      case Head::kRead: break;
      case Head::kUnreadable: return;
      case Head::kTooLong:
        b_.skipped.push_back(
            {rel, Sprintf("its package clause and imports do not end within the first %d MiB", kGoHeadLimit >> 20)});
        return;
    }
    auto imports = go_.imports(headBuf_);
    if (!imports) return;
    b_.graph.AddNode(rel, "file");
    for (const std::string& path : *imports) {
      std::string dir;
      if (const GoModule* m = moduleOf(path)) {
        const std::string_view rest =
            path.size() > m->path.size() ? std::string_view(path).substr(m->path.size() + 1) : std::string_view();
        if (rest.empty()) dir = m->dir.empty() ? "." : m->dir;
        else dir = joinRel(m->dir, rest);
      } else if (path.find('.') == std::string::npos) {
        dir = path;
      } else {
        continue;
      }
      for (const std::string& target : goFilesOf(dir)) b_.graph.AddEdge(rel, target);
    }
  }

  // The module whose path is the longest prefix of an import path (the whole
  // path, or a prefix followed by "/"); none when no module holds it.
  const GoModule* moduleOf(std::string_view path) const {
    const GoModule* best = nullptr;
    for (const GoModule& m : b_.modules) {
      if (m.path.empty() || !path.starts_with(m.path)) continue;
      if (path.size() != m.path.size() && path[m.path.size()] != '/') continue;
      if (!best || m.path.size() > best->path.size()) best = &m;
    }
    return best;
  }

  // Runs the pattern over the file's trimmed lines, handing each first match
  // on. The file gets its node once it opens.
  template <typename F>
  void scanLines(const std::string& rel, F&& onLine) {
    Fd fd(open(rel));
    if (fd.get() < 0) return;
    b_.graph.AddNode(rel, "file");
    LineReader lines(fd.get(), lineBuf_);
    std::string_view line;
    while (lines.next(line)) onLine(base::TrimSpace(line));
  }

  void processPythonFile(const std::string& rel) {
    const std::string_view dir = dirOf(rel);
    scanLines(rel, [&](std::string_view line) {
      std::string from, module;
      if (!RE2::PartialMatch(line, pythonImport(), &from, &module)) return;
      std::string path = from.empty() ? module : from;
      replaceAll(path, ".", "/");
      edgeToFirst(rel, {joinRel(dir, path + ".py"), path + ".py", path + "/__init__.py"});
    });
  }

  void processJSFile(const std::string& rel) {
    const std::string_view dir = dirOf(rel);
    scanLines(rel, [&](std::string_view line) {
      std::string spec;
      if (!RE2::PartialMatch(line, jsImport(), &spec) || !spec.starts_with(".")) return;
      const std::string base = files::Clean(joinRel(dir, spec));
      auto candidate = [&](std::string_view suffix) {
        return base.ends_with(suffix) ? base : base + std::string(suffix);
      };
      if (edgeToFirst(rel, {candidate(".js"), candidate(".ts"), candidate(".jsx"), candidate(".tsx"),
                            candidate("/index.js"), candidate("/index.ts")}))
        return;
      // TypeScript's ES modules import a source by the name of its output:
      // "./types.js" for types.ts.
      for (const auto& [js, ts] : kScriptOutputs) {
        if (!base.ends_with(js)) continue;
        const std::string stem = base.substr(0, base.size() - js.size());
        for (std::string_view suffix : ts)
          if (!suffix.empty() && edgeToFirst(rel, {stem + std::string(suffix)})) return;
        return;
      }
    });
  }

  void processRubyFile(const std::string& rel) {
    const std::string_view dir = dirOf(rel);
    scanLines(rel, [&](std::string_view line) {
      std::string name;
      if (!RE2::PartialMatch(line, rubyRequire(), &name)) return;
      const bool relative = line.find("require_relative") != std::string_view::npos;
      edgeToFirst(rel, {relative ? joinRel(dir, name + ".rb") : "lib/" + name + ".rb"});
    });
  }

  void processRustFile(const std::string& rel) {
    scanLines(rel, [&](std::string_view line) {
      std::string path;
      if (!RE2::PartialMatch(line, rustUse(), &path)) return;
      if (!path.starts_with("crate::") && !path.starts_with("super::")) return;
      if (path.starts_with("crate::")) path.erase(0, 7);
      if (path.starts_with("super::")) path.erase(0, 7);
      replaceAll(path, "::", "/");
      edgeToFirst(rel, {"src/" + path + ".rs", "src/" + path + "/mod.rs"});
    });
  }

  Builder& b_;
  const std::string root_;
  GoImportReader go_;
  std::string headBuf_;
  std::string lineBuf_;
  std::unordered_map<std::string, std::vector<std::string>> goDirs_;
};

// The module path a go.mod declares; empty when it declares none or cannot
// be read.
std::string readModulePath(const std::string& goMod) {
  Fd fd(::open(goMod.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return {};
  std::string buf;
  LineReader lines(fd.get(), buf);
  std::string_view line;
  while (lines.next(line)) {
    const std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.starts_with("module ")) continue;
    std::string_view path = trimmed.substr(7);
    if (const size_t comment = path.find("//"); comment != std::string_view::npos) path = path.substr(0, comment);
    path = base::TrimSpace(path);
    // go.mod allows the path as a quoted string.
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    return std::string(path);
  }
  return {};
}

}  // namespace

Builder NewBuilder(std::string root) {
  Builder b;
  b.root = std::move(root);
  b.cache = NewCache();
  return b;
}

BuildResult Builder::Build() {
  moduleName = readModulePath(files::Join(root, "go.mod"));
  if (auto cached = cache.Get(root)) return BuildResult{std::move(*cached), Error(), {}};

  // The files are read after the walk, once every go.mod the walk meets is
  // known: an import may name a module whose directory comes later.
  modules.push_back({moduleName, ""});
  std::vector<std::pair<std::string, std::string>> sources;  // rel, name
  files::WalkVisitor visit;
  visit.enter = [](const files::WalkEntry& e) {
    return !e.name.starts_with(".") && e.name != "vendor" && e.name != "node_modules";
  };
  visit.file = [&](const files::WalkEntry& f) {
    if (f.name == "go.mod") {
      if (f.depth > 1) modules.push_back({readModulePath(f.path), std::string(dirOf(f.rel))});
    } else if (isSource(f.name)) {
      sources.emplace_back(f.rel, f.name);
    }
    return true;
  };
  Error err = files::Walk(root, visit, {.links = files::Links::kFiles, .failFast = true});
  Readers readers(*this);
  for (const auto& [rel, name] : sources) readers.processFile(rel, name);
  if (!err) (void)cache.Set(root, graph);
  return BuildResult{std::move(graph), err, std::move(skipped)};
}

}  // namespace tarnvik::graph
