/*
 * Tests the Elixir feature flow end to end against a fake chat-completions server, then its pure
 * parts on their own. TempDir gives each case a fresh directory that is removed afterwards. Flow
 * bundles a temporary home, the fake server, a provider aimed at it and captured output and error
 * streams; it runs runFeature on one input and reads back the requests the server received. Each
 * RunFeature test queues one canned answer, then checks the files written, the messages on err and
 * the prompts sent. The later tests cover readDescription, the slug helpers, parseMixFile and
 * Detect.
 */
#include "internal/elixir/elixir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/home_testing.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/chat_completion.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::elixir {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "tarnvik-elixir-XXXXXX").string();
    // mkdtemp replaces the six X in place and returns the path of the directory it made.
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string at(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  void write(std::string_view rel, std::string_view text) const {
    // Parent directories are made first, so write("apps/inner/mix.exs", ...) works in an empty
    // directory.
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << text;
  }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  auto data = files::ReadFile(path);
  // A file that cannot be read compares as "<missing>", which no expected content equals.
  return data ? *data : "<missing>";
}

// Yields app "shop", and module base "Shop" through "mod: {Shop.Application".
const std::string kShopMix =
    "defmodule Shop.MixProject do\n  use Mix.Project\n\n  def project do\n    [app: :shop, version: \"0.1.0\"]\n"
    "  end\n\n  def application do\n    [mod: {Shop.Application, []}]\n  end\nend\n";

// The two paths are what PathsForSlug gives for slug "shipping_cost" in the shop project.
const std::string kShopAnswer =
    "Shipping cost is computed per order.\n\n"
    "```tests\n# path: test/shop/shipping_cost_test.exs\ndefmodule Shop.ShippingCostTest do\n  use "
    "ExUnit.Case\nend\n```\n\n"
    "```impl\n# path: lib/shop/shipping_cost.ex\ndefmodule Shop.ShippingCost do\nend\n```\n";

std::string answerWith(std::string_view tests_path, std::string_view impl_path) {
  // Each body is a single line, TESTS or IMPL, so a written file reads "TESTS\n" or "IMPL\n". The
  // answer ends at the closing fence with no line feed.
  return "```tests\n# path: " + std::string(tests_path) + "\nTESTS\n```\n```impl\n# path: " + std::string(impl_path) +
         "\nIMPL\n```";
}

// One run of the flow against the fake server.
struct Flow {
  config::testutil::TempHome home;
  fakemodel::FakeModelServer server;
  llm::ChatCompletionProvider provider;
  std::ostringstream out, err;

  Flow() {
    provider.APIKey = "test-key";
    // Requests go to the fake server's chat-completions route, where each test queues its answer.
    provider.BaseURL = server.BaseURL() + "/chat/completions";
  }

  Result<void> run(const std::string& dir, std::string input, bool terminal = false) {
    std::istringstream in(std::move(input));
    return runFeature(prompt::NewDefaultBuilder(), provider, "m-elixir",
                      FeatureIO{.in = in, .in_is_terminal = terminal, .out = out, .err = err, .dir = dir});
  }

  nlohmann::json request(size_t i = 0) const {
    auto reqs = server.RequestsTo("/chat/completions");
    // Index i selects the i-th request to the route; past the end the result is a null value.
    return i < reqs.size() ? reqs[i].BodyJSON() : nlohmann::json();
  }
  // In the request body the system message comes first and the user message second.
  std::string systemPrompt() const { return request().value("/messages/0/content"_json_pointer, ""); }
  std::string userPrompt() const { return request().value("/messages/1/content"_json_pointer, ""); }
};

TEST(RunFeature, WritesTestAndImplementationOfTheMixProject) {
  TempDir project;
  project.write("mix.exs", kShopMix);
  fs::create_directories(project.at("test/shop"));
  fs::create_directories(project.at("lib"));
  Flow flow;
  // The white space around the answer checks that the printed answer is trimmed.
  flow.server.Enqueue("/chat/completions", fakemodel::ChatText("\n  " + kShopAnswer + "  \n"));

  // Starting in lib/ makes Detect walk up one directory to mix.exs.
  auto done = flow.run(project.at("lib"), "Calculate shipping cost for orders\n");
  ASSERT_TRUE(done) << done.error().message();

  // kShopAnswer ends with one line feed; trimming drops it and the print adds one back.
  std::string trimmed = kShopAnswer.substr(0, kShopAnswer.size() - 1);
  EXPECT_EQ(flow.out.str(), trimmed + "\n");
  EXPECT_EQ(flow.err.str(), "Tarnvik: detected Mix project at " + project.path() + " app: shop module: Shop\n" +
                                "Tarnvik: wrote " + project.at("test/shop/shipping_cost_test.exs") + "\n" +
                                "Tarnvik: wrote " + project.at("lib/shop/shipping_cost.ex") + "\n");
  EXPECT_EQ(readFile(project.at("test/shop/shipping_cost_test.exs")),
            "defmodule Shop.ShippingCostTest do\n  use ExUnit.Case\nend\n");
  EXPECT_EQ(readFile(project.at("lib/shop/shipping_cost.ex")), "defmodule Shop.ShippingCost do\nend\n");
  struct stat st;
  ASSERT_EQ(::stat(project.at("lib/shop/shipping_cost.ex").c_str(), &st), 0);
  // The new file is 0644 and the new lib/shop directory 0755; test/shop already existed before the
  // run.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(project.at("lib/shop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_EQ(flow.server.RequestsTo("/chat/completions").size(), 1u);
  nlohmann::json body = flow.request();
  EXPECT_EQ(body["model"], "m-elixir");
  // The flow asks with two plain messages, system then user, and offers no tools.
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(body["messages"].size(), 2u);
  const std::string user = flow.userPrompt();
  EXPECT_TRUE(user.starts_with("You are Tarnvik, a strict TDD-first coding assistant for Elixir.")) << user;
  for (std::string_view want :
       {"- root: " + project.path() + "\n", std::string("- app: shop\n"),
        std::string("Calculate shipping cost for orders\n"), std::string("\"Shop.ShippingCost\""),
        std::string("tests at: test/shop/shipping_cost_test.exs"),
        std::string("implementation at: lib/shop/shipping_cost.ex"),
        std::string("```tests\n# path: test/shop/shipping_cost_test.exs\n# ExUnit tests for Shop.ShippingCost\n"),
        std::string("```impl\n# path: lib/shop/shipping_cost.ex\n# Implementation of Shop.ShippingCost module.\n"),
        std::string("Do NOT use any other fences.\nDo NOT include explanations outside those blocks.")}) {
    EXPECT_NE(user.find(want), std::string::npos) << want;
  }
  const std::string system = flow.systemPrompt();
  EXPECT_NE(system.find("## Language: elixir\n\n"), std::string::npos);
  // The description is under 200 bytes, so the hint carries it whole; the Task line is empty.
  EXPECT_NE(system.find("Language: elixir\nMode: tdd\nTask: \nHint: Calculate shipping cost for orders\n"),
            std::string::npos);
}

TEST(RunFeature, WritesOnlyInsideTheProject) {
  TempDir outside;
  TempDir project;
  project.write("mix.exs", kShopMix);
  fs::create_symlink(outside.path(), project.at("escape"));
  struct Case {
    std::string tests_path;
    std::string written;  // relative to the project; empty: nothing
  };
  // The first three cases leave the root by "..", by climbing through test/.., and through the
  // escape link. The absolute path counts from the root and lands at test/x.exs.
  for (const Case& c : {Case{"../outside.exs", ""}, Case{"test/../../outside.exs", ""}, Case{"escape/x_test.exs", ""},
                        Case{"/test/x.exs", "test/x.exs"}}) {
    SCOPED_TRACE(c.tests_path);
    // Removed each round, because a feature only adds files and the next run would refuse it.
    fs::remove(project.at("lib/shop/x.ex"));
    Flow flow;
    flow.server.Enqueue("/chat/completions", fakemodel::ChatText(answerWith(c.tests_path, "lib/shop/x.ex")));
    // The block that stays inside is written; the run says one was not.
    auto done = flow.run(project.path(), "Calculate shipping cost");
    // Only the refused tests block fails the run; the impl block beside it is written every time.
    EXPECT_EQ(done.has_value(), !c.written.empty());
    if (!done) {
      EXPECT_EQ(done.error().message(), "1 file(s) of the answer not written");
    }
    EXPECT_EQ(readFile(project.at("lib/shop/x.ex")), "IMPL\n");
    if (c.written.empty()) {
      EXPECT_NE(flow.err.str().find("Tarnvik: not writing " + c.tests_path + ": the path leaves the project root"),
                std::string::npos)
          << flow.err.str();
    } else {
      EXPECT_EQ(readFile(project.at(c.written)), "TESTS\n");
      EXPECT_NE(flow.err.str().find("Tarnvik: wrote " + project.at(c.written) + "\n"), std::string::npos);
    }
    // Nothing reached the outside directory, the project's parent or the absolute path.
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_FALSE(fs::exists(fs::path(project.path()).parent_path() / "outside.exs"));
    EXPECT_FALSE(fs::exists("/abs/x.exs"));
  }
}

// A feature adds a test and a module: an answer that would replace the
// project's code, its build or its dependencies writes none of that.
TEST(RunFeature, AddsNewFilesBeneathLibAndTestOnly) {
  TempDir project;
  project.write("mix.exs", kShopMix);
  project.write("lib/shop/conn.ex", "defmodule Shop.Conn do\n  # 2,030 lines\nend\n");
  project.write("deps/plug_crypto/lib/plug_crypto.ex", "defmodule PlugCrypto do\nend\n");
  project.write("config/config.exs", "import Config\n");
  struct Case {
    std::string path, warning;
  };
  // One case per rule: an existing file under lib/, then dependency, build, mix.exs and config
  // paths outside lib/ and test/, and a path that climbs out of lib/ back to mix.exs, which is
  // judged after cleaning.
  for (const Case& c : {Case{"lib/shop/conn.ex", "the file exists, and a feature only adds files"},
                        Case{"deps/plug_crypto/lib/plug_crypto.ex", "a feature adds files beneath lib/ and test/ only"},
                        Case{"_build/dev/lib/shop/x.ex", "a feature adds files beneath lib/ and test/ only"},
                        Case{"mix.exs", "a feature adds files beneath lib/ and test/ only"},
                        Case{"config/config.exs", "a feature adds files beneath lib/ and test/ only"},
                        Case{"lib/../mix.exs", "a feature adds files beneath lib/ and test/ only"}}) {
    SCOPED_TRACE(c.path);
    // The content before the run, or "" for a path that does not exist, must be unchanged
    // afterwards.
    const std::string before = fs::exists(project.at(c.path)) ? readFile(project.at(c.path)) : "";
    Flow flow;
    flow.server.Enqueue("/chat/completions", fakemodel::ChatText(answerWith("test/shop/x_test.exs", c.path)));
    auto done = flow.run(project.path(), "Calculate shipping cost");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "1 file(s) of the answer not written");
    EXPECT_NE(flow.err.str().find("Tarnvik: not writing " + c.path + ": " + c.warning), std::string::npos)
        << flow.err.str();
    EXPECT_EQ(fs::exists(project.at(c.path)) ? readFile(project.at(c.path)) : "", before);
    EXPECT_EQ(readFile(project.at("test/shop/x_test.exs")), "TESTS\n");
    // Removed so the next round can add the test file again.
    fs::remove(project.at("test/shop/x_test.exs"));
  }
  // The _build path was refused before any directory was made for it.
  EXPECT_FALSE(fs::exists(project.at("_build")));
}

// The lib/ and test/ rule and the new-file rule hold for the file the
// write reaches: a link on the way (to the root, to config/, a dangling one
// to where Mix evaluates code at boot) refuses the block and writes nothing.
TEST(RunFeature, ABlockReachedThroughALinkIsRefused) {
  TempDir project;
  project.write("mix.exs", kShopMix);
  project.write("config/config.exs", "import Config\n");
  fs::create_directories(project.at("lib/app"));
  // lib/up points at the project root, lib/shared and test/support at config/, and lib/app/csv.ex
  // is a dangling link to config/runtime.exs. Each path of the loop goes through one of them.
  fs::create_symlink("..", project.at("lib/up"));
  fs::create_symlink("../config", project.at("lib/shared"));
  fs::create_symlink("../../config/runtime.exs", project.at("lib/app/csv.ex"));
  fs::create_directories(project.at("test"));
  fs::create_symlink("../config", project.at("test/support"));
  for (const std::string path : {"lib/up/config/runtime.exs", "lib/shared/runtime.exs", "lib/app/csv.ex",
                                 "lib/up/mix2.exs", "test/support/runtime.exs", "lib/up/lib/shop/x.ex"}) {
    SCOPED_TRACE(path);
    Flow flow;
    flow.server.Enqueue("/chat/completions", fakemodel::ChatText(answerWith("test/shop/x_test.exs", path)));
    auto done = flow.run(project.path(), "Calculate shipping cost");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "1 file(s) of the answer not written");
    EXPECT_NE(flow.err.str().find("Tarnvik: not writing " + path + ": it is reached through a symbolic link"),
              std::string::npos)
        << flow.err.str();
    EXPECT_FALSE(fs::exists(project.at("config/runtime.exs")));
    EXPECT_FALSE(fs::exists(project.at("mix2.exs")));
    EXPECT_FALSE(fs::exists(project.at("lib/shop/x.ex")));
    EXPECT_EQ(readFile(project.at("config/config.exs")), "import Config\n");
    EXPECT_EQ(readFile(project.at("mix.exs")), kShopMix);
    EXPECT_EQ(readFile(project.at("test/shop/x_test.exs")), "TESTS\n");
    fs::remove(project.at("test/shop/x_test.exs"));
  }
  std::vector<std::string> configs;
  // config/ still holds only its original file, so no link wrote into it.
  for (const auto& e : fs::directory_iterator(project.at("config"))) configs.push_back(e.path().filename());
  EXPECT_EQ(configs, std::vector<std::string>{"config.exs"});
}

// The door sees the reply whole before any block is cut out of it: a reply
// cut at the output limit writes nothing, however whole its blocks look; and
// since every block is placed before the first is written, a second block
// for the first one's file is refused as the file it would replace.
TEST(RunFeature, ACutReplyWritesNothingAndOneFileIsWrittenOnce) {
  TempDir project;
  project.write("mix.exs", kShopMix);
  {
    Flow flow;
    flow.server.Enqueue("/chat/completions",
                        fakemodel::ChatText(answerWith("test/shop/x_test.exs", "lib/shop/x.ex"), "length"));
    auto done = flow.run(project.path(), "Calculate shipping cost");
    // A cut reply is a warning, not an error of the run.
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_NE(flow.err.str().find("Tarnvik: answer was cut off at the model's output limit: "
                                  "test/shop/shipping_cost_test.exs, lib/shop/shipping_cost.ex left as it was\n"),
              std::string::npos)
        << flow.err.str();
    EXPECT_EQ(flow.err.str().find("wrote"), std::string::npos) << flow.err.str();
    // Not even the directories were made.
    EXPECT_FALSE(fs::exists(project.at("lib")));
    EXPECT_FALSE(fs::exists(project.at("test")));
  }
  Flow flow;
  // Both blocks name lib/shop/x.ex; the tests block comes first, so TESTS is written and the impl
  // block is refused.
  flow.server.Enqueue("/chat/completions", fakemodel::ChatText(answerWith("lib/shop/x.ex", "lib/shop/x.ex")));
  auto done = flow.run(project.path(), "Calculate shipping cost");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "1 file(s) of the answer not written");
  EXPECT_NE(flow.err.str().find("Tarnvik: not writing lib/shop/x.ex: the file exists, and a feature only adds files"),
            std::string::npos)
      << flow.err.str();
  EXPECT_EQ(readFile(project.at("lib/shop/x.ex")), "TESTS\n");
}

TEST(RunFeature, SkipsBlocksItCannotPlace) {
  TempDir project;
  project.write("mix.exs", kShopMix);
  struct Case {
    std::string answer;
    bool tests_written, impl_written;
    std::string warning;
  };
  for (const Case& c : {
           // Four cases: only a tests block, so the absent impl is not counted; a tests block
           // without a "# path:" line; a tests block with an empty body; an answer with no blocks
           // at all.
           Case{"```tests\n# path: test/shop/a_test.exs\nTESTS\n```", true, false, ""},
           Case{"```tests\nTESTS\n```\n```impl\n# path: lib/shop/a.ex\nIMPL\n```", false, true,
                "Tarnvik: skipping the tests block: it has no \"# path:\" line\n"},
           Case{"```tests\n# path: test/shop/a_test.exs\n\n```\n```impl\n# path: lib/shop/a.ex\nIMPL\n```", false, true,
                "Tarnvik: skipping the tests block for test/shop/a_test.exs: it is empty\n"},
           Case{"No blocks at all.", false, false, ""},
       }) {
    SCOPED_TRACE(c.answer);
    fs::remove_all(project.at("test"));
    fs::remove_all(project.at("lib"));
    Flow flow;
    flow.server.Enqueue("/chat/completions", fakemodel::ChatText(c.answer));
    // Skipped blocks are only warnings, so every case succeeds.
    ASSERT_TRUE(flow.run(project.path(), "Calculate shipping cost"));
    EXPECT_EQ(fs::exists(project.at("test/shop/a_test.exs")), c.tests_written);
    EXPECT_EQ(fs::exists(project.at("lib/shop/a.ex")), c.impl_written);
    if (!c.warning.empty()) {
      EXPECT_NE(flow.err.str().find(c.warning), std::string::npos) << flow.err.str();
    }
    // These answers have no surrounding white space, so the print is the answer plus a line feed.
    EXPECT_EQ(flow.out.str(), c.answer + "\n");
  }
}

TEST(RunFeature, EmptyDescriptionSendsNoRequest) {
  TempDir project;
  project.write("mix.exs", kShopMix);
  for (auto [input, terminal] :
       {std::pair<std::string, bool>{"", false}, {"  \n\u00a0\t\n", false}, {"\nsecond line", true}}) {
    SCOPED_TRACE(input);
    Flow flow;
    auto done = flow.run(project.path(), input, terminal);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "empty feature description");
    // No request was sent and nothing was printed.
    EXPECT_TRUE(flow.server.Requests().empty());
    EXPECT_EQ(flow.out.str(), "");
  }
}

TEST(RunFeature, ModelFailureEndsTheFlow) {
  TempDir project;
  project.write("mix.exs", kShopMix);
  Flow flow;
  // The fake server answers 503 with an error message.
  flow.server.Enqueue("/chat/completions", fakemodel::APIError("model overloaded", "", 503));
  auto done = flow.run(project.path(), "Calculate shipping cost");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().starts_with("LLM error: ")) << done.error().message();
  EXPECT_NE(done.error().message().find("model overloaded"), std::string::npos) << done.error().message();
  // Nothing is printed and no file or directory is made.
  EXPECT_EQ(flow.out.str(), "");
  EXPECT_FALSE(fs::exists(project.at("lib")));
}

TEST(RunFeature, DefaultsWithoutAMixProject) {
  TempDir dir;
  Flow flow;
  flow.server.Enqueue("/chat/completions",
                      fakemodel::ChatText(answerWith("test/app/invoices_test.exs", "lib/app/invoices.ex")));
  // With no mix.exs upward, app "app" and base "App" are used. "Invoices" gives slug "invoices",
  // hence "App.Invoices" and paths below the given directory.
  ASSERT_TRUE(flow.run(dir.path(), "Invoices"));
  EXPECT_TRUE(flow.err.str().starts_with(
      "Tarnvik: could not detect mix project, using defaults: no mix.exs found from " + dir.path() + " upward\n"))
      << flow.err.str();
  EXPECT_NE(flow.userPrompt().find("\"App.Invoices\""), std::string::npos);
  EXPECT_EQ(readFile(dir.at("lib/app/invoices.ex")), "IMPL\n");
  EXPECT_EQ(readFile(dir.at("test/app/invoices_test.exs")), "TESTS\n");
}

TEST(RunFeature, PipedLinesReachThePromptWholeAndTheHintItsStart) {
  TempDir project;
  project.write("mix.exs", kShopMix);
  // The first two lines are 36 and 31 bytes, so the 200-byte hint ends 133 bytes into the 150-byte
  // line of x.
  std::string description = "Calculate shipping cost for orders.\nOrders over 100 EUR ship free.\n" +
                            std::string(150, 'x') + "\nThe last line.";
  Flow flow;
  flow.server.Enqueue("/chat/completions", fakemodel::ChatText("ok"));
  // readDescription drops the final carriage return, and the last line feed ends the last line, so
  // the description arrives exactly as built.
  ASSERT_TRUE(flow.run(project.path(), description + "\r\n"));
  EXPECT_NE(flow.userPrompt().find("\n" + description + "\n"), std::string::npos);
  EXPECT_NE(flow.systemPrompt().find("Hint: " + description.substr(0, 200) + "\n"), std::string::npos);
  // The 201st byte is another x; its absence shows the hint is cut at 200.
  EXPECT_EQ(flow.systemPrompt().find(description.substr(0, 201)), std::string::npos);
}

TEST(ReadDescription, TerminalGivesOneLinePipeEveryLine) {
  struct Case {
    std::string input;
    bool terminal;
    std::string want;
  };
  // 64 KiB plus one byte, one over kMaxLine.
  const std::string long_line(64 * 1024 + 1, 'y');
  for (const Case& c : {
           Case{"first\nsecond\n", true, "first"},
           Case{"first\nsecond\n", false, "first\nsecond"},
           Case{"a\r\nb\r\n", false, "a\nb"},
           Case{"a\n\nb", false, "a\n\nb"},
           Case{"a\n" + long_line + "\nb\n", false, "a"},
           Case{"a\n" + long_line.substr(1) + "\nb", false, "a\n" + long_line.substr(1) + "\nb"},
       }) {
    SCOPED_TRACE(c.input.substr(0, 40));
    std::istringstream in(c.input);
    EXPECT_EQ(readDescription(in, c.terminal), c.want);
  }
}

TEST(SlugForDescription, Examples) {
  struct Case {
    std::string_view description, slug, module;
  };
  for (const Case& c : {
           // Traces: "handle" is a stop word, leaving "user_registration". Dropping "calculate"
           // leaves "the total". All stop words are kept. No word gives "feature". Dropping
           // "create" leaves one word. The hyphen splits "CSV-reports". é and the no-break space
           // split "café menu". Underscores keep "user_profiles" one word.
           Case{"Handle user registration and login", "user_registration", "UserRegistration"},
           Case{"Calculate the total", "the_total", "TheTotal"},
           Case{"update delete", "update_delete", "UpdateDelete"},
           Case{"?!... ---", "feature", "Feature"},
           Case{"Invoices", "invoices", "Invoices"},
           Case{"Calculate shipping cost for orders", "shipping_cost", "ShippingCost"},
           Case{"Create invoices", "invoices", "Invoices"},
           Case{"Export CSV-reports, fast!", "export_csv", "ExportCsv"},
           Case{"café\u00a0menu", "caf_menu", "CafMenu"},
           Case{"sync user_profiles now", "sync_user_profiles", "SyncUserProfiles"},
       }) {
    SCOPED_TRACE(c.description);
    const std::string slug = SlugForDescription(c.description);
    EXPECT_EQ(slug, c.slug);
    EXPECT_EQ(ModuleNameForSlug(slug), c.module);
  }
  EXPECT_EQ(ModuleNameForSlug(""), "Feature");
  // Root plays no part; the paths are relative.
  auto [test, impl] = PathsForSlug(Project{.Root = "/p", .AppName = "shop", .ModuleBase = "Shop"}, "shipping_cost");
  EXPECT_EQ(test, "test/shop/shipping_cost_test.exs");
  EXPECT_EQ(impl, "lib/shop/shipping_cost.ex");
  // An empty slug falls back to "feature" in both paths.
  auto [test2, impl2] = PathsForSlug(DefaultProject(), "");
  EXPECT_EQ(test2, "test/app/feature_test.exs");
  EXPECT_EQ(impl2, "lib/app/feature.ex");
}

TEST(ParseMixFile, AppAndModuleBase) {
  struct Case {
    std::string text, app, base;
  };
  for (const Case& c : {
           // Cases: kShopMix; no mod entry, so the base comes from the app; no app atom, so "app"
           // and "App"; app and mod split across line breaks, with the base cut at its first dot;
           // and only the first app match counting.
           Case{kShopMix, "shop", "Shop"},
           Case{"[app: :my_shop, version: \"1.0\"]", "my_shop", "MyShop"},
           Case{"defmodule X do\nend\n", "app", "App"},
           Case{"app:\n    :billing_core_v2\nmod:{ Billing.App, []}", "billing_core_v2", "Billing"},
           Case{"[app: :a, deps: [app: :b]]", "a", "A"},
       }) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    dir.write("mix.exs", c.text);
    auto p = parseMixFile(dir.path(), dir.at("mix.exs"));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Root, dir.path());
    EXPECT_EQ(p->AppName, c.app);
    EXPECT_EQ(p->ModuleBase, c.base);
  }
  // Leading, doubled and trailing underscores add nothing.
  EXPECT_EQ(moduleNamespace("__my__app_"), "MyApp");
}

TEST(Detect, NearestMixFileUpward) {
  TempDir dir;
  dir.write("mix.exs", "[app: :outer]");
  dir.write("apps/inner/mix.exs", "[app: :inner]");
  fs::create_directories(dir.at("apps/inner/lib/deep"));
  fs::create_directories(dir.at("docs"));

  // The nearest mix.exs wins: from apps/inner/lib/deep the inner project is found before the outer
  // one.
  auto inner = Detect(dir.at("apps/inner/lib/deep"));
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_EQ(inner->Root, dir.at("apps/inner"));
  EXPECT_EQ(inner->AppName, "inner");
  // docs/ has no mix.exs, so the walk goes on to the outer one.
  auto outer = Detect(dir.at("docs"));
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->Root, dir.path());

  TempDir none;
  auto missing = Detect(none.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no mix.exs found from " + none.path() + " upward");

  // An entry that cannot be read is an error, not an empty project.
  TempDir odd;
  // A directory named mix.exs is found by the walk and then fails to read.
  fs::create_directories(odd.at("mix.exs"));
  auto unreadable = Detect(odd.path());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("read mix.exs: ")) << unreadable.error().message();
}

}  // namespace
}  // namespace tarnvik::elixir
