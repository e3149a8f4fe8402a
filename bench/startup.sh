#!/usr/bin/env bash
# Start-up cost of tarnvik against the cost of starting any process here
# (/bin/true): median wall time (hyperfine), its ratio to /bin/true's, and the
# minor page faults and peak resident memory (/usr/bin/time -v) of three
# invocations that only touch the command tree. The goal for `--help` is at
# most twice /bin/true's time. A second binary (an older build, say) is
# measured in the same run for comparison. Run it on a release build:
#   BUILD_DIR=build scripts/setup.sh
#   bench/startup.sh [path/to/tarnvik] [runs] [path/to/other/tarnvik]
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build/cmd/tarnvik/tarnvik}
RUNS=${2:-300}
OTHER=${3:-}
for b in "$BIN" ${OTHER:+"$OTHER"}; do
  [ -x "$b" ] || { echo "no binary at $b (build it first)" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed" >&2; exit 1; }

# A HOME of its own, so nothing of the developer's is read.
home=$(mktemp -d)
json=$(mktemp)
trap 'rm -rf "$home" "$json"' EXIT

median_ms() {
  python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["median"]*1000))' "$json"
}
# The largest peak resident memory (KB) and page-fault count of 20 runs.
peaks() {
  local rss=0 faults=0 out kb pf
  for _ in $(seq 20); do
    out=$( (HOME=$home /usr/bin/time -v "$@" 2>&1 >/dev/null || true))
    kb=$(awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}' <<<"$out")
    pf=$(awk -F: '/Minor \(reclaiming a frame\)/ {gsub(/ /,"",$2); print $2}' <<<"$out")
    [ "$kb" -gt "$rss" ] && rss=$kb
    [ "$pf" -gt "$faults" ] && faults=$pf
  done
  echo "$faults $rss"
}

# -N: no shell in between; the failing `nosuch` exit status is expected.
hyperfine -N --warmup 20 --runs "$RUNS" --export-json "$json" /bin/true >/dev/null 2>&1
baseline=$(median_ms)
read -r faults rss <<<"$(peaks /bin/true)"
printf '%-44s %10s %8s %12s %12s\n' "command" "median ms" "x true" "page faults" "peak RSS KB"
printf '%-44s %10s %8s %12s %12s\n' "/bin/true" "$baseline" "1.00" "$faults" "$rss"

cases=("--help" "nosuch" "backend --help")
for b in "$BIN" ${OTHER:+"$OTHER"}; do
  for args in "${cases[@]}"; do
    HOME=$home hyperfine -N -i --warmup 20 --runs "$RUNS" --export-json "$json" "$b $args" >/dev/null 2>&1
    median=$(median_ms)
    # shellcheck disable=SC2086
    read -r faults rss <<<"$(peaks "$b" $args)"
    ratio=$(python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$median" "$baseline")
    printf '%-44s %10s %8s %12s %12s\n' "$b $args" "$median" "$ratio" "$faults" "$rss"
  done
done
