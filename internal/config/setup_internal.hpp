// The setup file's paths and writers that the config package's own parts
// (profiles, config values, the wizard, the selector) share; other packages
// use LoadSetup and SaveSetup.
#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "internal/config/setup.hpp"

namespace tarnvik::config {

// The configuration directory ~/.tarnvik; "." when no home directory is known.
std::string configDir();

// ~/.tarnvik/setup.yaml; fails when the home directory is unknown.
Result<std::string> getSetupPath();
// Reads the file of getSetupPath; any failure gives no setup.
Result<Setup> loadSetupForProfiles();
// Writes the setup to path (mode 0644, replacing the file whole).
Result<void> saveSetup(const std::string& path, const Setup& setup);
// saveSetup aimed at getSetupPath; the configuration and the profile editing
// each use one of the two names.
Result<void> saveSetupConfig(const Setup& setup);
Result<void> saveSetupForProfiles(const Setup& setup);
// UpdateSetup on the file at path.
Result<void> updateSetupAt(const std::string& path, const SetupChange& change);
// UpdateSetup on the file of getSetupPath, for the configuration and profile
// editing.
Result<void> updateSetupConfig(const SetupChange& change);

}  // namespace tarnvik::config
