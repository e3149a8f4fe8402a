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
BIN=${1:-build-rel/cmd/tarnvik/tarnvik}
MB=${2:-300}
LIMIT_KB=$((64 * 1024))
[ -x "$BIN" ] || { echo "no binary at $BIN (build it first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed" >&2; exit 1; }
command -v git >/dev/null || { echo "git is not installed" >&2; exit 1; }
BIN=$(realpath "$BIN")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.tarnvik" "$work/project" "$work/bin"
# A model address nobody answers: nothing here should need one.
cat >"$work/home/.tarnvik/setup.yaml" <<YAML
defaults:
    backend: fake
backend:
    fake:
        type: openai
        base_url: http://127.0.0.1:9
        default_model: m
YAML
printf 'module m\n\ngo 1.19\n' >"$work/project/go.mod"
printf 'package m\n' >"$work/project/m.go"
# `issue commit` commits the work tree first, so the project is a repository.
(cd "$work/project" && git init -q && git config user.name bench && git config user.email bench@localhost &&
  git add -A && git commit -qm start)

# The stand-ins: LOUD lists the subcommands that flood their output (build,
# test, vet, cover, vulncheck, or endless-line for a scanner that never ends
# its line); every other go subcommand says a line and succeeds.
cat >"$work/bin/go" <<'SH'
#!/bin/sh
flood() { yes 'ok   m   0.001s   some tool output line that goes on and on' | head -c "$((MB * 1024 * 1024))"; }
loud() { case " $LOUD " in *" $1 "*) flood;; esac; }
case "$1" in
  build) loud build; exit 0;;
  vet) loud vet; exit 0;;
  test)
    for a in "$@"; do case "$a" in -coverprofile=*) printf 'mode: set\n' >"${a#-coverprofile=}";; esac; done
    loud test
    printf 'PASS\nok  \tm\t0.001s\n'
    exit 0;;
  tool)
    loud cover
    printf 'm/m.go:1:\tA\t50.0%%\ntotal:\t(statements)\t50.0%%\n'
    exit 0;;
esac
exit 1
SH
cat >"$work/bin/govulncheck" <<'SH'
#!/bin/sh
case " $LOUD " in
  *" vulncheck "*) yes 'Scanning module m for known issues in its dependencies' | head -c "$((MB * 1024 * 1024))";;
  *" endless-line "*) head -c "$((MB * 1024 * 1024))" /dev/zero | tr '\0' x;;
esac
exit 3
SH
chmod +x "$work/bin/go" "$work/bin/govulncheck"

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
