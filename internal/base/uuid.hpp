// Random identifiers: version-4 UUIDs for run and trace names.
#pragma once

#include <array>
#include <string>

namespace tarnvik::base {

// A random version-4 UUID in its 36-character lower-case text form, from the
// system's random source.
std::string NewUUIDv4();

// The UUID text of 16 random bytes, with the version and variant bits set.
std::string FormatUUIDv4(std::array<unsigned char, 16> bytes);

}  // namespace tarnvik::base
