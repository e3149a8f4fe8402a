// The account's stored tokens (~/.tarnvik/credentials.yaml): written by the
// browser login, emptied by logout. Nothing in tarnvik reads them back.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.hpp"

namespace tarnvik::auth {

struct Credentials {
  std::string AccessToken{};
  std::string RefreshToken{};
  std::string Email{};
  std::string UserID{};
  int64_t ExpiresAt = 0;  // Unix seconds
};

// The YAML text of the file: the five keys in order, "" for an empty text,
// the expiry as a plain integer.
std::string EncodeCredentials(const Credentials& c);

// Replaces ~/.tarnvik/credentials.yaml (created 0755 when missing) with the
// record, atomically and with mode 0600. An unknown home directory and every
// write error are returned as they are.
Result<void> SaveCredentials(const Credentials& c);

}  // namespace tarnvik::auth
