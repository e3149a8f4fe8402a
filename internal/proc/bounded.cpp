#include "internal/proc/bounded.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/base/format.hpp"

namespace tarnvik::proc {

Result<std::chrono::seconds> ToolTimeout() {
  const char* v = std::getenv(std::string(kToolTimeoutVariable).c_str());
  if (v == nullptr || *v == '\0') return kDefaultToolTimeout;
  errno = 0;
  char* end = nullptr;
  const long long n = (*v >= '0' && *v <= '9') ? std::strtoll(v, &end, 10) : 0;
  // A year at most: past that the number is a typo, not a wish.
  if (end == nullptr || errno != 0 || *end != '\0' || n < 1 || n > 366LL * 24 * 3600) {
    return Fail(Sprintf("invalid %s %q: want a whole number of seconds, at least 1", kToolTimeoutVariable, v),
                ErrorCode::kInvalid);
  }
  return std::chrono::seconds(n);
}

Outcome RunWithin(const Command& cmd, std::chrono::seconds limit, std::string_view name) {
  // A context that can end gives the child a process group of its own,
  // which Run kills whole when the limit passes.
  Context ctx = Context::Background().WithTimeout(limit);
  Outcome o = Run(ctx, cmd);
  if (o.error && o.exit_code < 0 && ctx.Err().Is(ErrorCode::kDeadlineExceeded)) {
    o.error =
        Error(Sprintf("%s did not finish within %v (%s sets the limit)", name, limit, kToolTimeoutVariable), ctx.Err());
  }
  return o;
}

}  // namespace tarnvik::proc
