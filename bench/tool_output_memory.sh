#!/usr/bin/env bash
# Peak resident memory of the commands that read the output of a project's
# tools, while those tools print far more than anyone reads: a stand-in `go`
# and `govulncheck` print 300 MB each from every subcommand the case names.
# What is kept of a tool's output is bounded and what is counted is counted
# as it comes, so each peak must stay under 64 MB. (bench/coverage_memory.sh
# does the same for `tarnvik coverage`.)
#   bench/tool_output_memory.sh [path/to/tarnvik] [megabytes]
set -euo pipefail
cd "$(dirname "$0")/.."
command -v git >/dev/null || { echo "git is not installed" >&2; exit 1; }
. bench/flood_setup.sh

# `issue commit` commits the work tree first, so the project is a repository.
(cd "$work/project" && git init -q && git config user.name bench && git config user.email bench@localhost &&
  git add -A && git commit -qm start)

# The stand-in govulncheck beside flood_setup.sh's go: LOUD lists the
# subcommands that flood their output (build, test, vet, cover, vulncheck,
# or endless-line for a scanner that never ends its line).
cat >"$work/bin/govulncheck" <<'SH'
#!/bin/sh
case " $LOUD " in
  *" vulncheck "*) yes 'Scanning module m for known issues in its dependencies' | head -c "$((MB * 1024 * 1024))";;
  *" endless-line "*) head -c "$((MB * 1024 * 1024))" /dev/zero | tr '\0' x;;
esac
exit 3
SH
chmod +x "$work/bin/govulncheck"

# name | subcommands that flood | tarnvik arguments | what the start or end of its output holds
cases=(
  "perf bench|test|perf bench|Compare with: benchstat"
  "security scan|vulncheck|security scan|scan failed: govulncheck: exit status 3"
  "security scan: one line|endless-line|security scan|scan failed: govulncheck: exit status 3"
  "issue commit: coverage, scan|test cover vulncheck|issue commit 1 --skip-build --skip-tests --skip-lint \
--check-coverage --security-scan|All validation passed"
  "issue commit: every check|build test vet cover vulncheck|issue commit 1 --auto-fix=false --check-coverage \
--security-scan|All validation passed"
)

status=0
printf '%-30s %-32s %12s %8s\n' "case" "floods (${MB} MB each)" "peak RSS KB" "limit"
for c in "${cases[@]}"; do
  IFS='|' read -r name loud args expect <<<"$c"
  # Some cases end in a failure (the scanner exits 3): the peak counts, and
  # that the run got as far as the case needs.
  # shellcheck disable=SC2086 # the arguments are split on purpose
  (cd "$work/project" && env HOME="$work/home" PATH="$work/bin:$PATH" MB="$MB" LOUD="$loud" FAKE_API_KEY=k \
    /usr/bin/time -v -o "$work/time.txt" "$BIN" $args 2>&1 | { head -c 4096; tail -c 4096; } >"$work/said.txt") || true
  kb=$(awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}' "$work/time.txt")
  verdict=ok
  [ "$kb" -lt "$LIMIT_KB" ] || { verdict=OVER; status=1; }
  grep -qF "$expect" "$work/said.txt" || { verdict="$verdict, did not get to its end"; status=1; }
  printf '%-30s %-32s %12s %8s\n' "$name" "$loud" "$kb" "$verdict"
done
exit $status
