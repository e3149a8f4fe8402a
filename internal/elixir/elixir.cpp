/*
 * Turns a feature description into an ExUnit test file and a module of a Mix project, both written
 * from one model answer. readDescription takes the text. Detect walks up from the start directory
 * to the nearest mix.exs, and parseMixFile reads its app and module base. SlugForDescription picks
 * the words that name the module and both paths. runFeature fills kUserPrompt with these, prints
 * the answer and passes the reply to writeElixirFilesFromBlocks, which cuts out the "tests" and
 * "impl" blocks; admitFileUnderRoot decides for each whether a new file beneath lib/ or test/ may
 * be written, and every refused block turns the run into an error.
 */
#include "internal/elixir/elixir.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <istream>
#include <optional>
#include <ostream>
#include <vector>

#include <re2/re2.h>

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/lines.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/files/root.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::elixir {
namespace {

// The longest line readDescription accepts from a pipe; a line of exactly 64 KiB still counts.
constexpr size_t kMaxLine = 64 * 1024;
// The system prompt's hint is the description cut to this many bytes on a UTF-8 boundary.
constexpr size_t kHintBytes = 200;

// SlugForDescription drops these words when any other word remains.
constexpr std::string_view kStopWords[] = {"calculate", "compute", "manage", "handle", "process",
                                           "support",   "list",    "create", "update", "delete"};

// runFeature fills the fourteen %s in order: root, app, module base, description, the namespace
// pair, the two paths, then the path and namespace pair of each block template. Moving a
// placeholder means moving its argument.
constexpr std::string_view kUserPrompt = R"(You are Tarnvik, a strict TDD-first coding assistant for Elixir.

We are in a Mix project with:
- root: %s
- app: %s
- module base: %s

The user wants this feature:
%s

Implement it in a single module.

CONSTRAINTS:
- Use ExUnit tests.
- Use the module namespace "%s.%s".
- Keep functions small and intention-revealing.
- Handle edge cases explicitly instead of relying on untested defaults.
- No unnecessary abstractions.

INSTRUCTIONS:
1. First, restate the feature in one or two sentences.
2. Use these file paths exactly:
   - tests at: %s
   - implementation at: %s
3. Then generate exactly two fenced blocks:

```tests
# path: %s
# ExUnit tests for %s.%s
# Cover at least:
# - the happy paths
# - empty list or nil inputs where relevant
# - every domain rule named in the description
```

```impl
# path: %s
# Implementation of %s.%s module.
# Use pure functions where possible.
```

Do NOT use any other fences.
Do NOT include explanations outside those blocks.
)";

std::string parentDir(const std::string& dir) {
  // For a cleaned absolute path, "/a/b" gives "/a", and "/a" gives "/" because the slash is at 0.
  // This is how Detect's upward walk ends at the root.
  size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// The white space a slug keeps between its words.
bool isSlugSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  // Runs of slug space are skipped before and after each word, so leading, trailing or repeated
  // spaces make no empty words.
  while (i < s.size()) {
    while (i < s.size() && isSlugSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSlugSpace(s[i])) ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

bool stdinIsTerminal() {
  struct stat st;
  // Any character device on descriptor 0 counts, not only a terminal.
  return ::fstat(0, &st) == 0 && S_ISCHR(st.st_mode);
}

bool isStopWord(std::string_view w) {
  for (std::string_view stop : kStopWords)
    if (w == stop) return true;
  return false;
}

// ASCII only; every other byte is returned unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "a_b" -> "AB" by parts: each non-empty part with its first letter upper-cased.
std::string camelParts(std::string_view s) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t us = s.find('_', pos);
    std::string_view part = s.substr(pos, us == std::string_view::npos ? std::string_view::npos : us - pos);
    // Empty parts, from leading, doubled or trailing underscores, add nothing: "__my__app_" gives
    // "MyApp".
    if (!part.empty()) {
      out += upper(part[0]);
      out.append(part.substr(1));
    }
    if (us == std::string_view::npos) return out;
    pos = us + 1;
  }
}

void warn(std::ostream& err, std::string_view text) { err << "Tarnvik: " << text << "\n" << std::flush; }

}  // namespace

// runFeature replaces Root with its start directory when one is given.
Project DefaultProject() { return Project{.Root = ".", .AppName = "app", .ModuleBase = "App"}; }

std::string readDescription(std::istream& in, bool is_terminal) {
  // A terminal gives one line through getline; nothing after it is read, and no carriage return is
  // stripped.
  if (is_terminal) {
    std::string line;
    std::getline(in, line);
    return line;
  }
  // Other input is read straight from the stream buffer in 4096-byte chunks and split by a
  // LineSplitter limited to kMaxLine.
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return {};
  std::string text;
  bool first = true;
  // Each line loses one trailing carriage return, and lines are joined by single line feeds:
  // "a\r\nb\r\n" gives "a\nb", and an empty middle line stays.
  const auto take = [&](const base::LineSplitter::Line& line) {
    std::string_view t = line.text;
    if (t.ends_with('\r')) t.remove_suffix(1);
    if (!first) text += '\n';
    text += t;
    first = false;
    return true;
  };
  // A line this long is no description; what came before it still counts.
  base::LineSplitter lines(kMaxLine);
  char chunk[4096];
  for (std::streamsize n; (n = buf->sgetn(chunk, sizeof chunk)) > 0;)
    if (!lines.Feed(std::string_view(chunk, static_cast<size_t>(n)), take)) return text;
  // Finish hands over a last line that has no line feed.
  lines.Finish(take);
  return text;
}

std::string readAllStdin() { return readDescription(std::cin, stdinIsTerminal()); }

std::string moduleNamespace(std::string_view app) { return camelParts(app); }

Result<Project> parseMixFile(const std::string& root, const std::string& mix_path) {
  auto text = files::ReadFile(mix_path);
  if (!text) return Failf("read mix.exs: %w", text.error());
  // Both patterns are compiled once. \s also matches line feeds, so "app:\n    :billing" matches;
  // PartialMatch takes the first match, so "[app: :a, deps: [app: :b]]" gives "a".
  static const RE2 kApp(R"(app:\s*:(\w+))");
  static const RE2 kMod(R"(mod:\s*\{\s*([\w.]+))");
  Project p{.Root = root, .AppName = "app", .ModuleBase = ""};
  std::string app, mod;
  if (RE2::PartialMatch(*text, kApp, &app)) p.AppName = app;
  // The base is the mod entry's name up to its first dot: "mod: {Shop.Application, []}" gives
  // "Shop". Without a mod entry it comes from the app, so "my_shop" gives "MyShop".
  if (RE2::PartialMatch(*text, kMod, &mod)) p.ModuleBase = mod.substr(0, mod.find('.'));
  else p.ModuleBase = moduleNamespace(p.AppName);
  return p;
}

Result<Project> Detect(std::string_view start) {
  std::string from(start);
  if (from.empty()) {
    from = files::CurrentDir();
    // errno is read right after CurrentDir returns empty, before another call can change it.
    if (from.empty()) return Failf("getcwd: %w", ErrnoError("", errno));
  }
  std::string dir = from;
  // A relative start is joined to the working directory and cleaned, so the walk below ends at
  // "/".
  if (dir[0] != '/') {
    std::string cwd = files::CurrentDir();
    if (cwd.empty()) return Failf("getcwd: %w", ErrnoError("", errno));
    dir = files::Join(cwd, dir);
  }
  dir = files::Clean(dir);
  for (;;) {
    std::string mix = files::Join(dir, "mix.exs");
    // ExistsNoFollow also finds a directory named mix.exs; parseMixFile then fails with "read
    // mix.exs:" and the walk does not go on upward.
    if (files::ExistsNoFollow(mix)) return parseMixFile(dir, mix);
    if (dir == "/") break;
    dir = parentDir(dir);
  }
  // The message names the start as it was given, not the absolute path that was walked.
  return Failf("no mix.exs found from %s upward", from);
}

namespace {

// A path below the root as the flow names it: as the model named it, below
// the root; the file written may lie behind symlinks the user never typed.
std::string shownUnderRoot(const std::string& root, const std::string& inside) {
  return files::Clean(inside.empty() ? root : files::Join(root, inside));
}

}  // namespace

std::string SlugForDescription(std::string_view description) {
  const std::string lowered = base::ToLower(description);
  std::string kept;
  bool in_run = false;
  // Every byte outside a-z, 0-9, underscore and slug space becomes one space per run. "Export
  // CSV-reports, fast!" becomes "export csv reports  fast ", and the bytes of é plus a no-break
  // space split "café menu" into "caf" and "menu".
  for (char c : lowered) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || isSlugSpace(c);
    if (ok) {
      kept += c;
      in_run = false;
    } else if (!in_run) {
      kept += ' ';
      in_run = true;
    }
  }
  std::vector<std::string> words = splitWords(kept);
  if (words.empty()) return "feature";
  // A single word is returned even when it is a stop word, e.g. "update".
  if (words.size() == 1) return words[0];
  std::vector<std::string> content;
  for (const std::string& w : words)
    if (!isStopWord(w)) content.push_back(w);
  // When every word is a stop word, all are kept: "update delete" gives "update_delete".
  if (content.empty()) content = words;
  if (content.size() == 1) return content[0];
  // Only the first two kept words are used: "Calculate shipping cost for orders" drops "calculate"
  // and gives "shipping_cost". Underscores stay inside a word, so "sync user_profiles now" gives
  // "sync_user_profiles".
  return content[0] + "_" + content[1];
}

std::string ModuleNameForSlug(std::string_view slug) {
  // camelParts alone would give "" here.
  if (slug.empty()) return "Feature";
  return camelParts(slug);
}

std::pair<std::string, std::string> PathsForSlug(const Project& project, std::string_view slug) {
  const std::string name = slug.empty() ? std::string("feature") : std::string(slug);
  return {files::Clean("test/" + project.AppName + "/" + name + "_test.exs"),
          files::Clean("lib/" + project.AppName + "/" + name + ".ex")};
}

std::optional<std::string> admitFileUnderRoot(const std::string& root, std::string_view rel, std::ostream& err) {
  // Every later check resolves the path against this handle of the root.
  auto handle = files::Root::Open(root);
  if (!handle) {
    warn(err, Sprintf("not writing %s: %v", std::string(rel), handle.error()));
    return std::nullopt;
  }
  // Joined to the root as a path is: an absolute one counts from it.
  auto inside = (*handle)->Relative(rel, /*reroot=*/true);
  // A path with no form below the root climbs out of it and is refused.
  if (!inside) {
    warn(err, Sprintf("not writing %s: the path leaves the project root %s", std::string(rel), root));
    return std::nullopt;
  }
  const std::string shown = shownUnderRoot(root, *inside);
  // A refused target (inside .git, read-only, a link out) is named and
  // skipped; the other block is still written.
  if (auto target = tools::projectTarget(root, *inside); !target && !target.error().Is(files::NotDirectory())) {
    if (target.error().Is(files::OutsideRoot())) {
      warn(err, Sprintf("not writing %s: the path leaves the project root %s", std::string(rel), root));
      return std::nullopt;
    }
    err << "Tarnvik: failed to write " << shown << " : " << target.error().message() << "\n" << std::flush;
    return std::nullopt;
  }
  // The rules below hold for the file the write reaches only when the path
  // is that file: lib/up -> .. would take lib/up/config/runtime.exs to
  // config/, and a dangling lib/app/csv.ex -> ../../config/runtime.exs
  // would make a file there. A link anywhere on the way is refused.
  if (auto linked = (*handle)->ThroughLink(*inside); !linked || *linked) {
    warn(err, Sprintf("not writing %s: it is reached through a symbolic link", std::string(rel)));
    return std::nullopt;
  }
  // The flow adds a test and a module: nothing of the project's build
  // (mix.exs, config/), its dependencies (deps/, _build/) or its existing
  // code is the answer's to replace.
  if (!inside->starts_with("lib/") && !inside->starts_with("test/")) {
    warn(err, Sprintf("not writing %s: a feature adds files beneath lib/ and test/ only", std::string(rel)));
    return std::nullopt;
  }
  // Anything Stat finds at the path refuses the block.
  if ((*handle)->Stat(*inside)) {
    warn(err, Sprintf("not writing %s: the file exists, and a feature only adds files", std::string(rel)));
    return std::nullopt;
  }
  // Directories are made only after every check has passed, so a refused
  // "_build/dev/lib/shop/x.ex" creates nothing. A path without a slash needs no directory.
  if (const size_t slash = inside->rfind('/'); slash != std::string::npos) {
    if (auto made = (*handle)->MkdirAll(inside->substr(0, slash)); !made) {
      err << "Tarnvik: failed to mkdir for " << shown << " : " << made.error().message() << "\n" << std::flush;
      return std::nullopt;
    }
  }
  return std::move(*inside);
}

Result<int> writeElixirFilesFromBlocks(const std::string& root, const llm::ChatResponse& reply, std::string_view asked,
                                       std::ostream& err) {
  int refused = 0;
  std::vector<std::string> shown;
  // The blocks are cut out of the answer only once the door has seen the
  // reply whole; each admitted block is then one file through the door.
  auto written = answer::FilesFromReply(reply, root, asked, [&](std::string_view text) {
    const std::string trimmed(base::TrimUnicodeSpace(text));
    std::vector<answer::FileRequest> requests;
    // The tests block is looked at first, so when both blocks name one path, the tests block wins.
    for (std::string_view name : {"tests", "impl"}) {
      extract::PathBlock block = extract::PathHeadedBlock(trimmed, name);
      // Absent, pathless and empty blocks are skipped without counting. Only blocks refused by
      // admitFileUnderRoot or by the clash check add to refused.
      if (block.path.empty() && block.content.empty()) continue;
      if (block.path.empty()) {
        warn(err, Sprintf("skipping the %s block: it has no \"# path:\" line", name));
        continue;
      }
      if (block.content.empty()) {
        warn(err, Sprintf("skipping the %s block for %s: it is empty", name, block.path));
        continue;
      }
      auto inside = admitFileUnderRoot(root, block.path, err);
      // Both blocks naming one file: the second would replace the first.
      if (inside && std::ranges::any_of(requests, [&](const answer::FileRequest& r) { return r.path == *inside; })) {
        warn(err, Sprintf("not writing %s: the file exists, and a feature only adds files", block.path));
        inside.reset();
      }
      if (!inside) {
        ++refused;
        continue;
      }
      // shown grows in step with requests, so shown[i] names the file of the i-th write result
      // below.
      shown.push_back(shownUnderRoot(root, *inside));
      requests.push_back(
          {.path = *inside, .extract = [content = std::move(block.content)](std::string_view) { return content; }});
    }
    return requests;
  });
  if (!written) return Fail(written.error());
  for (size_t i = 0; i < written->size(); ++i) {
    // A failed write counts like a refused block, so the run still fails.
    if (const auto& file = (*written)[i]; !file) {
      err << "Tarnvik: failed to write " << shown[i] << " : " << file.error().message() << "\n" << std::flush;
      ++refused;
    } else {
      err << "Tarnvik: wrote " << shown[i] << "\n" << std::flush;
    }
  }
  return refused;
}

Result<void> runFeature(const prompt::Builder& builder, llm::Provider& provider, const std::string& model,
                        FeatureIO io) {
  // The trim is Unicode-aware, so input of only spaces, tabs, line feeds and no-break spaces is
  // empty and sends no request.
  const std::string description(base::TrimUnicodeSpace(readDescription(io.in, io.in_is_terminal)));
  if (description.empty()) return Fail("empty feature description");

  Project project;
  if (auto found = Detect(io.dir); found) {
    project = *found;
    warn(io.err,
         Sprintf("detected Mix project at %s app: %s module: %s", project.Root, project.AppName, project.ModuleBase));
  } else {
    warn(io.err, Sprintf("could not detect mix project, using defaults: %s", found.error().message()));
    project = DefaultProject();
    // Without a project, files go below the start directory, or below "." when none was given.
    if (!io.dir.empty()) project.Root = io.dir;
  }

  const std::string slug = SlugForDescription(description);
  const auto [test_path, impl_path] = PathsForSlug(project, slug);
  const std::string module = ModuleNameForSlug(slug);

  auto reply = llm::Ask(
      Context::Background(), provider, model,
      builder.BuildSystemPrompt("elixir", "tdd", base::UTF8Prefix(description, kHintBytes), ""),
      Sprintf(kUserPrompt, project.Root, project.AppName, project.ModuleBase, description, project.ModuleBase, module,
              test_path, impl_path, test_path, project.ModuleBase, module, impl_path, project.ModuleBase, module));
  if (!reply) return Failf("LLM error: %w", reply.error());

  const std::string answer(base::TrimUnicodeSpace(reply->Text));
  // The answer is printed before any file is written, so it reaches the output even when every
  // block is refused.
  io.out << answer << "\n" << std::flush;
  // A block that was not written is said above; the run says it too, so
  // a caller never takes half a feature for the whole. A cut reply writes
  // nothing, and says so.
  auto refused = writeElixirFilesFromBlocks(project.Root, *reply, Sprintf("%s, %s", test_path, impl_path), io.err);
  // An error from writing, such as a cut reply, is only a warning: the run succeeds with nothing
  // written.
  if (!refused) {
    warn(io.err, refused.error().message());
    return Ok();
  }
  // Each refused or failed block counts; one gives "1 file(s) of the answer not written".
  if (*refused > 0) return Failf("%d file(s) of the answer not written", *refused);
  return Ok();
}

Result<void> RunFeatureElixir(const prompt::Builder& builder, llm::Provider& provider, const std::string& model) {
  return runFeature(builder, provider, model,
                    FeatureIO{.in = std::cin, .in_is_terminal = stdinIsTerminal(), .out = std::cout, .err = std::cerr});
}

}  // namespace tarnvik::elixir
