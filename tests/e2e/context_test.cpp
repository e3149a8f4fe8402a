// The `context` group end to end: the layout `init` writes, add, show, sync
// and export on it, and `live` against a fake dashboard on loopback.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_dashboard.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the built tarnvik binary through the context commands end to end, each test in a fresh
// Sandbox whose project gets its layout from `context init`. Commands run through Sandbox::Run in
// the project root or through runIn in a subdirectory, and are judged only by exit status, stdout,
// stderr and the files left behind. The live tests start the binary in the background against a
// fakedash::FakeDashboard, read the frames it sends, push context_edit frames back, and end it
// with SIGTERM before reading its output. Several tests rewrite config.yml by replacing fixed
// substrings of the text init wrote, so they depend on init's exact output. kNotFound is the
// stderr text expected wherever no .tarnvik directory can be found.
constexpr std::string_view kNotFound = ".tarnvik directory not found (run 'tarnvik context init')";

// Runs tarnvik in a directory of the project's.
RunResult runIn(const Sandbox& box, const std::string& dir, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) {
  // sh -c runs the script with $0 set to "sh", $1 to dir, and the binary and its arguments after
  // that. cd enters dir, shift drops it so "$@" is the binary with args, and exec replaces the
  // shell so the status and output returned are tarnvik's own. A cd that fails stops the && chain,
  // and sh exits non-zero without starting tarnvik.
  std::vector<std::string> sh = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir, Binary()};
  sh.insert(sh.end(), args.begin(), args.end());
  return box.RunProgram("/bin/sh", sh, env);
}

// Path of a file in the project's context directory as init lays it out; name carries its suffix,
// so the live tests also use it for next.md.backup.
std::string contextFile(const Sandbox& box, const std::string& name) {
  return box.project() + "/.tarnvik/context/" + name;
}

// A failed ASSERT here only returns from this helper, so the calling test goes on after a failed
// init and its later checks report what follows from it.
void initProject(const Sandbox& box) {
  RunResult init = box.Run({"context", "init"});
  ASSERT_EQ(init.status, 0) << init.err;
}

TEST(Context, InitWritesTheLayoutOnce) {
  Sandbox box;
  RunResult init = box.Run({"context", "init"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out,
            "🚀 Initializing Tarnvik context layer...\n"
            "✅ Context layer initialized!\n"
            "\n"
            "📁 Structure created:\n"
            "  .tarnvik/\n"
            "    context/\n"
            "      shared.md   - Technical context\n"
            "      next.md     - Next tasks\n"
            "      roadmap.md  - Roadmap\n"
            "    config.yml    - Configuration\n"
            "\n"
            "📝 Next steps:\n"
            "  1. Edit context files: vi .tarnvik/context/shared.md\n"
            "  2. Show context: tarnvik context show\n"
            "  3. Export for use: tarnvik context export clipboard\n"
            "\n"
            "💡 Tip: Context is version-controlled. Commit .tarnvik/ to share with team.\n");
  // The listing holds directories as entries of their own ("context") beside the files inside
  // them, and .gitignore is part of the layout.
  EXPECT_EQ(Sandbox::Tree(box.project() + "/.tarnvik"),
            (std::vector<std::string>{".gitignore", "config.yml", "context", "context/next.md", "context/roadmap.md",
                                      "context/shared.md"}));
  // Only sizes are pinned for shared.md and roadmap.md; next.md's text is compared in full below.
  EXPECT_EQ(fs::file_size(contextFile(box, "shared.md")), 361u);
  EXPECT_EQ(fs::file_size(contextFile(box, "next.md")), 175u);
  EXPECT_EQ(fs::file_size(contextFile(box, "roadmap.md")), 177u);
  EXPECT_EQ(Sandbox::ReadFile(contextFile(box, "next.md")),
            "# Next Tasks\n\n## In Progress\n<!-- Tasks currently being worked on -->\n\n"
            "## This Week\n<!-- Tasks planned for this week -->\n\n"
            "## Backlog\n<!-- Upcoming tasks in priority order -->\n");
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/.tarnvik/config.yml"),
            "context:\n    shared: context/shared.md\n    next: context/next.md\n    roadmap: context/roadmap.md\n"
            "auto_load:\n    - shared\n    - next\n"
            "integrations:\n    warp:\n        enabled: true\n        rule_path: WARP.md\n"
            "    cursor:\n        enabled: false\n        doc_path: \".cursor/docs\"\n");
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/.tarnvik/.gitignore"),
            "# Add files to ignore within .tarnvik/\n# sessions/\n");

  // A second init in the same directory fails with status 1 and prints nothing to stdout.
  RunResult again = box.Run({"context", "init"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("Error: .tarnvik directory already exists"));
  EXPECT_EQ(again.out, "");

  // An init in a subdirectory succeeds although the project above already has .tarnvik, so init
  // looks only at the current directory, whereas add finds the project's layout from a
  // subdirectory.
  fs::create_directories(box.project() + "/sub");
  RunResult nested = runIn(box, box.project() + "/sub", {"context", "init"});
  EXPECT_EQ(nested.status, 0) << nested.err;
  EXPECT_TRUE(fs::exists(box.project() + "/sub/.tarnvik/context/shared.md"));
}

TEST(Context, AddAppendsTheFirstWordFromASubdirectory) {
  Sandbox box;
  // The type is checked before the layout is looked for: without init, an invalid type gives the
  // type error while a valid one gives kNotFound.
  RunResult outside = box.Run({"context", "add", "other", "x"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_THAT(outside.err, HasSubstr("Error: invalid context type. Use: shared, next, roadmap"));
  RunResult none = box.Run({"context", "add", "shared", "x"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr(kNotFound));

  initProject(box);
  const std::string before = Sandbox::ReadFile(contextFile(box, "shared.md"));
  fs::create_directories(box.project() + "/a/b");
  // Of the two words after the type only the first, "one", is appended, after a newline, to
  // shared.md of the project two levels up.
  RunResult add = runIn(box, box.project() + "/a/b", {"context", "add", "shared", "one", "two"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "✅ Added to shared\n");
  EXPECT_EQ(Sandbox::ReadFile(contextFile(box, "shared.md")), before + "\none\n");

  // With next.md removed, add fails to read it and does not create it again.
  fs::remove(contextFile(box, "next.md"));
  RunResult gone = box.Run({"context", "add", "next", "x"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.err, HasSubstr("Error: failed to read next.md: "));
  EXPECT_FALSE(fs::exists(contextFile(box, "next.md")));
}

TEST(Context, ShowWarnsForAMissingFileAndGoesOn) {
  Sandbox box;
  initProject(box);
  const std::string shared = Sandbox::ReadFile(contextFile(box, "shared.md"));
  const std::string roadmap = Sandbox::ReadFile(contextFile(box, "roadmap.md"));
  fs::remove(contextFile(box, "next.md"));
  RunResult show = box.Run({"context", "show"});
  ASSERT_EQ(show.status, 0) << show.err;
  // In show all, each section is its header, the file's text and two newlines; the missing next.md
  // gives a warning on stdout and the run still ends with status 0.
  EXPECT_THAT(show.out, HasSubstr("=== shared ===\n" + shared + "\n\n"));
  EXPECT_THAT(show.out, HasSubstr("=== roadmap ===\n" + roadmap + "\n\n"));
  EXPECT_THAT(show.out, HasSubstr("⚠️  Failed to read next: open "));
  EXPECT_THAT(show.out, Not(HasSubstr("=== next ===")));

  RunResult one = box.Run({"context", "show", "roadmap"});
  // With a single type the section ends with one newline instead of two.
  EXPECT_EQ(one.out, "=== roadmap ===\n" + roadmap + "\n");
  // The type is matched case-sensitively, and for show the accepted list also has all.
  RunResult bad = box.Run({"context", "show", "Next"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("Error: invalid context type. Use: shared, next, roadmap, all"));
}

TEST(Context, SyncWritesWarpAndKeepsInsideTheProject) {
  Sandbox box;
  initProject(box);
  const std::string shared = Sandbox::ReadFile(contextFile(box, "shared.md"));
  const std::string next = Sandbox::ReadFile(contextFile(box, "next.md"));
  const std::string config = box.project() + "/.tarnvik/config.yml";
  const std::string text = Sandbox::ReadFile(config);

  RunResult sync = box.Run({"context", "sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  // With the config init wrote, only the rule_path integration is enabled.
  EXPECT_EQ(sync.out, "🔄 Syncing context to integrations...\n✅ Synced to WARP.md\n\n✅ Synced to 1 integration(s)\n");
  // WARP.md is shared.md and next.md, each followed by two newlines; roadmap.md is left out.
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/WARP.md"), shared + "\n\n" + next + "\n\n");

  // Cursor as well, under another directory name.
  std::string both = text;
  // 14 is the length of "enabled: false" and of the quoted ".cursor/docs" (12 characters plus two
  // quotes), so each replace swaps exactly that text; a find that returns npos would make replace
  // throw.
  both.replace(both.find("enabled: false"), 14, "enabled: true");
  both.replace(both.find("\".cursor/docs\""), 14, "docs/ai");
  Sandbox::WriteFile(config, both);
  sync = box.Run({"context", "sync"});
  // The line still names .cursor/docs/ while the files go to doc_path, here docs/ai, as the next
  // checks show.
  EXPECT_EQ(sync.out,
            "🔄 Syncing context to integrations...\n✅ Synced to WARP.md\n✅ Synced to .cursor/docs/\n\n"
            "✅ Synced to 2 integration(s)\n");
  EXPECT_EQ(Sandbox::Tree(box.project() + "/docs/ai"),
            (std::vector<std::string>{"next.md", "roadmap.md", "shared.md"}));
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/docs/ai/shared.md"), shared);

  // A rule path that is a directory.
  fs::remove(box.project() + "/WARP.md");
  // A directory at the rule path makes the write fail; with the original config back nothing
  // succeeded, so the run ends with the no-integrations line and still exits 0.
  fs::create_directories(box.project() + "/WARP.md");
  Sandbox::WriteFile(config, text);
  sync = box.Run({"context", "sync"});
  EXPECT_EQ(sync.status, 0);
  EXPECT_THAT(sync.out, HasSubstr("⚠️  Warp sync failed: "));
  EXPECT_TRUE(sync.out.ends_with("ℹ️  No integrations enabled. Edit .tarnvik/config.yml to enable.\n")) << sync.out;

  // Paths that leave the project are refused, however they are spelled.
  const std::string outside = fs::path(box.project()).parent_path().string() + "/outside.md";
  // outside.md sits beside the project directory, and link is a symlink in the project to a
  // directory beside it, so link/docs leaves the project only once the link is followed.
  Sandbox::WriteFile(outside, "keep");
  fs::create_directories(box.project() + "/../elsewhere");
  fs::create_symlink(box.project() + "/../elsewhere", box.project() + "/link");
  std::string escaping = text;
  // 18 is the length of "rule_path: WARP.md".
  escaping.replace(escaping.find("rule_path: WARP.md"), 18, "rule_path: ../outside.md");
  escaping.replace(escaping.find("enabled: false"), 14, "enabled: true");
  escaping.replace(escaping.find("\".cursor/docs\""), 14, "link/docs");
  Sandbox::WriteFile(config, escaping);
  sync = box.Run({"context", "sync"});
  EXPECT_EQ(sync.status, 0);
  EXPECT_THAT(sync.out, HasSubstr("⚠️  Warp sync failed: "));
  EXPECT_THAT(sync.out, HasSubstr("⚠️  Cursor sync failed: "));
  EXPECT_THAT(sync.out, HasSubstr("ℹ️  No integrations enabled."));
  // Both refusals are checked by their effect: outside.md keeps its text and the directory behind
  // the link stays empty.
  EXPECT_EQ(Sandbox::ReadFile(outside), "keep");
  EXPECT_TRUE(fs::is_empty(box.project() + "/../elsewhere"));

  // A file that cannot be decoded stops the command and changes nothing.
  Sandbox::WriteFile(config, "integrations: [warp\n");
  // The unclosed flow sequence is not valid YAML; sync exits 1 before writing anything, and the
  // config stays as written.
  sync = box.Run({"context", "sync"});
  EXPECT_EQ(sync.status, 1);
  EXPECT_THAT(sync.err, HasSubstr("Error: failed to parse config: "));
  EXPECT_EQ(Sandbox::ReadFile(config), "integrations: [warp\n");
}

TEST(Context, ExportFormats) {
  Sandbox box;
  // Without a layout the missing directory is reported although "nope" is no format, so the layout
  // is looked for before the format is checked.
  RunResult outside = box.Run({"context", "export", "nope"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_THAT(outside.err, HasSubstr(kNotFound));

  initProject(box);
  const std::string shared = Sandbox::ReadFile(contextFile(box, "shared.md"));
  const std::string next = Sandbox::ReadFile(contextFile(box, "next.md"));
  const std::string roadmap = Sandbox::ReadFile(contextFile(box, "roadmap.md"));
  RunResult warp = box.Run({"context", "export", "warp"});
  ASSERT_EQ(warp.status, 0) << warp.err;
  // warp prints shared and next, each with two newlines, then one more newline; cursor adds
  // roadmap the same way.
  EXPECT_EQ(warp.out, shared + "\n\n" + next + "\n\n\n");
  RunResult cursor = box.Run({"context", "export", "cursor"});
  EXPECT_EQ(cursor.out, shared + "\n\n" + next + "\n\n" + roadmap + "\n\n\n");
  // Formats are matched case-sensitively.
  RunResult upper = box.Run({"context", "export", "Warp"});
  EXPECT_EQ(upper.status, 1);
  EXPECT_THAT(upper.err, HasSubstr("Error: invalid format. Use: warp, cursor, clipboard"));

  // Debian has no pbcopy: a stand-in that keeps what it is given.
  const std::string bin = box.home() + "/bin";
  fs::create_directories(bin);
  // A script named pbcopy that writes its standard input to clip in the sandbox home; owner_all
  // makes it executable by its owner.
  Sandbox::WriteFile(bin + "/pbcopy", "#!/bin/sh\ncat > \"" + box.home() + "/clip\"\n");
  fs::permissions(bin + "/pbcopy", fs::perms::owner_all);
  // PATH puts the script's directory first, so the command finds this pbcopy.
  RunResult clip = box.Run({"context", "export", "clipboard"}, {{"PATH", bin + ":/usr/bin:/bin"}});
  ASSERT_EQ(clip.status, 0) << clip.err;
  // The clipboard gets the text without the final newline that export warp prints.
  const std::string copied = shared + "\n\n" + next + "\n\n";
  EXPECT_EQ(Sandbox::ReadFile(box.home() + "/clip"), copied);
  // The count printed equals copied.size(), the number of bytes in the std::string.
  EXPECT_EQ(clip.out,
            "✅ Context copied to clipboard\n📋 " + std::to_string(copied.size()) + " characters ready to paste\n");

  // A PATH holding only a directory that does not exist leaves no pbcopy to find.
  RunResult missing = box.Run({"context", "export", "clipboard"}, {{"PATH", box.home() + "/nothing"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("Error: failed to copy to clipboard (pbcopy not available): "));
}

// Frames are JSON arrays of five: join ref, ref, topic, event and payload. For a context_update
// this returns the payload's "next" field, or an empty string when it is absent; any other frame
// gives an empty string. A frame that is not valid JSON makes json::parse throw.
std::string nextOf(const std::string& frame) {
  const json j = json::parse(frame);
  return j.size() == 5 && j[3] == "context_update" ? j[4].value("next", "") : "";
}

TEST(Context, LiveSyncsBothWays) {
  Sandbox box;
  initProject(box);
  fakedash::FakeDashboard dash;
  // TARNVIK_LIVE_URL points the command at the fake dashboard; Start returns while the command
  // keeps running.
  Running live = box.Start({"context", "live"}, {{"TARNVIK_LIVE_URL", dash.URL("http")}});
  // The first two frames are the channel join and the first context_update, sent with the files as
  // init wrote them.
  auto frames = dash.WaitFrames(2, 20s);
  ASSERT_GE(frames.size(), 2u);
  char host[256] = {};
  // host is zeroed and gethostname may fill at most 255 bytes, so the name stays terminated even
  // when cut short.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // The topic is the host name, a dash and the project directory's name: host "ci" with project
  // "p1" gives agent:ci-p1.
  const std::string topic = std::string(host) + "-" + fs::path(box.project()).filename().string();
  // The join uses refs 1 and 1 and an empty payload; the update after it carries ref 2.
  EXPECT_EQ(frames[0], "[1,1,\"agent:" + topic + "\",\"phx_join\",{}]\n");
  const json update = json::parse(frames[1]);
  EXPECT_EQ(update[1], 2);
  EXPECT_EQ(update[3], "context_update");
  EXPECT_EQ(update[4]["next"], Sandbox::ReadFile(contextFile(box, "next.md")));
  // The command connects once, to the websocket path with the protocol version in its query.
  EXPECT_EQ(dash.Targets(), std::vector<std::string>{"/socket/websocket?vsn=2.0.0"});

  // An edit from the dashboard: null refs, the agent's topic, event context_edit, and a payload
  // naming the type and its new content.
  dash.Send(
      json::array({nullptr, nullptr, "agent:" + topic, "context_edit", {{"type", "next"}, {"content", "X\n"}}}).dump());
  // The backup copy goes once the new text is in place: wait for both.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Polls every 20 ms for up to 10 s until next.md holds the new text and next.md.backup is gone;
  // the checks after the loop report whichever did not happen.
  while ((Sandbox::ReadFile(contextFile(box, "next.md")) != "X\n" || fs::exists(contextFile(box, "next.md.backup"))) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Sandbox::ReadFile(contextFile(box, "next.md")), "X\n");
  EXPECT_FALSE(fs::exists(contextFile(box, "next.md.backup")));

  // A name outside the three reaches the callback and is refused there; a
  // path never gets past the reader.
  for (const char* type : {"other", "../../etc"})
    dash.Send(
        json::array({nullptr, nullptr, "agent:" + topic, "context_edit", {{"type", type}, {"content", "no"}}}).dump());
  // The watcher carries the edit back within its 5 s.
  bool echoed = false;
  // Waits for one more frame at a time, up to 8 s each: with two frames already seen, n runs 3, 4
  // and 5. It stops once a context_update carries next as "X\n", or when a wait returns fewer
  // frames than asked for. The two refused edits were sent after the good one, so next.md still
  // holds "X\n".
  for (size_t n = frames.size() + 1; !echoed && n < frames.size() + 4; ++n) {
    auto now = dash.WaitFrames(n, 8s);
    for (const std::string& f : now) echoed = echoed || nextOf(f) == "X\n";
    if (now.size() < n) break;
  }
  EXPECT_TRUE(echoed);

  // SIGTERM ends the command; Wait collects the status and output that the checks below read.
  live.Signal(SIGTERM);
  RunResult done = live.Wait();
  EXPECT_THAT(done.out,
              HasSubstr("🔄 Connecting to Live Dashboard at " + dash.URL("http") + "...\n   Agent ID: " + topic +
                        "\n\n✅ Connected! Context sync active:\n"
                        "   - Local changes → Live Dashboard\n"
                        "   - Dashboard edits → Local files\n"
                        "\n📡 Watching for changes... (Ctrl+C to stop)\n"));
  EXPECT_THAT(done.out, HasSubstr("✅ Updated local next context from Live Dashboard\n"));
  const std::string refused =
      "⚠️  Failed to update local context: invalid context type. Use: shared, next, roadmap\n";
  EXPECT_THAT(done.out, HasSubstr(refused));
  // find equal to rfind means the refusal line is printed once, for "other" only, since the path
  // type is stopped before the callback.
  EXPECT_EQ(done.out.find(refused), done.out.rfind(refused)) << "one line, for \"other\"";
  // The refused edits created no file in the context directory.
  EXPECT_EQ(Sandbox::Tree(box.project() + "/.tarnvik/context"),
            (std::vector<std::string>{"next.md", "roadmap.md", "shared.md"}));
  // Nor an etc.md beside the project directory.
  EXPECT_FALSE(fs::exists(box.project() + "/../etc.md"));
}

// A context file that is a committed link (to the project's .env, to its
// main.go) is neither read, nor written, nor sent: not by export, sync or
// add, not in the dashboard's first frame nor by the watcher, and a
// dashboard edit of it writes nothing.
TEST(Context, LinkedContextFilesAreNeitherReadNorWrittenNorSent) {
  Sandbox box;
  initProject(box);
  // Text that must never appear in any output, frame or written file.
  const std::string secret = "STRIPE_SECRET=sk_live_abc123\n";
  const std::string mainGo = "package main\n\nfunc main() {}\n";
  Sandbox::WriteFile(box.project() + "/.env", secret);
  Sandbox::WriteFile(box.project() + "/main.go", mainGo);
  fs::remove(contextFile(box, "shared.md"));
  // The link target is relative to the link's directory: from .tarnvik/context, ../../.env is the
  // project's .env.
  fs::create_symlink("../../.env", contextFile(box, "shared.md"));
  fs::remove(contextFile(box, "next.md"));
  fs::create_symlink("../../main.go", contextFile(box, "next.md"));
  // Checks that both targets keep their text, both context files are still links, and the given
  // text (output or a frame) holds neither target's content.
  auto untouched = [&](const std::string& said) {
    EXPECT_EQ(Sandbox::ReadFile(box.project() + "/.env"), secret) << said;
    EXPECT_EQ(Sandbox::ReadFile(box.project() + "/main.go"), mainGo) << said;
    EXPECT_TRUE(fs::is_symlink(contextFile(box, "shared.md")));
    EXPECT_TRUE(fs::is_symlink(contextFile(box, "next.md")));
    EXPECT_THAT(said, Not(HasSubstr("sk_live")));
    EXPECT_THAT(said, Not(HasSubstr("func main")));
  };

  // Each command runs with the links in place, must mention the link in its output or error, and
  // must leave everything as it was.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"context", "sync"}, {"context", "export", "warp"}, {"context", "show"}, {"context", "add", "next", "x"}}) {
    RunResult r = box.Run(args);
    SCOPED_TRACE(args[1]);
    untouched(r.out + r.err);
    EXPECT_THAT(r.out + r.err, HasSubstr("it is reached through a symbolic link"));
  }
  // sync refused before WARP.md was written.
  EXPECT_FALSE(fs::exists(box.project() + "/WARP.md"));

  fakedash::FakeDashboard dash;
  Running live = box.Start({"context", "live"}, {{"TARNVIK_LIVE_URL", dash.URL("http")}});
  auto frames = dash.WaitFrames(2, 20s);
  ASSERT_GE(frames.size(), 2u);
  const json update = json::parse(frames[1]);
  EXPECT_EQ(update[3], "context_update");
  // The first update sends the linked types as empty strings and roadmap.md, a plain file, in
  // full.
  EXPECT_EQ(update[4]["shared"], "");
  EXPECT_EQ(update[4]["next"], "");
  EXPECT_EQ(update[4]["roadmap"], Sandbox::ReadFile(contextFile(box, "roadmap.md")));
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string topic = std::string(host) + "-" + fs::path(box.project()).filename().string();
  dash.Send(
      json::array({nullptr, nullptr, "agent:" + topic, "context_edit", {{"type", "next"}, {"content", "X\n"}}}).dump());
  // The watcher's next look (every 5 s) finds the links as they were.
  (void)dash.WaitFrames(frames.size() + 1, 7s);
  // SIGTERM comes after one more frame or 7 s, whichever is first, which covers one round of the
  // watcher; its frames are checked below either way.
  live.Signal(SIGTERM);
  RunResult done = live.Wait();
  // The edit of next is refused with a warning on stdout.
  EXPECT_THAT(done.out, HasSubstr("⚠️  Failed to update local context: "));
  // Every frame sent during the run is checked, the join and the first update included.
  for (const std::string& frame : dash.Frames()) untouched(frame);
  untouched(done.out + done.err);
  // No backup was made, so the edit stopped before touching the file.
  EXPECT_FALSE(fs::exists(contextFile(box, "next.md.backup")));
}

// A rule_path or doc_path comes with the repository: sync makes a new file
// there, or replaces one it wrote itself and nobody changed since, and
// never a file of the user's (.env, main.go, a WARP.md of their own).
TEST(Context, SyncReplacesOnlyAFileItWrote) {
  Sandbox box;
  initProject(box);
  const std::string config = box.project() + "/.tarnvik/config.yml";
  const std::string text = Sandbox::ReadFile(config);
  // Rewrites config.yml from init's text with rule_path set to path; 18 is the length of
  // "rule_path: WARP.md".
  auto rulePath = [&](const std::string& path) {
    std::string changed = text;
    changed.replace(changed.find("rule_path: WARP.md"), 18, "rule_path: " + path);
    Sandbox::WriteFile(config, changed);
  };
  Sandbox::WriteFile(box.project() + "/.env", "DB_PASSWORD=my-only-copy\n");
  Sandbox::WriteFile(box.project() + "/main.go", "package main\n");
  Sandbox::WriteFile(box.project() + "/WARP.md", "my own rules\n");
  // Each existing user file given as rule path is refused with a warning while sync still exits 0,
  // and its text stays as it was.
  for (const std::string path : {".env", "main.go", "WARP.md"}) {
    SCOPED_TRACE(path);
    const std::string before = Sandbox::ReadFile(box.project() + "/" + path);
    rulePath(path);
    RunResult r = box.Run({"context", "sync"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("⚠️  Warp sync failed: refusing to replace " + path +
                                 ": it is not a file context sync wrote\n"));
    EXPECT_EQ(Sandbox::ReadFile(box.project() + "/" + path), before);
  }
  // The refused runs left no other file in the project.
  EXPECT_EQ(Sandbox::Tree(box.project()),
            (std::vector<std::string>{".env", ".tarnvik", ".tarnvik/.gitignore", ".tarnvik/config.yml",
                                      ".tarnvik/context", ".tarnvik/context/next.md", ".tarnvik/context/roadmap.md",
                                      ".tarnvik/context/shared.md", "WARP.md", "main.go"}));

  // A new file is sync's, and stays sync's to replace until someone edits it.
  rulePath("AI.md");
  // A rule path with no file yet is written; the success line names WARP.md although the file is
  // AI.md.
  RunResult r = box.Run({"context", "sync"});
  EXPECT_THAT(r.out, HasSubstr("✅ Synced to WARP.md\n"));
  // After add changes next.md, sync replaces AI.md again, since nobody changed it after the last
  // sync.
  ASSERT_EQ(box.Run({"context", "add", "next", "ship it"}).status, 0);
  r = box.Run({"context", "sync"});
  EXPECT_THAT(r.out, HasSubstr("✅ Synced to WARP.md\n"));
  EXPECT_THAT(Sandbox::ReadFile(box.project() + "/AI.md"), HasSubstr("ship it"));
  // A hand edit makes AI.md no longer a file sync wrote, so the next sync refuses it.
  Sandbox::WriteFile(box.project() + "/AI.md", "edited by hand\n");
  r = box.Run({"context", "sync"});
  EXPECT_THAT(r.out, HasSubstr("refusing to replace AI.md: it is not a file context sync wrote"));
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/AI.md"), "edited by hand\n");

  // The Cursor copies likewise: a user's file in doc_path stays.
  std::string cursor = text;
  // Enables doc_path as docs; docs/next.md already exists with the user's text, so that copy is
  // refused and the file keeps its text.
  cursor.replace(cursor.find("enabled: false"), 14, "enabled: true");
  cursor.replace(cursor.find("\".cursor/docs\""), 14, "docs");
  Sandbox::WriteFile(config, cursor);
  Sandbox::WriteFile(box.project() + "/docs/next.md", "my next steps\n");
  r = box.Run({"context", "sync"});
  EXPECT_THAT(r.out, HasSubstr("⚠️  Cursor sync failed: refusing to replace docs/next.md: it is not a file context "
                               "sync wrote"));
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/docs/next.md"), "my next steps\n");
}

TEST(Context, LiveEditsKeepTheFileInPlaceAtEveryMoment) {
  Sandbox box;
  initProject(box);
  fakedash::FakeDashboard dash;
  Running live = box.Start({"context", "live"}, {{"TARNVIK_LIVE_URL", dash.URL("http")}});
  ASSERT_GE(dash.WaitFrames(2, 20s).size(), 2u);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string topic = std::string(host) + "-" + fs::path(box.project()).filename().string();
  const std::string next = contextFile(box, "next.md");
  // flooding keeps the polling thread running; missing counts each moment it found next.md absent.
  std::atomic<bool> flooding{true};
  std::atomic<int> missing{0};
  // Busy-polls next.md's existence for the whole run, so an edit that removes the file before the
  // new one is in place shows up as a count above zero.
  std::thread watcher([&] {
    while (flooding.load()) {
      if (!fs::exists(next)) missing.fetch_add(1);
    }
  });
  // 300 edits of about 20 KB each: "edit i" on the first line and 20000 x's after it.
  const int kEdits = 300;
  for (int i = 0; i < kEdits; ++i) {
    const std::string text = "edit " + std::to_string(i) + "\n" + std::string(20000, 'x');
    dash.Send(json::array({nullptr, nullptr, "agent:" + topic, "context_edit", {{"type", "next"}, {"content", text}}})
                  .dump());
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Waits in 5 ms steps, for up to 20 s, until the last edit ("edit 299") is in place and no
  // backup remains.
  while ((!Sandbox::ReadFile(next).starts_with("edit " + std::to_string(kEdits - 1) + "\n") ||
          fs::exists(next + ".backup")) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  live.Signal(SIGTERM);
  (void)live.Wait();
  // Polling stops only after the command has ended, so the whole run is watched.
  flooding.store(false);
  watcher.join();
  EXPECT_EQ(missing.load(), 0);
  // Whatever the deadline left, next.md starts with one of the edits.
  EXPECT_TRUE(Sandbox::ReadFile(next).starts_with("edit ")) << Sandbox::ReadFile(next).substr(0, 40);
  EXPECT_FALSE(fs::exists(next + ".backup"));
}

// A connection that ends, by a frame that breaks the protocol (from a peer
// that then never closes its side, too) or by a close, ends `context live`
// with the reason and status 1, instead of a watcher syncing nothing.
TEST(Context, LiveEndsWithTheConnectionAndSaysWhy) {
  // Each case: a name for the trace, whether the dashboard runs raw, how it ends the connection,
  // and the reason expected in the error.
  struct Case {
    const char* name;
    bool raw;
    std::function<void(fakedash::FakeDashboard&)> end;
    std::string want;
  };
  // Two cases write bytes directly in raw mode, one sends a text frame that is not UTF-8, and two
  // close with a status code.
  for (const Case& c : {
           Case{"reserved opcode", true, [](auto& d) { d.SendRaw(std::string("\x83\x00", 2)); },
                "websocket: closed with 1002 (protocol error): the WebSocket frame contained an illegal opcode"},
           Case{"masked frame", true, [](auto& d) { d.SendRaw(std::string("\x81\x81mask\x01", 7)); },
                "websocket: closed with 1002 (protocol error): the WebSocket frame was masked"},
           Case{"text that is not UTF-8", false, [](auto& d) { d.Send("\xff\xfe"); },
                "websocket: closed with 1007 (invalid payload data): the WebSocket frame payload was not valid utf8"},
           Case{"closed with 1011", false, [](auto& d) { d.CloseWith(1011); }, "websocket: close 1011"},
           Case{"closed normally", false, [](auto& d) { d.CloseWith(1000); }, "websocket: close 1000 (normal)"},
       }) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    initProject(box);
    fakedash::FakeDashboard dash({.raw = c.raw});
    Running live = box.Start({"context", "live"}, {{"TARNVIK_LIVE_URL", dash.URL("http")}});
    // A run that never ends is ended here, and fails the test below.
    std::atomic<bool> done{false};
    // Polls done every 50 ms, 400 times, so after about 20 s it sends SIGKILL, which lets Wait
    // return and the status checks fail.
    std::thread watchdog([&] {
      for (int i = 0; i < 400 && !done.load(); ++i) std::this_thread::sleep_for(50ms);
      if (!done.load()) live.Signal(SIGKILL);
    });
    // The ending is applied only once the command has connected. A failed connection still waits
    // for the command and joins the watchdog before ASSERT_TRUE, since returning with a joinable
    // std::thread would make its destructor terminate the process.
    const bool connected = dash.WaitConnected(20s);
    if (connected) c.end(dash);
    RunResult r = live.Wait();
    done.store(true);
    watchdog.join();
    ASSERT_TRUE(connected);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: connection to Live Dashboard closed: " + c.want + "\n"));
    // Said once, as the command's error: no log line before it.
    EXPECT_EQ(Count(r.err, c.want), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "Live: connection error"), 0u) << r.err;
    // The command had reached its watching state before the connection ended.
    EXPECT_THAT(r.out, HasSubstr("📡 Watching for changes..."));
  }
}

TEST(Context, LiveWithoutAListenerFails) {
  Sandbox box;
  initProject(box);
  int port;
  {
    // The dashboard is destroyed at the end of this block and only its port number is kept, for a
    // URL with no dashboard behind it.
    fakedash::FakeDashboard gone;
    port = gone.port();
  }
  RunResult live = box.Run({"context", "live"}, {{"TARNVIK_LIVE_URL", "http://127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(live.status, 1);
  EXPECT_THAT(live.err, HasSubstr("Error: failed to connect to Live Dashboard: failed to connect: "));

  // Without init, live fails on the missing layout before any URL matters; none is given.
  Sandbox empty;
  RunResult none = empty.Run({"context", "live"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr(kNotFound));
}

}  // namespace
}  // namespace tarnvik::e2e
