#include "internal/graph/builder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <unordered_map>

#include <re2/re2.h>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"
#include "internal/files/walk.hpp"
#include "internal/graph/cachefile.hpp"
#include "internal/graph/goimports.hpp"
#include "internal/graph/workers.hpp"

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

// Whether the build walks into a directory of the name (the root's too).
bool entered(std::string_view name) { return !name.starts_with(".") && name != "vendor" && name != "node_modules"; }

// Whether a root-relative file lies below a directory whose name begins
// with ".".
bool underHidden(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view dir = rel.substr(0, slash);
  return dir.starts_with('.') || dir.find("/.") != std::string_view::npos;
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

std::string absOf(const std::string& root, std::string_view rel) {
  if (rel == ".") return root;
  std::string out = root;
  out += '/';
  out += rel;
  return out;
}

// The cleaned root-relative form of a target; none when it leads out of the
// root, so no file outside the project becomes a node.
std::optional<std::string> inside(std::string_view rel) {
  // Every target is joined to the root, where a leading separator means
  // nothing.
  while (rel.starts_with('/')) rel.remove_prefix(1);
  std::string clean = files::Clean(rel);
  if (clean == ".." || clean.starts_with("../")) return std::nullopt;
  return clean;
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

// The directory under the root a Go import names, "." for the root itself;
// none for an import outside the tree's modules that has a dot (another
// module's).
std::optional<std::string> goImportDir(const std::vector<GoModule>& modules, std::string_view path) {
  // The module whose path is the longest prefix of the import path (the
  // whole path, or a prefix followed by "/").
  const GoModule* m = nullptr;
  for (const GoModule& candidate : modules) {
    if (candidate.path.empty() || !path.starts_with(candidate.path)) continue;
    if (path.size() != candidate.path.size() && path[candidate.path.size()] != '/') continue;
    if (!m || candidate.path.size() > m->path.size()) m = &candidate;
  }
  if (m) {
    const std::string_view rest = path.size() > m->path.size() ? path.substr(m->path.size() + 1) : std::string_view();
    if (rest.empty()) return m->dir.empty() ? "." : m->dir;
    return joinRel(m->dir, rest);
  }
  if (path.find('.') == std::string_view::npos) return std::string(path);
  return std::nullopt;
}

// What a worker learnt of one source file: enough for the build to give
// the file its node and edges afterwards, in the walk's order, exactly as a
// reading in that order would.
struct FileScan {
  enum class Kind { kUnread, kGo, kLines } kind = Kind::kUnread;
  bool tooLong = false;  // a Go head that does not end within kGoHeadLimit
  // Of a Go file that parsed: the directories under the root its imports
  // name, in order, each cleaned, so two spellings of one are the same text.
  std::vector<std::string> importDirs;
  std::vector<std::string> targets;  // of a line-read file: the edges, in order
};

// A worker's reader of source files: its own Go parser and buffers. It only
// reads the tree (the graph is filled afterwards on one thread), so
// workers share nothing but the root and the modules.
class FileReader {
 public:
  FileReader(const std::string& root, const std::vector<GoModule>& modules) : root_(root), modules_(modules) {}

  FileScan read(const std::string& rel, std::string_view name) {
    FileScan scan;
    // Kept in step with isSource.
    const std::string_view ext = extension(name);
    if (ext == ".go") readGoFile(rel, scan);
    else if (ext == ".py") readPythonFile(rel, scan);
    else if (ext == ".js" || ext == ".ts" || ext == ".jsx" || ext == ".tsx") readJSFile(rel, scan);
    else if (ext == ".rb") readRubyFile(rel, scan);
    else if (ext == ".rs") readRustFile(rel, scan);
    return scan;
  }

 private:
  std::string abs(std::string_view rel) const { return absOf(root_, rel); }

  // Without blocking: a path met through an import is not known to be a
  // regular file, and a FIFO's plain open waits for a writer.
  int open(std::string_view rel) const { return ::open(abs(rel).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

  bool exists(const std::string& rel) const { return rel.find('\0') == std::string::npos && files::Exists(abs(rel)); }

  // Takes the first candidate that stays inside the root and exists as the
  // file's next edge; whether there was one.
  bool edgeToFirst(FileScan& scan, std::initializer_list<std::string> candidates) const {
    for (const std::string& c : candidates) {
      auto target = inside(c);
      if (target && exists(*target)) {
        scan.targets.push_back(std::move(*target));
        return true;
      }
    }
    return false;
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
      // Read straight into the buffer's space: a head is mostly far shorter
      // than a step, which is not cleared first.
      ssize_t n = 0;
      text.resize_and_overwrite(have + step, [&](char* buf, size_t) {
        do n = ::read(fd.get(), buf + have, step);
        while (n < 0 && errno == EINTR);
        return have + static_cast<size_t>(std::max<ssize_t>(n, 0));
      });
      if (n < 0) return Head::kUnreadable;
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

  void readGoFile(const std::string& rel, FileScan& scan) {
    switch (goHead(rel, headBuf_)) {
      case Head::kRead: break;
      case Head::kUnreadable: return;
      case Head::kTooLong: scan.tooLong = true; return;
    }
    auto imports = go_.imports(headBuf_);
    if (!imports) return;
    scan.kind = FileScan::Kind::kGo;
    for (const std::string& path : *imports) {
      auto dir = goImportDir(modules_, path);
      if (!dir) continue;
      // A directory outside the root has no files of the tree.
      if (auto clean = inside(*dir)) scan.importDirs.push_back(std::move(*clean));
    }
  }

  // Runs the pattern over the file's trimmed lines, handing each first match
  // on. The file gets its node once it opens.
  template <typename F>
  void scanLines(const std::string& rel, FileScan& scan, F&& onLine) {
    Fd fd(open(rel));
    if (fd.get() < 0) return;
    scan.kind = FileScan::Kind::kLines;
    LineReader lines(fd.get(), lineBuf_);
    std::string_view line;
    while (lines.next(line)) onLine(base::TrimSpace(line));
  }

  void readPythonFile(const std::string& rel, FileScan& scan) {
    const std::string_view dir = dirOf(rel);
    scanLines(rel, scan, [&](std::string_view line) {
      std::string from, module;
      if (!RE2::PartialMatch(line, pythonImport(), &from, &module)) return;
      std::string path = from.empty() ? module : from;
      replaceAll(path, ".", "/");
      edgeToFirst(scan, {joinRel(dir, path + ".py"), path + ".py", path + "/__init__.py"});
    });
  }

  void readJSFile(const std::string& rel, FileScan& scan) {
    const std::string_view dir = dirOf(rel);
    scanLines(rel, scan, [&](std::string_view line) {
      std::string spec;
      if (!RE2::PartialMatch(line, jsImport(), &spec) || !spec.starts_with(".")) return;
      const std::string base = files::Clean(joinRel(dir, spec));
      auto candidate = [&](std::string_view suffix) {
        return base.ends_with(suffix) ? base : base + std::string(suffix);
      };
      if (edgeToFirst(scan, {candidate(".js"), candidate(".ts"), candidate(".jsx"), candidate(".tsx"),
                             candidate("/index.js"), candidate("/index.ts")}))
        return;
      // TypeScript's ES modules import a source by the name of its output:
      // "./types.js" for types.ts.
      for (const auto& [js, ts] : kScriptOutputs) {
        if (!base.ends_with(js)) continue;
        const std::string stem = base.substr(0, base.size() - js.size());
        for (std::string_view suffix : ts)
          if (!suffix.empty() && edgeToFirst(scan, {stem + std::string(suffix)})) return;
        return;
      }
    });
  }

  void readRubyFile(const std::string& rel, FileScan& scan) {
    const std::string_view dir = dirOf(rel);
    scanLines(rel, scan, [&](std::string_view line) {
      std::string name;
      if (!RE2::PartialMatch(line, rubyRequire(), &name)) return;
      const bool relative = line.find("require_relative") != std::string_view::npos;
      edgeToFirst(scan, {relative ? joinRel(dir, name + ".rb") : "lib/" + name + ".rb"});
    });
  }

  void readRustFile(const std::string& rel, FileScan& scan) {
    scanLines(rel, scan, [&](std::string_view line) {
      std::string path;
      if (!RE2::PartialMatch(line, rustUse(), &path)) return;
      if (!path.starts_with("crate::") && !path.starts_with("super::")) return;
      if (path.starts_with("crate::")) path.erase(0, 7);
      if (path.starts_with("super::")) path.erase(0, 7);
      replaceAll(path, "::", "/");
      edgeToFirst(scan, {"src/" + path + ".rs", "src/" + path + "/mod.rs"});
    });
  }

  const std::string& root_;
  const std::vector<GoModule>& modules_;
  GoImportReader go_;
  std::string headBuf_;
  std::string lineBuf_;
};

// The .go files of a directory under the root as root-relative paths in
// name order; none when it is not a directory.
std::vector<std::string> goFilesOf(const std::string& root, const std::string& dirRel) {
  std::vector<std::string> found;
  auto clean = inside(dirRel);
  if (!clean || clean->find('\0') != std::string::npos) return found;
  files::WalkVisitor visit;
  visit.file = [&](const files::WalkEntry& e) {
    if (e.name.ends_with(".go"))
      found.push_back(*clean == "." ? std::string(e.name) : *clean + "/" + std::string(e.name));
    return true;
  };
  (void)files::Walk(absOf(root, *clean), visit, {.links = files::Links::kFiles, .maxDepth = 1});
  return found;
}

// Reads the sources on the machine's processors, then fills the graph on
// this thread in the sources' order: the nodes, their IDs and every edge
// list come out as one thread reading the files in turn would make them.
// The .go files of every directory a walk listed, by the directory's
// root-relative path ("." for the root), as goFilesOf would list them.
using Listing = std::unordered_map<std::string, std::vector<std::string>>;

void readSources(Builder& b, const std::vector<std::pair<std::string, std::string>>& sources,
                 Listing* listing = nullptr) {
  std::vector<FileScan> scans(sources.size());
  const size_t workers = workerCount(sources.size());
  std::vector<std::unique_ptr<FileReader>> readers(workers);
  parallelFor(sources.size(), workers, [&](size_t w, size_t i) {
    if (!readers[w]) readers[w] = std::make_unique<FileReader>(b.root, b.modules);
    scans[i] = readers[w]->read(sources[i].first, sources[i].second);
  });
  readers.clear();

  // Every directory the Go imports name, listed once, in parallel too.
  std::vector<std::vector<size_t>> importDirs(scans.size());
  std::unordered_map<std::string, size_t> dirIndex;
  std::vector<const std::string*> dirs;
  for (size_t i = 0; i < scans.size(); ++i) {
    if (scans[i].kind != FileScan::Kind::kGo) continue;
    importDirs[i].reserve(scans[i].importDirs.size());
    for (std::string& dir : scans[i].importDirs) {
      auto [it, added] = dirIndex.try_emplace(std::move(dir), dirs.size());
      if (added) dirs.push_back(&it->first);
      importDirs[i].push_back(it->second);
    }
  }
  std::vector<std::vector<std::string>> dirFiles(dirs.size());
  parallelFor(dirs.size(), workerCount(dirs.size()), [&](size_t, size_t i) {
    if (listing)
      if (auto it = listing->find(*dirs[i]); it != listing->end()) {
        // Each directory is asked for once.
        dirFiles[i] = std::move(it->second);
        return;
      }
    dirFiles[i] = goFilesOf(b.root, *dirs[i]);
  });

  // A directory's files get their nodes at its first import, in name order,
  // as edges to them by path would give them, and their in-lists with them.
  // Distinct directories hold distinct files, and a file's out-list is
  // filled at its own turn only, so a directory imported once more by the
  // same file is all that could repeat an edge.
  std::vector<std::vector<NodeID>> dirNodes(dirs.size());
  std::vector<std::vector<std::vector<NodeID>*>> dirIns(dirs.size());
  std::vector<size_t> lastImporter(dirs.size(), scans.size());
  // How many files import each directory: the length its files' in-lists
  // reach, so each is allocated once.
  std::vector<size_t> importers(dirs.size());
  for (size_t i = 0; i < scans.size(); ++i)
    for (const size_t d : importDirs[i])
      if (lastImporter[d] != i) {
        lastImporter[d] = i;
        ++importers[d];
      }
  std::fill(lastImporter.begin(), lastImporter.end(), scans.size());
  Graph& g = b.graph;
  g.Nodes.reserve(g.Nodes.size() + scans.size());
  g.Paths.reserve(g.Paths.size() + scans.size());
  for (size_t i = 0; i < scans.size(); ++i) {
    const std::string& rel = sources[i].first;
    const FileScan& scan = scans[i];
    if (scan.tooLong)
      b.skipped.push_back(
          {rel, Sprintf("its package clause and imports do not end within the first %d MiB", kGoHeadLimit >> 20)});
    if (scan.kind == FileScan::Kind::kUnread) continue;
    const NodeID from = g.AddNode(rel, "file");
    if (scan.kind == FileScan::Kind::kGo) {
      std::vector<NodeID>* out = nullptr;
      for (const size_t d : importDirs[i]) {
        if (lastImporter[d] == i || dirFiles[d].empty()) continue;
        lastImporter[d] = i;
        if (dirNodes[d].empty()) {
          dirNodes[d].reserve(dirFiles[d].size());
          for (const std::string& target : dirFiles[d]) dirNodes[d].push_back(g.AddNode(target, "file"));
          dirIns[d].reserve(dirNodes[d].size());
          for (const NodeID to : dirNodes[d]) {
            std::vector<NodeID>* in = &g.InEdges[to];
            in->reserve(in->size() + importers[d]);
            dirIns[d].push_back(in);
          }
        }
        if (!out) {
          out = &g.OutEdges[from];
          size_t edges = 0;
          for (const size_t e : importDirs[i]) edges += dirFiles[e].size();
          out->reserve(edges);
        }
        out->insert(out->end(), dirNodes[d].begin(), dirNodes[d].end());
        for (std::vector<NodeID>* in : dirIns[d]) in->push_back(from);
      }
    } else {
      for (const std::string& target : scan.targets) g.AddEdge(rel, target);
    }
  }
}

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
  auto take = [&](const files::WalkEntry& f) {
    if (f.name == "go.mod") {
      if (f.depth > 1) modules.push_back({readModulePath(f.path), std::string(dirOf(f.rel))});
    } else if (isSource(f.name)) {
      sources.emplace_back(f.rel, f.name);
    }
  };
  const files::WalkOptions options{.links = files::Links::kFiles, .failFast = true};

  // One walk lists the sources and the cache's fingerprint: the fingerprint
  // enters the hidden directories the build passes by, so the build takes
  // only the files outside them.
  // It keeps the .go files of each directory it lists too, which the Go
  // imports would otherwise list again.
  std::vector<FingerprintFile> listed;
  Listing listing;
  std::string_view lastDir;
  std::vector<std::string>* lastFiles = nullptr;
  bool rootTaken = true;
  files::WalkVisitor both;
  both.enter = [&](const files::WalkEntry& e) {
    if (e.depth == 0) rootTaken = entered(e.name);
    if (!fingerprintEnters(e.name)) return false;
    listing.try_emplace(e.rel.empty() ? std::string(".") : e.rel);
    return true;
  };
  both.file = [&](const files::WalkEntry& f) {
    if (f.name.ends_with(".go")) {
      const std::string_view dir = dirOf(f.rel);
      if (!lastFiles || dir != lastDir) {
        auto it = listing.find(dir.empty() ? std::string(".") : std::string(dir));
        lastFiles = &it->second;
        lastDir = dir.empty() ? std::string_view() : std::string_view(it->first);
      }
      lastFiles->push_back(f.rel);
    }
    if (fingerprinted(f.name)) listed.push_back({f.path, f.rel});
    if (rootTaken && !underHidden(f.rel)) take(f);
    return true;
  };
  Error err = files::Walk(root, both, options);
  if (err) {
    // The fingerprint failed, and may have failed where the build's own walk
    // does not: the build walks again on its own, and nothing is stored.
    sources.clear();
    modules.resize(1);
    files::WalkVisitor own;
    own.enter = [](const files::WalkEntry& e) { return entered(e.name); };
    own.file = [&](const files::WalkEntry& f) {
      take(f);
      return true;
    };
    err = files::Walk(root, own, options);
    readSources(*this, sources);
    return BuildResult{std::move(graph), err, std::move(skipped)};
  }
  // The files' times are asked while the sources are read: before the graph
  // is stored, so a file changed meanwhile leaves the entry stale.
  Result<std::string> hash = Fail(Error("not taken"));
  parallelFor(2, 2, [&](size_t, size_t i) {
    if (i == 0) readSources(*this, sources, &listing);
    else hash = fingerprintOf(listed, Error());
  });
  if (hash) (void)storeEntry(cache, root, *hash, graph);
  return BuildResult{std::move(graph), err, std::move(skipped)};
}

}  // namespace tarnvik::graph
