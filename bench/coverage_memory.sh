#!/usr/bin/env bash
# Peak resident memory of `tarnvik coverage` while the Go tools it starts
# print far more than anyone reads: a stand-in `go` prints 300 MB from
# `go test` (first case) or from `go tool cover` (second case). What is kept
# of a tool's output is bounded, so the peak must stay under 64 MB.
#   bench/coverage_memory.sh [path/to/tarnvik] [megabytes]
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build-rel/cmd/tarnvik/tarnvik}
MB=${2:-300}
LIMIT_KB=$((64 * 1024))
[ -x "$BIN" ] || { echo "no binary at $BIN (build it first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed" >&2; exit 1; }
BIN=$(realpath "$BIN")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.tarnvik" "$work/project" "$work/bin"
# A model address nobody answers: the report falls back to its fixed form.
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

# The stand-in go: LOUD names the subcommand that floods its output.
cat >"$work/bin/go" <<'SH'
#!/bin/sh
flood() { yes 'ok   m   0.001s   some test output line that goes on and on' | head -c "$((MB * 1024 * 1024))"; }
case "$1" in
  test)
    for a in "$@"; do case "$a" in -coverprofile=*) printf 'mode: set\n' >"${a#-coverprofile=}";; esac; done
    [ "$LOUD" = test ] && flood
    exit 0;;
  tool)
    [ "$LOUD" = cover ] && flood
    printf 'm/a.go:3:\tA\t50.0%%\ntotal:\t(statements)\t50.0%%\n'
    exit 0;;
esac
exit 1
SH
chmod +x "$work/bin/go"

status=0
printf '%-28s %12s %8s\n' "case" "peak RSS KB" "limit"
for loud in test cover; do
  kb=$(cd "$work/project" && env HOME="$work/home" PATH="$work/bin:$PATH" MB="$MB" LOUD="$loud" FAKE_API_KEY=k \
    /usr/bin/time -v "$BIN" coverage ./... 2>&1 >/dev/null | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}')
  verdict=ok
  [ "$kb" -lt "$LIMIT_KB" ] || { verdict=OVER; status=1; }
  printf '%-28s %12s %8s\n' "go $loud prints ${MB} MB" "$kb" "$verdict"
done
exit $status
