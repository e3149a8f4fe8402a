// Parsing and walking real Go sources (the standard library the go toolchain
// installs): the syntax wrapper against the bare grammar with a cursor walk,
// on the same files in the same run, and against reading them with cat.
//
// Goals: the wrapper within 1.2x of the bare grammar, and its heap flat in
// the number of files (one tree alive at a time): retained_heap_KB, what a
// pass leaves behind, stays near zero, and peak_heap_MB is that of the pass's
// largest tree, as for the bare grammar, not a sum over the files.

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tree_sitter/api.h>

#include "internal/files/files.hpp"
#include "internal/gosyntax/gosyntax.hpp"
#include "internal/proc/proc.hpp"

extern "C" const TSLanguage* tree_sitter_go(void);

namespace {

using namespace tarnvik;

constexpr size_t kMaxFiles = 3000;

struct GoFile {
  std::string path;
  std::string text;
};

// The standard library's sources outside testdata, sorted, those the grammar
// reads without an error, loaded once.
const std::vector<GoFile>& goSources() {
  static const std::vector<GoFile> sources = [] {
    std::vector<GoFile> out;
    proc::Command env;
    env.args = {"go", "env", "GOROOT"};
    const proc::Outcome goroot = proc::Run(env);
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(
        std::filesystem::path(goroot.ok() ? goroot.stdout_text.substr(0, goroot.stdout_text.find('\n'))
                                          : "/usr/lib/go") /
            "src",
        ec);
    if (ec) return out;
    std::vector<std::string> paths;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && it->path().filename() == "testdata") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && it->path().extension() == ".go") paths.push_back(it->path().string());
    }
    std::sort(paths.begin(), paths.end());
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, tree_sitter_go());
    for (const std::string& path : paths) {
      if (out.size() == kMaxFiles) break;
      auto text = files::ReadFile(path);
      if (!text) continue;
      TSTree* tree = ts_parser_parse_string(parser, nullptr, text->data(), static_cast<uint32_t>(text->size()));
      const bool clean = tree && !ts_node_has_error(ts_tree_root_node(tree));
      if (tree) ts_tree_delete(tree);
      if (clean) out.push_back({path, std::move(*text)});
    }
    ts_parser_delete(parser);
    return out;
  }();
  return sources;
}

size_t heapInUse() { return mallinfo2().uordblks; }

// Runs one pass over the first n files and reports files, bytes, the
// largest heap growth seen while a tree was alive and the growth left after
// the pass.
template <typename ParseAndWalk>
void runPass(benchmark::State& state, ParseAndWalk&& parseAndWalk) {
  const auto& sources = goSources();
  const size_t n = std::min(sources.size(), static_cast<size_t>(state.range(0)));
  if (n == 0) {
    state.SkipWithError("no Go sources found (is go installed?)");
    return;
  }
  size_t bytes = 0, named = 0, peak = 0, retained = 0;
  for (size_t i = 0; i < n; ++i) bytes += sources[i].text.size();
  auto growth = [](size_t base) {
    const size_t now = heapInUse();
    return now > base ? now - base : 0;
  };
  for (auto _ : state) {
    const size_t base = heapInUse();
    for (size_t i = 0; i < n; ++i) named += parseAndWalk(sources[i].text, [&] { peak = std::max(peak, growth(base)); });
    retained = std::max(retained, growth(base));
  }
  benchmark::DoNotOptimize(named);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["files"] = static_cast<double>(n);
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["retained_heap_KB"] = static_cast<double>(retained) / 1024.0;
}

void BM_GoCatSources(benchmark::State& state) {
  const auto& sources = goSources();
  const size_t n = std::min(sources.size(), static_cast<size_t>(state.range(0)));
  std::string list;
  for (size_t i = 0; i < n; ++i) list += sources[i].path + "\n";
  proc::Command cmd;
  cmd.args = {"sh", "-c", "xargs cat > /dev/null"};
  cmd.stdin_text = list;
  for (auto _ : state) {
    auto out = proc::Run(cmd);
    if (!out.ok()) state.SkipWithError(out.error.message().c_str());
  }
  state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_GoCatSources)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_GoBareGrammarParseWalk(benchmark::State& state) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_go());
  runPass(state, [&](const std::string& text, auto&& sample) {
    TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
    size_t named = 0;
    TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
    for (;;) {
      if (ts_node_is_named(ts_tree_cursor_current_node(&cursor))) ++named;
      if (ts_tree_cursor_goto_first_child(&cursor)) continue;
      bool more = false;
      for (;;) {
        if (ts_tree_cursor_goto_next_sibling(&cursor)) {
          more = true;
          break;
        }
        if (!ts_tree_cursor_goto_parent(&cursor)) break;
      }
      if (!more) break;
    }
    ts_tree_cursor_delete(&cursor);
    sample();
    ts_tree_delete(tree);
    return named;
  });
  ts_parser_delete(parser);
}
BENCHMARK(BM_GoBareGrammarParseWalk)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_GoSyntaxParseWalk(benchmark::State& state) {
  runPass(state, [](const std::string& text, auto&& sample) {
    auto tree = gosyntax::Parse(text);
    size_t named = 0;
    if (tree) {
      gosyntax::Walk(tree->Root(), [&](gosyntax::Node n) {
        (void)n;
        ++named;
        return true;
      });
    }
    sample();
    return named;
  });
}
BENCHMARK(BM_GoSyntaxParseWalk)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace
