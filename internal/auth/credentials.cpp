#include "internal/auth/credentials.hpp"

#include <yaml-cpp/yaml.h>

#include "internal/files/files.hpp"

namespace tarnvik::auth {

std::string EncodeCredentials(const Credentials& c) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "access_token" << YAML::Value << c.AccessToken;
  out << YAML::Key << "refresh_token" << YAML::Value << c.RefreshToken;
  out << YAML::Key << "email" << YAML::Value << c.Email;
  out << YAML::Key << "user_id" << YAML::Value << c.UserID;
  out << YAML::Key << "expires_at" << YAML::Value << c.ExpiresAt;
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

Result<void> SaveCredentials(const Credentials& c) {
  auto dir = files::RequireUserDir();
  if (!dir) return Fail(dir.error());
  if (auto r = files::MkdirAll(*dir, files::kDirMode); !r) return Fail(r.error());
  return files::WriteFileAtomic(files::Join(*dir, "credentials.yaml"), EncodeCredentials(c), files::kSecretMode);
}

}  // namespace tarnvik::auth
