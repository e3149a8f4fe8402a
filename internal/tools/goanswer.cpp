#include "internal/tools/goanswer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"
#include "internal/files/root.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::tools {
namespace {

// A directory of more Go files than this is read no further for the names
// its package declares.
constexpr int kMaxPackageFiles = 2000;
// How many refused names a message lists.
constexpr size_t kShownNames = 8;

// How long gofmt may take over one answer.
constexpr std::chrono::seconds kGofmtBound{20};

// gofmt's layout of source when Go's parser takes it; none when it does not,
// or when there is no gofmt to ask.
std::optional<std::string> gofmtLayout(const std::string& source) {
  static const bool present = static_cast<bool>(proc::LookPath("gofmt"));
  if (!present) return std::nullopt;
  proc::Command cmd;
  cmd.args = {"gofmt"};
  cmd.stdin_text = source;
  Context ctx = Context::Background().WithTimeout(kGofmtBound);
  proc::Outcome done = proc::Run(ctx, cmd);
  ctx.Cancel();
  if (!done.ok()) return std::nullopt;
  return std::move(done.stdout_text);
}

std::optional<gosyntax::Tree> parsed(std::string_view text) {
  auto tree = parseGoAnswer(text);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

std::string joined(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  std::string out;
  const size_t shown = std::min(items.size(), kShownNames);
  for (size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > shown) out += Sprintf(" and %d more", items.size() - shown);
  return out;
}

// A multiset of texts: taking one that is not there says so.
class Bag {
 public:
  void put(const std::string& s) { ++counts_[s]; }
  bool take(const std::string& s) {
    auto it = counts_.find(s);
    if (it == counts_.end() || it->second == 0) return false;
    --it->second;
    return true;
  }

 private:
  std::unordered_map<std::string, size_t> counts_;
};

// Texts numbered as they are first met, so that a declaration's text is
// hashed once however many names it declares, and compared as a number.
class Numbers {
 public:
  uint32_t of(std::string text) {
    auto [it, fresh] = ids_.try_emplace(std::move(text), static_cast<uint32_t>(ids_.size()));
    return it->second;
  }

 private:
  std::unordered_map<std::string, uint32_t> ids_;
};

// The directives of a declaration as one text, in no order of their own.
std::string directiveKey(std::vector<std::string> directives) {
  std::sort(directives.begin(), directives.end());
  std::string out;
  for (const std::string& d : directives) out += Sprintf("%d:", d.size()) + d;
  return out;
}

// Whether a declaration names one of the identifiers: a call, a use of a
// type or a package. The name a function or method declares is not a use.
bool usesAny(const gosyntax::Node& decl, const std::unordered_set<std::string>& identifiers) {
  if (identifiers.empty()) return false;
  const gosyntax::Node own = decl.Kind() == "function_declaration" || decl.Kind() == "method_declaration"
                                 ? decl.ChildByField("name")
                                 : gosyntax::Node();
  bool found = false;
  gosyntax::Walk(decl, [&](gosyntax::Node n) {
    if (found) return false;
    const std::string_view k = n.Kind();
    if (k != "identifier" && k != "type_identifier" && k != "field_identifier" && k != "package_identifier")
      return true;
    if (!own.IsNull() && n.StartByte() == own.StartByte()) return false;
    found = identifiers.contains(std::string(n.Text()));
    return false;
  });
  return found;
}

// The names under which a file uses what it imports from path or from a
// package below it; "." when it imports one into its own scope, so that
// every declaration may use it.
std::unordered_set<std::string> importedAs(const gosyntax::Tree& tree, std::string_view path) {
  std::unordered_set<std::string> out;
  if (path.empty()) return out;
  for (const gosyntax::Import& i : gosyntax::Imports(tree)) {
    if (i.path != path && !(i.path.size() > path.size() && i.path.starts_with(path) && i.path[path.size()] == '/'))
      continue;
    if (i.name == "_") continue;
    out.insert(i.name.empty() ? gosyntax::ImportedName(i.path) : i.name);
  }
  return out;
}

// One name of a file as the comparison sees it: what its declaration is
// (its tokens, numbered) and its directives (numbered and as they stand).
struct Entry {
  std::string_view name;
  uint32_t what = 0, directives = 0;
  const std::vector<std::string>* standing = nullptr;
  bool mayChange = false;
};

// The entries of a file, every declaration's text and directives numbered
// once; may tells which declarations the request lets change.
std::vector<Entry> entriesOf(const GoDeclarations& file, Numbers& texts, Numbers& directives,
                             const std::function<bool(const gosyntax::Declaration&)>& may) {
  std::vector<uint32_t> what(file.file.decls.size()), dirs(file.file.decls.size());
  std::vector<bool> free(file.file.decls.size());
  for (size_t i = 0; i < file.file.decls.size(); ++i) {
    const gosyntax::Declaration& d = file.file.decls[i];
    what[i] = texts.of(gosyntax::TokenKey(d.node.Text()));
    dirs[i] = directives.of(directiveKey(d.directives));
    free[i] = may && may(d);
  }
  std::vector<Entry> out;
  out.reserve(file.names.size());
  for (const auto& [name, i] : file.names)
    out.push_back(Entry{name, what[i], dirs[i], &file.file.decls[i].directives, free[i]});
  return out;
}

struct Lost {
  std::vector<std::string> dropped, changed, moved;
};

// What of want after lacks or has changed, each in the words of the
// messages: a name that may not change needs as many entries as want has of
// it, each what it was; one that may change needs them with their
// directives. Linear in the two files: every lookup is by hash.
Lost compare(const std::vector<Entry>& want, const std::vector<Entry>& after, const GoDeclarations* wantFile,
             const GoDeclarations& afterFile, const std::vector<std::string>& mayChange, bool compareText) {
  Lost lost;
  std::unordered_map<std::string_view, std::vector<size_t>> have, wanted;
  for (size_t i = 0; i < after.size(); ++i) have[after[i].name].push_back(i);
  std::vector<std::string_view> order;
  for (size_t i = 0; i < want.size(); ++i) {
    auto& list = wanted[want[i].name];
    if (list.empty()) order.push_back(want[i].name);
    list.push_back(i);
  }
  std::vector<bool> used(after.size(), false);
  const std::unordered_set<std::string_view> free(mayChange.begin(), mayChange.end());
  auto pairKey = [](uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; };
  for (std::string_view name : order) {
    if (free.contains(name)) continue;
    const std::vector<size_t>& entries = wanted[name];
    static const std::vector<size_t> kNone;
    auto found = have.find(name);
    const std::vector<size_t>& kept = found == have.end() ? kNone : found->second;
    if (kept.size() < entries.size()) {
      lost.dropped.push_back(entries.size() == 1
                                 ? std::string(name)
                                 : Sprintf("%s (%d of %d)", name, entries.size() - kept.size(), entries.size()));
      continue;
    }
    // An entry that may not change takes one that is what it was; one that
    // may change takes one with its directives.
    std::unordered_map<uint64_t, std::vector<size_t>> byWhat;
    std::unordered_map<uint32_t, std::vector<size_t>> byDirectives;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      byWhat[pairKey(after[*it].what, after[*it].directives)].push_back(*it);
      byDirectives[after[*it].directives].push_back(*it);
    }
    auto takeFrom = [&](std::vector<size_t>& list) {
      while (!list.empty() && used[list.back()]) list.pop_back();
      if (list.empty()) return false;
      used[list.back()] = true;
      list.pop_back();
      return true;
    };
    // What is not what it was still takes one with its directives, so
    // that a directive lost is named as such.
    bool changed = false;
    std::vector<size_t> open, unlike;
    for (size_t i : entries) {
      if (!compareText || want[i].mayChange) open.push_back(i);
      else if (!takeFrom(byWhat[pairKey(want[i].what, want[i].directives)])) unlike.push_back(i);
    }
    changed = !unlike.empty();
    open.insert(open.end(), unlike.begin(), unlike.end());
    for (size_t i : open) {
      if (takeFrom(byDirectives[want[i].directives])) continue;
      if (want[i].standing->empty()) {
        changed = true;
        continue;
      }
      lost.dropped.push_back(Sprintf("%s (%s)", name, base::Join(*want[i].standing, ", ")));
      break;
    }
    if (changed) lost.changed.emplace_back(name);
  }
  if (!wantFile) return lost;
  // A build constraint stays above the package clause, where Go reads it.
  Bag head;
  for (const std::string& c : afterFile.file.constraints) head.put(c);
  Bag elsewhere;
  for (const std::string& d : afterFile.file.loose) elsewhere.put(d);
  // The directives of the declarations the answer adds, each once.
  std::vector<bool> matched(afterFile.file.decls.size(), false);
  for (size_t i = 0; i < after.size(); ++i)
    if (used[i]) matched[afterFile.names[i].second] = true;
  for (size_t i = 0; i < afterFile.file.decls.size(); ++i)
    if (!matched[i])
      for (const std::string& d : afterFile.file.decls[i].directives) elsewhere.put(d);
  for (const std::string& c : wantFile->file.constraints) {
    if (head.take(c)) continue;
    (elsewhere.take(c) ? lost.moved : lost.dropped).push_back(c);
  }
  // A directive on no declaration may move, not go: it is found among the
  // loose ones, or on a declaration the answer adds.
  for (const std::string& d : wantFile->file.loose)
    if (!elsewhere.take(d) && !head.take(d)) lost.dropped.push_back(d);
  return lost;
}

// What keeps a file out of some builds: its //go:build (or // +build)
// lines, and the system and architecture its name ends in.
struct BuildKey {
  std::string constraint, goos, goarch;
  bool operator==(const BuildKey&) const = default;
  bool none() const { return constraint.empty() && goos.empty() && goarch.empty(); }
};

bool knownOS(std::string_view s) {
  static const std::set<std::string_view> kOS = {"aix",     "android", "darwin",  "dragonfly", "freebsd", "hurd",
                                                 "illumos", "ios",     "js",      "linux",     "nacl",    "netbsd",
                                                 "openbsd", "plan9",   "solaris", "wasip1",    "windows", "zos"};
  return kOS.contains(s);
}

bool knownArch(std::string_view s) {
  static const std::set<std::string_view> kArch = {
      "386",     "amd64",  "amd64p32", "arm",      "armbe",     "arm64",       "arm64be", "loong64",
      "mips",    "mipsle", "mips64",   "mips64le", "mips64p32", "mips64p32le", "ppc",     "ppc64",
      "ppc64le", "riscv",  "riscv64",  "s390",     "s390x",     "sparc",       "sparc64", "wasm"};
  return kArch.contains(s);
}

BuildKey buildKey(std::string_view base, const gosyntax::Tree& tree) {
  BuildKey key;
  std::string_view stem = base;
  if (stem.ends_with(".go")) stem.remove_suffix(3);
  if (stem.ends_with("_test")) stem.remove_suffix(5);
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t bar = stem.find('_', at);
    parts.push_back(stem.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  // The first part is the file's own name, never a suffix.
  if (parts.size() >= 3 && knownOS(parts[parts.size() - 2]) && knownArch(parts.back())) {
    key.goos = parts[parts.size() - 2];
    key.goarch = parts.back();
  } else if (parts.size() >= 2 && knownOS(parts.back())) {
    key.goos = parts.back();
  } else if (parts.size() >= 2 && knownArch(parts.back())) {
    key.goarch = parts.back();
  }
  std::string plus;
  for (const std::string& line : gosyntax::Declarations(tree).constraints) {
    const std::string_view text = line;
    if (text.starts_with("//go:build")) key.constraint = base::Join(base::Fields(text.substr(10)), " ");
    else if (text.starts_with("// +build"))
      plus += (plus.empty() ? "" : ";") + base::Join(base::Fields(text.substr(9)), " ");
  }
  if (key.constraint.empty()) key.constraint = plus;
  return key;
}

// Whether two files may be compiled together. A file without constraints
// goes with every build, so with any constrained one but one that never
// builds (//go:build ignore, for a generator); two constrained ones are taken
// to go together only when they say the same.
bool buildTogether(const BuildKey& a, const BuildKey& b) {
  if (a == b) return true;
  if (!a.none() && !b.none()) return false;
  const BuildKey& other = a.none() ? b : a;
  for (const std::string& word : base::Fields(other.constraint))
    if (word.find("ignore") != std::string::npos) return false;
  return true;
}

// The names a file declares for its package, counted: no init, no _ and
// the methods under their receivers.
std::map<std::string, int> packageNames(const gosyntax::Tree& tree) {
  std::map<std::string, int> out;
  for (const gosyntax::Declared& d : gosyntax::TopLevelDeclarations(tree))
    if (d.name != "init" && d.name != "_") ++out[d.name];
  return out;
}

std::string_view bareName(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// Whether path is a regular file itself, not a link or anything else.
bool regularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<gosyntax::Tree> parseGoAnswer(std::string_view text) {
  std::string source(text);
  if (!source.ends_with('\n')) source += '\n';
  auto tree = gosyntax::Parse(source);
  if (!tree) {
    auto layout = gofmtLayout(source);
    if (!layout) return Fail(tree.error());
    auto again = gosyntax::Parse(std::move(*layout));
    if (!again) return Fail(tree.error());
    tree = std::move(again);
  }
  if (auto shaped = gosyntax::CheckSourceFile(*tree); !shaped) return Fail(shaped.error());
  return tree;
}

GoDeclarations goDeclarations(const gosyntax::Tree& tree) {
  GoDeclarations out{gosyntax::Declarations(tree), {}};
  for (size_t i = 0; i < out.file.decls.size(); ++i)
    for (const std::string& name : out.file.decls[i].names) out.names.emplace_back(name, i);
  return out;
}

Result<void> checkKeepsDeclarations(std::string_view shown, std::string_view before, std::string_view after,
                                    const std::vector<std::string>& mayChange,
                                    const std::vector<std::string>& mayChangeUsersOf,
                                    std::string_view mayChangeUsersOfImport) {
  // A file that was no Go source before has nothing to keep.
  auto was = parsed(before);
  if (!was) return Ok();
  const GoDeclarations then = goDeclarations(*was);
  std::unordered_set<std::string> users(mayChangeUsersOf.begin(), mayChangeUsersOf.end());
  const std::unordered_set<std::string> imported = importedAs(*was, mayChangeUsersOfImport);
  // A package put into the file's own scope is used without its name.
  const bool everyDeclaration = imported.contains(".");
  users.insert(imported.begin(), imported.end());
  Numbers texts, directives;
  const std::vector<Entry> want = entriesOf(then, texts, directives, [&](const gosyntax::Declaration& d) {
    return everyDeclaration || usesAny(d.node, users);
  });
  // What the old file is has been read off its tree: with one tree alive at
  // a time a large answer parses several times faster (the runtime's
  // allocations are many and small).
  was.reset();
  auto now = parseGoAnswer(after);
  if (!now) return Failf("answer is not valid Go: %s", now.error().message());
  const GoDeclarations answer = goDeclarations(*now);
  const std::vector<Entry> have = entriesOf(answer, texts, directives, {});
  const Lost lost = compare(want, have, &then, answer, mayChange, true);
  if (!lost.dropped.empty()) return Failf("answer drops declarations of %s: %s", shown, joined(lost.dropped));
  if (!lost.moved.empty())
    return Failf("answer moves build constraints of %s below its package clause: %s", shown, joined(lost.moved));
  if (!lost.changed.empty())
    return Failf("answer changes declarations of %s that the request does not name: %s", shown, joined(lost.changed));
  return Ok();
}

Result<void> checkKeepsCommonDeclarations(std::string_view shown, const std::vector<std::string>& sides,
                                          std::string_view after) {
  std::optional<std::map<std::string, int>> common;
  std::vector<std::string> order;
  for (const std::string& side : sides) {
    auto tree = parsed(side);
    if (!tree) continue;
    std::map<std::string, int> counts;
    for (const auto& [name, _] : goDeclarations(*tree).names) {
      if (++counts[name] == 1 && !common) order.push_back(name);
    }
    if (!common) {
      common = std::move(counts);
      continue;
    }
    for (auto& [name, n] : *common) {
      auto it = counts.find(name);
      n = std::min(n, it == counts.end() ? 0 : it->second);
    }
  }
  if (!common) return Ok();
  auto now = parseGoAnswer(after);
  if (!now) return Failf("answer is not valid Go: %s", now.error().message());
  static const std::vector<std::string> kNoDirectives;
  std::vector<Entry> want;
  for (const std::string& name : order)
    for (int i = 0; i < (*common)[name]; ++i) want.push_back(Entry{name, 0, 0, &kNoDirectives, true});
  const GoDeclarations answer = goDeclarations(*now);
  std::vector<Entry> have;
  for (const auto& [name, _] : answer.names) have.push_back(Entry{name, 0, 0, &kNoDirectives, false});
  const Lost lost = compare(want, have, nullptr, answer, {}, false);
  if (lost.dropped.empty()) return Ok();
  return Failf("answer drops declarations both sides have in %s: %s", shown, joined(lost.dropped));
}

Result<void> checkAddsNoPackageName(const std::string& real, std::string_view before, std::string_view after) {
  auto now = parsed(after);
  if (!now) return Ok();  // the form checks name what is wrong with it
  std::map<std::string, int> was;
  if (auto then = parsed(before)) was = packageNames(*then);
  std::set<std::string> added;
  std::vector<std::string> twice;
  for (const auto& [name, n] : packageNames(*now)) {
    const int old = was.contains(name) ? was[name] : 0;
    if (n <= old) continue;
    added.insert(name);
    if (n > 1) twice.push_back(name);
  }
  if (!twice.empty()) return Failf("answer declares %s twice", joined(twice));
  if (added.empty()) return Ok();
  auto package = gosyntax::PackageName(*now);
  if (!package) return Ok();
  const size_t slash = real.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : real.substr(0, slash);
  const std::string base = slash == std::string::npos ? real : real.substr(slash + 1);
  const BuildKey mine = buildKey(base, *now);
  std::vector<std::pair<std::string, std::string>> clashes;  // name, file
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  std::vector<std::string> siblings;
  for (; !ec && it != end && static_cast<int>(siblings.size()) < kMaxPackageFiles; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The go tool leaves out names that begin with _ or a dot.
    if (!name.ends_with(".go") || name == base || name.starts_with('_') || name.starts_with('.')) continue;
    siblings.push_back(name);
  }
  std::sort(siblings.begin(), siblings.end());
  for (const std::string& name : siblings) {
    const std::string path = dir + "/" + name;
    if (!regularFile(path)) continue;
    auto text = files::ReadRegularFile(path, files::kProjectFileLimit);
    if (!text) continue;
    // Most files of a package name none of the added names: no parse.
    bool mentions = false;
    for (const std::string& a : added) mentions = mentions || text->find(bareName(a)) != std::string::npos;
    if (!mentions) continue;
    auto tree = parsed(*text);
    if (!tree) continue;
    auto theirs = gosyntax::PackageName(*tree);
    if (!theirs || *theirs != *package || !buildTogether(mine, buildKey(name, *tree))) continue;
    for (const auto& [declared, n] : packageNames(*tree))
      if (added.contains(declared)) clashes.emplace_back(declared, name);
  }
  if (clashes.empty()) return Ok();
  std::vector<std::string> shown;
  for (const auto& [name, file] : clashes) shown.push_back(Sprintf("%s (%s)", name, file));
  if (clashes.size() == 1)
    return Failf("answer redeclares %s, already declared in %s", clashes[0].first, clashes[0].second);
  return Failf("answer redeclares names its package already declares: %s", joined(shown));
}

namespace {

// The imports of a file as specs are written: `"fmt"`, `yaml "gopkg.in/yaml.v3"`.
std::vector<std::string> importSpecs(const gosyntax::Tree& tree) {
  std::vector<std::string> out;
  for (const gosyntax::Import& i : gosyntax::Imports(tree))
    out.push_back((i.name.empty() ? "" : i.name + " ") + "\"" + i.path + "\"");
  return out;
}

}  // namespace

std::string appendGoCode(std::string_view file, std::string_view code) {
  const std::string plain = std::string(file) + "\n\n" + std::string(code);
  if (base::TrimSpace(file).empty()) return std::string(code);
  std::string codeSource(code);
  if (!codeSource.ends_with('\n')) codeSource += '\n';
  auto piece = gosyntax::Parse(codeSource);
  if (!piece) return plain;
  // The code's own head: its package clause and imports.
  const uint32_t headEnd = gosyntax::HeadEnd(*piece);
  if (headEnd == 0) return plain;
  const std::vector<std::string> imports = importSpecs(*piece);
  std::string fileSource(file);
  if (!fileSource.ends_with('\n')) fileSource += '\n';
  auto whole = gosyntax::Parse(fileSource);
  if (!whole) return plain;
  std::vector<std::string> have = importSpecs(*whole);
  const uint32_t insertAt = gosyntax::HeadEnd(*whole);
  std::string out(file);
  std::string block;
  for (const std::string& spec : imports)
    if (std::ranges::find(have, spec) == have.end()) {
      block += "\t" + spec + "\n";
      have.push_back(spec);
    }
  if (!block.empty()) out.insert(std::min<size_t>(insertAt, out.size()), "\n\nimport (\n" + block + ")");
  std::string_view rest = std::string_view(codeSource).substr(std::min<size_t>(headEnd, codeSource.size()));
  while (!rest.empty() && (rest.front() == '\n' || rest.front() == '\r')) rest.remove_prefix(1);
  if (base::TrimSpace(rest).empty()) return out;
  if (!code.ends_with('\n') && rest.ends_with('\n')) rest.remove_suffix(1);
  while (out.ends_with('\n')) out.pop_back();
  return out + "\n\n" + std::string(rest);
}

}  // namespace tarnvik::tools
