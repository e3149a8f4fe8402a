// Rendering a large Markdown plan for a dark terminal, at two sizes, to
// show the cost stays linear in the text; and replies shaped to make a
// Markdown parser's or renderer's cost grow faster than their size, at
// 100 KB and 1 MB each: the goal is under a second and 100 MB for any reply
// up to 1 MB, and ten times the input costing about ten times as much.

#include <string>

#include <benchmark/benchmark.h>

#include "internal/output/output.hpp"

namespace {

using namespace tarnvik;

// A plan of about kb kilobytes: phases with headings, prose, lists, a table
// and a code block each.
std::string benchPlan(size_t kb) {
  std::string doc = "# Add OAuth Login Implementation Plan\n\n";
  for (int phase = 1; doc.size() < kb * 1024; ++phase) {
    doc += "## Phase " + std::to_string(phase) + ": Wire the **provider** into `internal/auth`\n\n";
    doc +=
        "The login flow needs a callback server, a token store and a refresh path; this phase adds the first "
        "two and keeps the *existing* session code as it is, so nothing else changes for current users.\n\n";
    doc +=
        "- [ ] Tests pass: `make test`\n- [ ] Linting passes: `make lint`\n- Build: `make build`\n"
        "  1. nested step with a [link](https://example.com/docs)\n\n";
    doc +=
        "| File | Change | Lines |\n|------|--------|------:|\n| internal/auth/login.go | new callback | 120 |\n"
        "| internal/auth/store.go | token store | 80 |\n\n";
    doc +=
        "```go\nfunc Login(ctx context.Context) error {\n\treturn nil\n}\n```\n\n> Pause for manual "
        "confirmation after the automated checks pass.\n\n";
  }
  return doc;
}

void BM_RenderMarkdownDark(benchmark::State& state) {
  const std::string doc = benchPlan(static_cast<size_t>(state.range(0)));
  const output::RenderOptions options{.theme = output::Theme::kDark, .depth = output::ColorDepth::kTrueColor};
  for (auto _ : state) {
    auto r = output::Render(doc, options);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_RenderMarkdownDark)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

// About 200 KB nested 10,000 deep, as a hostile or broken answer may be:
// quotes, bullet lists, ordered lists or emphasis (argument 0 to 3).
std::string benchNested(int kind) {
  constexpr int kDepth = 10000;
  std::string doc;
  while (doc.size() < 200 * 1024) {
    std::string opener, closer;
    switch (kind) {
      case 0: opener = "> "; break;
      case 1: opener = "- "; break;
      case 2: opener = "1. "; break;
      default: opener = "*", closer = "*";
    }
    for (int i = 0; i < kDepth; ++i) doc += opener;
    doc += "deep text";
    for (int i = 0; i < kDepth && !closer.empty(); ++i) doc += closer;
    doc += "\n\n";
  }
  return doc;
}

void BM_RenderMarkdownNested(benchmark::State& state) {
  const std::string doc = benchNested(static_cast<int>(state.range(0)));
  const output::RenderOptions options{.theme = output::Theme::kDark, .depth = output::ColorDepth::kTrueColor};
  for (auto _ : state) {
    auto r = output::Render(doc, options);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_RenderMarkdownNested)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// A reply of about kb kilobytes of one costly shape (argument 0 to 14).
std::string benchCostly(int kind, size_t kb) {
  const size_t size = kb * 1024;
  auto fill = [&](std::string doc, std::string_view unit) {
    while (doc.size() + unit.size() <= size) doc += unit;
    return doc;
  };
  switch (kind) {
    case 0: return fill("", "a@b.c ");       // e-mail autolinks
    case 1: return fill("", "![[]()");       // images in brackets
    case 2: return fill("a|b\n-|-\n", "|");  // one row of pipes
    case 3: {                                // a wide table of three rows
      std::string header = "|", rule = "|", row = "|";
      while (3 * header.size() < size) header += "a|", rule += "-|", row += "b|";
      return header + "\n" + rule + "\n" + row + "\n" + row + "\n";
    }
    case 4: return fill("", "www.a.example http://b.example ");  // web autolinks
    case 5: return fill("", "[");                                // brackets never closed
    case 6: return fill("", "[a][");                             // reference labels never closed
    case 7: return fill("", "*[");                               // emphasis and brackets
    case 8: {                                                    // one long reference definition used many times
      const std::string definition = "[a]: http://x.example/" + std::string(size / 2, 'y') + "\n\n";
      return fill(definition, "[a] ");
    }
    case 9: {  // many columns over one-cell rows
      std::string header = "|", rule = "|";
      for (int c = 0; c < 100; ++c) header += "column|", rule += "---|";
      return fill(header + "\n" + rule + "\n", "x\n");
    }
    case 10: {  // a delimiter row of K columns over K rows of one pipe
      const size_t k = size / 6;
      std::string header = "|", rule = "|", rows;
      for (size_t c = 0; c < k; ++c) header += "a|", rule += "-|", rows += "|\n";
      return header + "\n" + rule + "\n" + rows;
    }
    case 11: {  // the same under a header line without a pipe
      const size_t k = size / 6;
      std::string rule;
      for (size_t c = 0; c < k; ++c) rule += "|---";
      return fill("u\n" + rule + "|\n---", "|\n");
    }
    case 12: {  // the delimiter row indented under its header line
      const size_t k = size / 6;
      std::string rule = "    ";
      for (size_t c = 0; c < k; ++c) rule += "|---";
      return fill("u\n" + rule + "|\n", "|\n");
    }
    case 13: {  // a second table after a rule that ended the first, no blank line between
      const size_t k = size / 6;
      std::string rule;
      for (size_t c = 0; c < k; ++c) rule += "|---";
      return fill("x\n|---|\ny\n---\nu\n" + rule + "|\n", "|\n");
    }
    default: return fill("", "a **b** `c` [d](e) ");  // plain prose for comparison
  }
}

void BM_RenderMarkdownCostly(benchmark::State& state) {
  const std::string doc = benchCostly(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  const output::RenderOptions options{.theme = output::Theme::kDark, .depth = output::ColorDepth::kTrueColor};
  size_t out = 0;
  for (auto _ : state) {
    auto r = output::Render(doc, options);
    out = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
  state.counters["out_per_in"] = static_cast<double>(out) / static_cast<double>(doc.size());
}
BENCHMARK(BM_RenderMarkdownCostly)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 14, 1), {100, 1000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
