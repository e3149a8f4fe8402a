// The Elixir feature flow: a feature description read from standard input
// becomes an ExUnit test file and an implementation module for the Mix
// project around the working directory, both written by the model in one
// answer, test first. Messages of the flow go to standard error, each
// beginning "Tarnvik: "; the model's answer goes to standard output.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"
#include "internal/prompt/builder.hpp"

namespace tarnvik::elixir {

struct Project {
  std::string Root;        // the directory holding mix.exs
  std::string AppName;     // the application atom, "my_app"
  std::string ModuleBase;  // the top-level namespace, "MyApp"
};

// What the flow uses when no Mix project is found.
Project DefaultProject();

// The whole flow on our standard input, output and error, in the working
// directory. Only an empty description ("empty feature description") and a
// failed model request ("LLM error: ...") are errors; file problems are
// warnings and the flow still succeeds.
Result<void> RunFeatureElixir(const prompt::Builder& builder, llm::Provider& provider, const std::string& model);

// The flow's core, on the streams and start directory given.
struct FeatureIO {
  std::istream& in;
  bool in_is_terminal;  // one line is read from a terminal, everything otherwise
  std::ostream& out;
  std::ostream& err;
  // Where the search for mix.exs starts; empty: the working directory. With
  // no project found, files go below it ("." when empty).
  std::string dir;
};
Result<void> runFeature(const prompt::Builder& builder, llm::Provider& provider, const std::string& model,
                        FeatureIO io);

// The description on our standard input: one line when it is a character
// device, else every line up to the first one longer than 64 KiB, joined
// with line feeds. Untrimmed.
std::string readAllStdin();
std::string readDescription(std::istream& in, bool is_terminal);

// The nearest Mix project from start upward (empty: the working directory).
// Errors: "getcwd: ...", "no mix.exs found from <start> upward",
// "read mix.exs: ...".
Result<Project> Detect(std::string_view start);
// The project of one mix.exs: the app atom ("app" without one) and the
// module base from "mod: {X.…" (else moduleNamespace of the app).
Result<Project> parseMixFile(const std::string& root, const std::string& mix_path);

// "my_app" -> "MyApp".
std::string moduleNamespace(std::string_view app);
// Two words of the description, stop words dropped: "Calculate shipping cost
// for orders" -> "shipping_cost"; "feature" when it has no word.
std::string SlugForDescription(std::string_view description);
// "shipping_cost" -> "ShippingCost"; "" -> "Feature".
std::string ModuleNameForSlug(std::string_view slug);
// The test and the implementation path, relative to the project root:
// test/<app>/<slug>_test.exs and lib/<app>/<slug>.ex.
std::pair<std::string, std::string> PathsForSlug(const Project& project, std::string_view slug);

// Writes the "tests" and then the "impl" block of the reply's answer below
// root through the door for many files, each when it has both a "# path:"
// and content and admitFileUnderRoot admits it. Failures are warnings on
// err; the result is the number of such blocks not written. A reply cut at
// the output limit writes nothing and is the error (naming asked).
Result<int> writeElixirFilesFromBlocks(const std::string& root, const llm::ChatResponse& reply, std::string_view asked,
                                       std::ostream& err);
// Whether a block's file may be written, as a new file beneath root/lib or
// root/test, and its path below root when so, its directories made (0755).
// A path that leaves root, by ".." or through a symlink, is refused; an
// absolute one counts from root. So is a file that is there already, and
// every path elsewhere (mix.exs, config/, deps/, _build/). The refusal is
// said on err.
std::optional<std::string> admitFileUnderRoot(const std::string& root, std::string_view rel, std::ostream& err);

}  // namespace tarnvik::elixir
