#!/usr/bin/env bash
# Start-up cost of tarnvik: median wall time (hyperfine) and peak resident
# memory (/usr/bin/time -v) of three invocations that only touch the
# command tree. Run it on a release build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNVIK_TESTS=OFF
#   ninja -C build-rel tarnvik
#   bench/startup.sh [path/to/tarnvik] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build-rel/cmd/tarnvik/tarnvik}
RUNS=${2:-300}
[ -x "$BIN" ] || { echo "no binary at $BIN (build it first)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed" >&2; exit 1; }

# A HOME of its own, so nothing of the developer's is read.
home=$(mktemp -d)
json=$(mktemp)
trap 'rm -rf "$home" "$json"' EXIT

cases=("--help" "nosuch" "backend --help")
# The cost of starting any process on this machine, for comparison.
hyperfine -N --warmup 20 --runs "$RUNS" --export-json "$json" /bin/true >/dev/null 2>&1
baseline=$(python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["median"]*1000))' "$json")

printf '%-22s %10s %12s\n' "command" "median ms" "peak RSS KB"
for args in "${cases[@]}"; do
  # -N: no shell in between; the failing `nosuch` exit status is expected.
  HOME=$home hyperfine -N -i --warmup 20 --runs "$RUNS" --export-json "$json" \
    "$BIN $args" >/dev/null 2>&1
  median=$(python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["median"]*1000))' "$json")
  peak=0
  for _ in $(seq 20); do
    # shellcheck disable=SC2086
    kb=$( (HOME=$home /usr/bin/time -v "$BIN" $args 2>&1 >/dev/null || true) | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}')
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  printf '%-22s %10s %12s\n' "tarnvik $args" "$median" "$peak"
done
printf '%-22s %10s\n' "(/bin/true)" "$baseline"
