/*
 * Checks the exact YAML text the encoder produces and the modes and contents SaveCredentials
 * leaves behind. Each save test runs in a temporary home whose user directory does not yet exist.
 */
#include "internal/auth/credentials.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/config/home_testing.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::auth {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps the permission and special bits and drops the file-type bits, so the modes compare as
  // plain octal.
  return st.st_mode & 07777;
}

TEST(EncodeCredentials, WritesTheFiveKeysInOrder) {
  EXPECT_EQ(EncodeCredentials({}),
            "access_token: \"\"\nrefresh_token: \"\"\nemail: \"\"\nuser_id: \"\"\nexpires_at: 0\n");
  // UserID is left unset, so it comes out as an empty quoted string like RefreshToken.
  EXPECT_EQ(EncodeCredentials({.AccessToken = "tok-1", .RefreshToken = "", .Email = "a@b.io", .ExpiresAt = 1700003600}),
            "access_token: tok-1\nrefresh_token: \"\"\nemail: a@b.io\nuser_id: \"\"\nexpires_at: 1700003600\n");
}

TEST(SaveCredentials, CreatesTheUserDirectoryAndASecretFile) {
  config::testutil::TempHome home(/*make_user_dir=*/false);
  ASSERT_TRUE(SaveCredentials({.AccessToken = "t"}));
  const std::string path = home.user() + "/credentials.yaml";
  EXPECT_EQ(modeOf(home.user()), 0755u);
  EXPECT_EQ(modeOf(path), 0600u);
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(SaveCredentials({}));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(*files::ReadFile(path), EncodeCredentials({}));
}

TEST(SaveCredentials, FailsWhenTheUserDirectoryIsAFile) {
  config::testutil::TempHome home(/*make_user_dir=*/false);
  // A plain file in the place of the user directory makes the save fail, and that file is left
  // untouched.
  ASSERT_TRUE(files::WriteFileAtomic(home.user(), "x"));
  EXPECT_FALSE(SaveCredentials({}));
  EXPECT_EQ(*files::ReadFile(home.user()), "x");
}

}  // namespace
}  // namespace tarnvik::auth
