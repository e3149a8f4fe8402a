// The checks of a GitHub pull request through gh: which failed, the log of
// the failed run, the failure excerpt cut out of it, and a model's analysis
// of that excerpt. The handler changes nothing in the project.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"
#include "internal/recovery/recovery.hpp"

namespace tarnvik::ci {

struct CIStatus {
  std::string State{};       // the state word as gh printed it
  std::string Conclusion{};  // "failure", "success" or "pending"
  std::string Name{};
  std::string URL{};     // the check's link, from gh's tab-separated lines
  std::string LogURL{};  // never filled
};

struct CIFailure {
  std::string JobName{};  // from the last line holding "Job:"
  std::string Step{};     // from the last line holding "##[group]"
  std::string Error{};    // the first error line, or "Unknown CI failure"
  std::string LogSnippet{};
  std::string FullLog{};
};

class Handler {
 public:
  Handler(std::string repo, std::string workDir, std::shared_ptr<llm::Provider> provider, std::string model)
      : repo(std::move(repo)), workDir(std::move(workDir)), provider(std::move(provider)), model(std::move(model)) {}

  // The checks of `gh pr checks N`, in gh's order. gh exits 1 when a check
  // failed or is pending; that fails only when no check line was read.
  Result<std::vector<CIStatus>> CheckPRStatus(int64_t number) const;
  Result<std::vector<CIStatus>> GetFailedChecks(int64_t number) const;
  // The log of the run behind the first failed check (`gh run view ID
  // --log`); without a run id, `gh run view --log` as it stands.
  Result<std::string> FetchCILogs(int64_t number) const;
  CIFailure ParseCIFailure(std::string_view log) const;
  Result<recovery::FixResult> AnalyzeFailure(const CIFailure& failure) const;

 private:
  std::string repo;
  std::string workDir;
  std::shared_ptr<llm::Provider> provider;
  std::string model;
};

Handler NewHandler(std::string_view repo, std::string_view workDir, std::shared_ptr<llm::Provider> provider,
                   std::string_view model);

// Reads one check line: gh's "name<TAB>state<TAB>elapsed<TAB>link", or
// "state name..." split at white space. False for a line that is no check.
bool parseCheckLine(std::string_view line, CIStatus& out);
// "failure", "success" or "pending" for a state word.
std::string conclusionOf(std::string_view state);

}  // namespace tarnvik::ci
