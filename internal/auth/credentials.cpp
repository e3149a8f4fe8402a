/*
 * Turns credentials into an ordered YAML map and writes it into the user directory, creating that
 * directory first. The atomic write with the secret mode replaces any existing file, so a looser
 * mode on the old file does not carry over.
 */
#include "internal/auth/credentials.hpp"

#include "internal/config/yamlio.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::auth {

std::string EncodeCredentials(const Credentials& c) {
  using config::YamlValue;
  YamlValue doc = YamlValue::Map();
  doc.Add("access_token", YamlValue::Text(c.AccessToken));
  doc.Add("refresh_token", YamlValue::Text(c.RefreshToken));
  doc.Add("email", YamlValue::Text(c.Email));
  doc.Add("user_id", YamlValue::Text(c.UserID));
  doc.Add("expires_at", YamlValue::Int(c.ExpiresAt));
  return doc.Emit();
}

Result<void> SaveCredentials(const Credentials& c) {
  auto dir = files::RequireUserDir();
  if (!dir) return Fail(dir.error());
  if (auto r = files::MkdirAll(*dir, files::kDirMode); !r) return Fail(r.error());
  return files::WriteFileAtomic(files::Join(*dir, "credentials.yaml"), EncodeCredentials(c), files::kSecretMode);
}

}  // namespace tarnvik::auth
