#include "internal/graph/builder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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
  bool tooLong = false;              // a Go head that does not end within kGoHeadLimit
  std::vector<std::string> imports;  // of a Go file that parsed
  std::vector<std::string> targets;  // of a line-read file: the edges, in order
};

// A worker's reader of source files: its own Go parser and buffers. It only
// reads the tree (the graph is filled on one thread), so workers share
// nothing but the root.
class FileReader {
 public:
  explicit FileReader(const std::string& root) : root_(root) {}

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
    scan.imports = std::move(*imports);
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

// The .go files of every directory a walk listed, by the directory's
// root-relative path ("." for the root), as goFilesOf would list them.
using Listing = std::unordered_map<std::string, std::vector<std::string>>;

// The sources a walk lists, on their way to the readers and on to the
// graph. The walk adds them in its order, and they go out in batches:
// readers take the next batch no one has taken yet, while the walk goes on,
// and once it is done the graph takes batch after batch in order, each once
// it is read, reading itself any that no reader took.
class SourceStream {
 public:
  static constexpr size_t kBatch = 16;

  struct Batch {
    std::vector<std::pair<std::string, std::string>> sources;  // rel, name
    std::vector<FileScan> scans;                               // one for each source, once read
    bool read = false;
  };

  // The walk's side: whether a batch went out with this source.
  bool add(std::string rel, std::string name) {
    pending_.emplace_back(std::move(rel), std::move(name));
    if (pending_.size() < kBatch) return false;
    publish();
    return true;
  }
  // How many sources have gone out in batches.
  size_t added() const { return added_; }
  // No more sources come.
  void close() {
    if (!pending_.empty()) publish();
    std::lock_guard lock(mu_);
    closed_ = true;
    more_.notify_all();
  }
  // Nothing more is handed out, to the readers or the graph: the build
  // failed or is done.
  void stop() {
    std::lock_guard lock(mu_);
    closed_ = stopped_ = true;
    more_.notify_all();
    read_.notify_all();
  }

  // A reader's side: the next batch to read, waiting for the walk to add
  // one; none once the stream is closed and every batch taken.
  Batch* take() {
    std::unique_lock lock(mu_);
    more_.wait(lock, [&] { return closed_ || taken_ < batches_.size(); });
    if (stopped_ || taken_ == batches_.size()) return nullptr;
    return &batches_[taken_++];
  }
  void markRead(Batch& b) {
    std::lock_guard lock(mu_);
    b.read = true;
    if (awaited_ == &b) read_.notify_one();
  }

  // The graph's side, once the stream is closed: the next batch in order,
  // read; `own` tells the caller to read it, no reader having taken it.
  // None after the last or once stopped.
  Batch* next(bool& own) {
    std::unique_lock lock(mu_);
    if (stopped_ || given_ == batches_.size()) return nullptr;
    Batch& b = batches_[given_++];
    own = taken_ < given_;
    if (own) {
      taken_ = given_;
      return &b;
    }
    awaited_ = &b;
    read_.wait(lock, [&] { return stopped_ || b.read; });
    awaited_ = nullptr;
    return stopped_ ? nullptr : &b;
  }

 private:
  void publish() {
    Batch b;
    b.scans.resize(pending_.size());
    b.sources = std::move(pending_);
    pending_.clear();
    added_ += b.sources.size();
    std::lock_guard lock(mu_);
    batches_.push_back(std::move(b));
    more_.notify_one();
  }

  std::vector<std::pair<std::string, std::string>> pending_;  // the walk's alone
  size_t added_ = 0;                                          // the walk's alone
  std::mutex mu_;
  std::condition_variable more_, read_;
  std::deque<Batch> batches_;  // a batch stays where it is as more come
  size_t taken_ = 0, given_ = 0;
  const Batch* awaited_ = nullptr;
  bool closed_ = false, stopped_ = false;
};

// The readers of a stream: a new one for each batch the walk adds, while
// the sources added so far are worth another thread (workerCount).
class StreamReaders {
 public:
  StreamReaders(const std::string& root, SourceStream& stream)
      : stream_(stream), most_(workerCount(SIZE_MAX)), crew_([this, &root](size_t) {
          try {
            FileReader reader(root);
            while (SourceStream::Batch* b = stream_.take()) {
              for (size_t i = 0; i < b->sources.size(); ++i)
                b->scans[i] = reader.read(b->sources[i].first, b->sources[i].second);
              stream_.markRead(*b);
            }
          } catch (...) {
            // The batch this reader held never comes: nothing waits for it.
            stream_.stop();
            throw;
          }
        }) {}
  // Stops the stream, so no reader waits on.
  ~StreamReaders() { stream_.stop(); }

  // After the walk added a batch.
  void grow() {
    if (crew_.size() < most_ && crew_.size() < workerCount(stream_.added())) crew_.add();
  }
  // Waits for the readers, rethrowing a reader's failure.
  void wait() {
    stream_.stop();
    crew_.wait();
  }

 private:
  SourceStream& stream_;
  const size_t most_;  // as many as the machine allows
  Crew crew_;
};

// Fills the graph from a closed stream in the sources' order: the nodes,
// their IDs and every edge list come out as one thread reading the files in
// turn would make them. Each directory a Go import names is listed once: by
// the walk (listing), or here.
void fillGraph(Builder& b, SourceStream& stream, Listing* listing) {
  // A directory's files get their nodes at its first import, in name order,
  // as edges to them by path would give them, and their in-lists with them.
  // Distinct directories hold distinct files, and a file's out-list is
  // filled at its own turn only, so a directory imported once more by the
  // same file is all that could repeat an edge. A directory is known by its
  // cleaned path, so two spellings of it are one.
  struct Dir {
    std::vector<std::string> files;
    std::vector<NodeID> nodes;
    std::vector<std::vector<NodeID>*> ins;
    size_t lastImporter = SIZE_MAX;  // the number of the file that last imported it
  };
  std::unordered_map<std::string, Dir> dirs;
  // The directory of each import path met: none for one outside the root
  // or the tree's modules.
  std::unordered_map<std::string, Dir*> byImport;
  auto filesOf = [&](const std::string& dir) {
    if (listing)
      if (auto it = listing->find(dir); it != listing->end()) return std::move(it->second);
    return goFilesOf(b.root, dir);
  };
  auto dirOfImport = [&](const std::string& path) -> Dir* {
    auto [known, added] = byImport.try_emplace(path, nullptr);
    if (!added) return known->second;
    auto dir = goImportDir(b.modules, path);
    if (!dir) return nullptr;
    // A directory outside the root has no files of the tree.
    auto clean = inside(*dir);
    if (!clean) return nullptr;
    auto [it, first] = dirs.try_emplace(std::move(*clean));
    if (first) it->second.files = filesOf(it->first);
    return known->second = &it->second;
  };

  Graph& g = b.graph;
  g.Nodes.reserve(g.Nodes.size() + stream.added());
  g.Paths.reserve(g.Paths.size() + stream.added());
  g.OutEdges.reserve(g.OutEdges.size() + stream.added());
  g.InEdges.reserve(g.InEdges.size() + stream.added());
  std::unique_ptr<FileReader> own;
  std::vector<Dir*> imported;
  size_t file = 0;  // the number of the file in the sources' order
  bool ownBatch = false;
  while (SourceStream::Batch* batch = stream.next(ownBatch)) {
    if (ownBatch) {
      if (!own) own = std::make_unique<FileReader>(b.root);
      for (size_t i = 0; i < batch->sources.size(); ++i)
        batch->scans[i] = own->read(batch->sources[i].first, batch->sources[i].second);
    }
    for (size_t i = 0; i < batch->sources.size(); ++i, ++file) {
      const std::string& rel = batch->sources[i].first;
      const FileScan& scan = batch->scans[i];
      if (scan.tooLong)
        b.skipped.push_back(
            {rel, Sprintf("its package clause and imports do not end within the first %d MiB", kGoHeadLimit >> 20)});
      if (scan.kind == FileScan::Kind::kUnread) continue;
      const NodeID from = g.AddNode(rel, "file");
      if (scan.kind != FileScan::Kind::kGo) {
        for (const std::string& target : scan.targets) g.AddEdge(rel, target);
        continue;
      }
      imported.clear();
      size_t edges = 0;
      for (const std::string& path : scan.imports) {
        Dir* d = dirOfImport(path);
        if (!d || d->lastImporter == file || d->files.empty()) continue;
        d->lastImporter = file;
        imported.push_back(d);
        edges += d->files.size();
      }
      if (imported.empty()) continue;
      std::vector<NodeID>& out = g.OutEdges[from];
      out.reserve(edges);
      for (Dir* d : imported) {
        if (d->nodes.empty()) {
          d->nodes.reserve(d->files.size());
          for (const std::string& target : d->files) d->nodes.push_back(g.AddNode(target, "file"));
          d->ins.reserve(d->nodes.size());
          for (const NodeID to : d->nodes) d->ins.push_back(&g.InEdges[to]);
        }
        out.insert(out.end(), d->nodes.begin(), d->nodes.end());
        for (std::vector<NodeID>* in : d->ins) in->push_back(from);
      }
    }
    // Done with.
    batch->sources = {};
    batch->scans = {};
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
  if (auto cached = cache.Get(root)) return BuildResult{nullptr, std::move(*cached), Error(), {}};

  // The files are read while the walk goes on, and the graph filled once
  // it is done, when every go.mod it meets is known: an import may name a
  // module whose directory comes later.
  modules.push_back({moduleName, ""});
  auto stream = std::make_unique<SourceStream>();
  auto readers = std::make_unique<StreamReaders>(root, *stream);
  auto take = [&](const files::WalkEntry& f) {
    if (f.name == "go.mod") {
      if (f.depth > 1) modules.push_back({readModulePath(f.path), std::string(dirOf(f.rel))});
    } else if (isSource(f.name)) {
      if (stream->add(f.rel, std::string(f.name))) readers->grow();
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
    readers->wait();
    readers.reset();
    modules.resize(1);
    stream = std::make_unique<SourceStream>();
    readers = std::make_unique<StreamReaders>(root, *stream);
    files::WalkVisitor own;
    own.enter = [](const files::WalkEntry& e) { return entered(e.name); };
    own.file = [&](const files::WalkEntry& f) {
      take(f);
      return true;
    };
    err = files::Walk(root, own, options);
    stream->close();
    fillGraph(*this, *stream, nullptr);
    readers->wait();
    return BuildResult{nullptr, std::move(graph), err, std::move(skipped)};
  }
  stream->close();
  // The files' times are asked while the sources are read: before the graph
  // is stored, so a file changed meanwhile leaves the entry stale.
  Result<std::string> hash = Fail(Error("not taken"));
  parallelFor(2, 2, [&](size_t, size_t i) {
    if (i == 0) fillGraph(*this, *stream, &listing);
    else hash = fingerprintOf(listed, Error());
  });
  readers->wait();
  std::unique_ptr<Crew> storing;
  if (hash) {
    if (storeBehind) storing = storeEntryBehind(cache, root, *hash, graph);
    else (void)storeEntry(cache, root, *hash, graph);
  }
  return BuildResult{std::move(storing), std::move(graph), err, std::move(skipped)};
}

}  // namespace tarnvik::graph
