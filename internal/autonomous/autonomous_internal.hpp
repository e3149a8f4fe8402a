// The task analysis and decomposition steps of the autonomous executor, for
// its own file and tests; other packages use autonomous.hpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/autonomous/autonomous.hpp"
#include "internal/base/error.hpp"

namespace tarnvik::autonomous {

std::string extractVerb(std::string_view task);
std::vector<std::string> extractFileMentions(std::string_view task);
std::string generateID();
bool isReadOnlyMovements(const std::vector<Movement>& movements);
bool isObviousQuery(std::string_view task);
std::vector<Movement> collapseDisplayMovements(const std::vector<Movement>& movements);
// The movements of a decomposition answer (fences stripped, statuses reset).
Result<std::vector<Movement>> parseMovements(std::string_view answer);
// The user prompt of the decomposition request.
std::string decompositionPrompt(std::string_view task, std::string_view intent, std::string_view verb);

}  // namespace tarnvik::autonomous
