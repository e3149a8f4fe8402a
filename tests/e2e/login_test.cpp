// `login` through the built binary: the callback server is a module opened
// on the first login, found beside the program.

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A browser for xdg-open: it follows the login address's redirect_to with
// the tokens the login service would add.
constexpr const char* kBrowser = R"(#!/usr/bin/env python3
import sys, urllib.parse, urllib.request
query = urllib.parse.urlparse(sys.argv[1]).query
callback = urllib.parse.parse_qs(query)["redirect_to"][0]
with urllib.request.urlopen(callback + "?access_token=tok-1&refresh_token=ref-1&email=a%40b.io", timeout=20) as r:
    r.read()
)";

TEST(Login, TheBrowsersCallbackStoresTheCredentials) {
  Sandbox box;
  const std::string bin = box.home() + "/bin";
  fs::create_directories(bin);
  Sandbox::WriteFile(bin + "/xdg-open", kBrowser);
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  RunResult r = box.Run({"login"}, {{"PATH", bin + ":/usr/bin:/bin"}, {"TARNVIK_AUTH_URL", "http://127.0.0.1:9"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("If browser doesn't open, visit:\nhttp://127.0.0.1:9/auth/login?redirect_to="
                               "http://127.0.0.1:"));
  EXPECT_THAT(r.out, HasSubstr("\nSuccessfully logged in as a@b.io\n"));
  const std::string creds = box.home() + "/.tarnvik/credentials.yaml";
  EXPECT_THAT(Sandbox::ReadFile(creds), HasSubstr("tok-1"));
  struct stat st;
  ASSERT_EQ(::stat(creds.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Login, WithoutTheServerModuleItSaysWhatIsMissing) {
  Sandbox box;
  const std::string alone = box.home() + "/alone/tarnvik";
  fs::create_directories(box.home() + "/alone");
  fs::copy_file(Binary(), alone);
  RunResult r = box.RunProgram(alone, {"login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to start local server: cannot load tarnvik-httpserver.so: "));
  EXPECT_EQ(r.out, "");
  // Commands that never listen do not need it.
  RunResult help = box.RunProgram(alone, {"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
}

// `cmake --install` as the README gives it: the program in <prefix>/bin, its
// module in <prefix>/lib/tarnvik where the program finds it, both stripped.
TEST(Login, TheInstalledProgramFindsItsModule) {
  Sandbox box;
  const std::string prefix = box.home() + "/prefix";
  RunResult install =
      box.RunProgram(std::getenv("TARNVIK_CMAKE"), {"--install", std::getenv("TARNVIK_BUILD_DIR"), "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const std::string installed = prefix + "/bin/tarnvik";
  ASSERT_TRUE(fs::exists(prefix + "/lib/tarnvik/tarnvik-httpserver.so"));
  for (const std::string& file : {installed, prefix + "/lib/tarnvik/tarnvik-httpserver.so"}) {
    RunResult sections = box.RunProgram("/usr/bin/readelf", {"-S", "-W", file});
    ASSERT_EQ(sections.status, 0) << sections.err;
    EXPECT_THAT(sections.out, Not(HasSubstr(".debug_info"))) << file;
  }
  EXPECT_EQ(box.RunProgram(installed, {"--help"}).status, 0);

  const std::string bin = box.home() + "/bin";
  fs::create_directories(bin);
  Sandbox::WriteFile(bin + "/xdg-open", kBrowser);
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  RunResult r = box.RunProgram(installed, {"login"},
                               {{"PATH", bin + ":/usr/bin:/bin"}, {"TARNVIK_AUTH_URL", "http://127.0.0.1:9"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nSuccessfully logged in as a@b.io\n"));
}

}  // namespace
}  // namespace tarnvik::e2e
