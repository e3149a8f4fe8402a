#!/usr/bin/env bash
# Peak resident memory of `tarnvik coverage` while the Go tools it starts
# print far more than anyone reads: a stand-in `go` prints 300 MB from
# `go test` (first case) or from `go tool cover` (second case). What is kept
# of a tool's output is bounded, so the peak must stay under 64 MB.
#   bench/coverage_memory.sh [path/to/tarnvik] [megabytes]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/flood_setup.sh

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
