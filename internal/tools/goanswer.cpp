#include "internal/tools/goanswer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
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

// A comment line that tells the toolchain something: //go:embed,
// //go:generate, //go:build, //go:linkname, and the old "// +build".
std::optional<std::string> directive(std::string_view comment) {
  std::string_view text = base::TrimRightSpace(comment);
  if (text.starts_with("//go:") || text.starts_with("// +build")) return std::string(text);
  return std::nullopt;
}

uint32_t startOf(const gosyntax::Node& n) { return ts_node_start_byte(n.raw()); }

std::string joined(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  std::string out;
  const size_t shown = std::min(items.size(), kShownNames);
  for (size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > shown) out += Sprintf(" and %d more", items.size() - shown);
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Whether have holds every directive of want, as often as want has it.
bool holdsAll(std::vector<std::string> have, const std::vector<std::string>& want) {
  for (const std::string& d : want) {
    auto it = std::find(have.begin(), have.end(), d);
    if (it == have.end()) return false;
    have.erase(it);
  }
  return true;
}

// The entries of each name, in the order of its first declaration.
using ByName = std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>;

ByName byName(const std::vector<GoDeclaration>& decls) {
  ByName out;
  for (const GoDeclaration& d : decls) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == d.name; });
    if (it == out.end()) {
      out.push_back({d.name, {}});
      it = out.end() - 1;
    }
    it->second.push_back(d.directives);
  }
  return out;
}

const std::vector<std::vector<std::string>>* entriesOf(const ByName& names, std::string_view name) {
  for (const auto& [n, entries] : names)
    if (n == name) return &entries;
  return nullptr;
}

// What of want after lacks, each in the words of the message.
std::vector<std::string> missing(const GoDeclarations& want, const GoDeclarations& after,
                                 const std::vector<std::string>& mayChange) {
  std::vector<std::string> out;
  const ByName have = byName(after.decls);
  for (const auto& [name, entries] : byName(want.decls)) {
    if (contains(mayChange, name)) continue;
    static const std::vector<std::vector<std::string>> kNone;
    const auto* found = entriesOf(have, name);
    const auto& kept = found ? *found : kNone;
    if (kept.size() < entries.size()) {
      out.push_back(entries.size() == 1 ? name
                                        : Sprintf("%s (%d of %d)", name, entries.size() - kept.size(), entries.size()));
      continue;
    }
    // Each entry with directives needs one of its own that still has them;
    // the entries with the most directives choose first.
    std::vector<const std::vector<std::string>*> wanted;
    for (const auto& e : entries)
      if (!e.empty()) wanted.push_back(&e);
    std::sort(wanted.begin(), wanted.end(), [](auto* a, auto* b) { return a->size() > b->size(); });
    std::vector<bool> used(kept.size(), false);
    for (const auto* e : wanted) {
      bool matched = false;
      for (size_t i = 0; i < kept.size() && !matched; ++i) {
        if (used[i] || !holdsAll(kept[i], *e)) continue;
        used[i] = matched = true;
      }
      if (!matched) {
        out.push_back(Sprintf("%s (%s)", name, base::Join(*e, ", ")));
        break;
      }
    }
  }
  // A directive on no declaration may move, not go.
  std::vector<std::string> everywhere = after.loose;
  for (const GoDeclaration& d : after.decls)
    everywhere.insert(everywhere.end(), d.directives.begin(), d.directives.end());
  for (const std::string& d : want.loose) {
    auto it = std::find(everywhere.begin(), everywhere.end(), d);
    if (it == everywhere.end()) {
      out.push_back(d);
      continue;
    }
    everywhere.erase(it);
  }
  return out;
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
  for (const gosyntax::Node& child : tree.Root().Children()) {
    if (child.Kind() == "package_clause") break;
    if (child.Kind() != "comment") continue;
    const std::string_view text = base::TrimSpace(child.Text());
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
  GoDeclarations out;
  std::map<uint32_t, std::vector<std::string>> onDecl;
  std::vector<std::string> pending;
  int runEnd = -1;
  auto flush = [&] {
    out.loose.insert(out.loose.end(), pending.begin(), pending.end());
    pending.clear();
  };
  for (const gosyntax::Node& child : tree.Root().Children()) {
    if (!child.IsNamed()) continue;
    if (child.Kind() == "comment") {
      // A blank line ends the comment group that a declaration has above it.
      if (runEnd >= 0 && child.Line() > runEnd + 1) flush();
      if (auto d = directive(child.Text())) pending.push_back(std::move(*d));
      runEnd = child.EndLine();
      continue;
    }
    const bool adjacent = runEnd >= 0 && child.Line() == runEnd + 1;
    if (adjacent && child.Kind() != "package_clause" && child.Kind() != "import_declaration") {
      onDecl[startOf(child)] = std::move(pending);
      pending.clear();
    } else {
      flush();
    }
    runEnd = -1;
  }
  flush();
  for (gosyntax::Declared& d : gosyntax::TopLevelDeclarations(tree)) {
    GoDeclaration decl{std::move(d.name), {}};
    if (auto it = onDecl.find(startOf(d.decl)); it != onDecl.end()) decl.directives = it->second;
    out.decls.push_back(std::move(decl));
  }
  return out;
}

Result<void> checkKeepsDeclarations(std::string_view shown, std::string_view before, std::string_view after,
                                    const std::vector<std::string>& mayChange) {
  // A file that was no Go source before has nothing to keep.
  auto was = parsed(before);
  if (!was) return Ok();
  auto now = parseGoAnswer(after);
  if (!now) return Failf("answer is not valid Go: %s", now.error().message());
  const std::vector<std::string> lost = missing(goDeclarations(*was), goDeclarations(*now), mayChange);
  if (lost.empty()) return Ok();
  return Failf("answer drops declarations of %s: %s", shown, joined(lost));
}

Result<void> checkKeepsCommonDeclarations(std::string_view shown, const std::vector<std::string>& sides,
                                          std::string_view after) {
  std::optional<std::map<std::string, int>> common;
  std::vector<std::string> order;
  for (const std::string& side : sides) {
    auto tree = parsed(side);
    if (!tree) continue;
    std::map<std::string, int> counts;
    for (const GoDeclaration& d : goDeclarations(*tree).decls) {
      if (++counts[d.name] == 1 && !common) order.push_back(d.name);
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
  GoDeclarations want;
  for (const std::string& name : order)
    for (int i = 0; i < (*common)[name]; ++i) want.decls.push_back(GoDeclaration{name, {}});
  auto now = parseGoAnswer(after);
  if (!now) return Failf("answer is not valid Go: %s", now.error().message());
  const std::vector<std::string> lost = missing(want, goDeclarations(*now), {});
  if (lost.empty()) return Ok();
  return Failf("answer drops declarations both sides have in %s: %s", shown, joined(lost));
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

std::string appendGoCode(std::string_view file, std::string_view code) {
  const std::string plain = std::string(file) + "\n\n" + std::string(code);
  if (base::TrimSpace(file).empty()) return std::string(code);
  std::string codeSource(code);
  if (!codeSource.ends_with('\n')) codeSource += '\n';
  auto piece = gosyntax::Parse(codeSource);
  if (!piece) return plain;
  // The code's own head: its package clause and imports.
  std::vector<std::string> imports;
  uint32_t headEnd = 0;
  bool head = false;
  for (const gosyntax::Node& child : piece->Root().NamedChildren()) {
    if (child.Kind() == "package_clause") {
      head = true;
      headEnd = ts_node_end_byte(child.raw());
      continue;
    }
    if (child.Kind() != "import_declaration") break;
    head = true;
    headEnd = ts_node_end_byte(child.raw());
    gosyntax::Walk(child, [&](gosyntax::Node n) {
      if (n.Kind() != "import_spec") return true;
      imports.push_back(base::Join(base::Fields(n.Text()), " "));
      return false;
    });
  }
  if (!head) return plain;
  std::string fileSource(file);
  if (!fileSource.ends_with('\n')) fileSource += '\n';
  auto whole = gosyntax::Parse(fileSource);
  if (!whole) return plain;
  std::vector<std::string> have;
  uint32_t insertAt = 0;
  for (const gosyntax::Node& child : whole->Root().NamedChildren()) {
    if (child.Kind() == "package_clause") {
      insertAt = ts_node_end_byte(child.raw());
      continue;
    }
    if (child.Kind() != "import_declaration") break;
    insertAt = ts_node_end_byte(child.raw());
    gosyntax::Walk(child, [&](gosyntax::Node n) {
      if (n.Kind() != "import_spec") return true;
      have.push_back(base::Join(base::Fields(n.Text()), " "));
      return false;
    });
  }
  std::string out(file);
  std::string block;
  for (const std::string& spec : imports)
    if (!contains(have, spec)) {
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
