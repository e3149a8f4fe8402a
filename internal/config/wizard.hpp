// The first-use wizard of the `setup` command: creates ~/.tarnvik, copies the
// profile and system-prompt templates, and builds setup.yaml from answers
// read line by line. Questions and messages go to err.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/config/setup.hpp"

namespace tarnvik::config {

// The whole `setup` command; every outcome is reported on err. An existing
// setup.yaml is replaced only after the user agrees to reconfigure.
void RunSetup(std::istream& in, std::ostream& err);
void RunSetup();

// TARNVIK_TEMPLATES_DIR when set, else internal/prompt/templates when it
// exists, else "templates".
std::string detectTemplateDir();

// Copies template_dir/name to config_dir/name unless something is there; a
// template the directory does not have comes from the copy built into the
// program.
void copyIfMissing(const std::string& template_dir, const std::string& config_dir, std::string_view name,
                   std::ostream& err);

// The console dialogue. API keys are stored as they are entered; the rest
// is only returned.
Setup interactiveSetup(std::istream& in, std::ostream& err);

}  // namespace tarnvik::config
