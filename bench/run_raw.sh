#!/usr/bin/env bash
# The task REPL's cost per command: N piped `true` lines through
# `tarnvik run --raw` against N runs of `sh -c true` from a shell loop, in the
# same run. Goal: at most 1.5 times the loop. Best on a release build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNVIK_TESTS=OFF
#   ninja -C build-rel tarnvik
#   bench/run_raw.sh [path/to/tarnvik] [lines] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build-rel/cmd/tarnvik/tarnvik}
N=${2:-1000}
ROUNDS=${3:-3}
[ -x "$BIN" ] || { echo "no binary at $BIN (build it first)" >&2; exit 1; }
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")

# A HOME and a working directory of their own, so nothing of the developer's
# is read.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/dir"
seq "$N" | sed "s/.*/true/" > "$work/lines"
cd "$work/dir"

now() { date +%s.%N; }
best_repl=""
best_loop=""
for _ in $(seq "$ROUNDS"); do
  start=$(now)
  HOME=$work/home "$BIN" run --raw < "$work/lines" > /dev/null
  repl=$(echo "$(now) - $start" | bc)
  start=$(now)
  for _ in $(seq "$N"); do sh -c true; done
  loop=$(echo "$(now) - $start" | bc)
  if [ -z "$best_repl" ] || [ "$(echo "$repl < $best_repl" | bc)" = 1 ]; then best_repl=$repl; fi
  if [ -z "$best_loop" ] || [ "$(echo "$loop < $best_loop" | bc)" = 1 ]; then best_loop=$loop; fi
done
ratio=$(echo "scale=2; $best_repl / $best_loop" | bc)
printf '%-34s %8.3f s\n' "tarnvik run --raw ($N lines)" "$best_repl"
printf '%-34s %8.3f s\n' "sh -c true loop ($N runs)" "$best_loop"
printf '%-34s %8s (goal: at most 1.50)\n' "ratio" "$ratio"
