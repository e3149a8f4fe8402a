// Spending of one run, as the plan executor's budget check reads it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tarnvik::telemetry {

class UsageTracker {
 public:
  double GetTotalCost() const { return totalCost; }

 private:
  std::map<std::string, int64_t> requests;
  std::map<std::string, int64_t> tokens;
  std::map<std::string, double> costs;
  double totalCost = 0;
};

}  // namespace tarnvik::telemetry
