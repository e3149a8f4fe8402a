#!/usr/bin/env bash
# `tarnvik graph build` on a generated Go module of 10,000 files in 1,000
# packages (100,000 edges, the tree of graph_bench.cpp; PACKAGES and FILES
# give other shapes) against reading
# every file once with one cat: a fresh build (the cache removed before
# each run, untimed) and a cache hit. Each round times the three in turn
# (hyperfine medians) and takes the ratios in that round, so a machine whose
# load drifts moves both sides alike; the median ratio of the rounds is the
# figure. Goals: a fresh build at most 0.5 of the cat, a hit at most 0.16.
# The cat writes to /dev/null, so it reads every file through its own
# buffer; a cat into a regular file may copy in the kernel without reading,
# and is shown beside it ("cat>f") as the stricter yardstick.
# Run it on a release build:
#   BUILD_DIR=build scripts/setup.sh
#   bench/graph_build.sh [path/to/tarnvik] [rounds] [runs per round]
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build/cmd/tarnvik/tarnvik}
ROUNDS=${2:-3}
RUNS=${3:-5}
# Other shapes of module: PACKAGES=450 FILES=1600 for a mid-sized program,
# PACKAGES=800 FILES=5000 for a large service.
PACKAGES=${PACKAGES:-1000}
FILES=${FILES:-10000}
[ -x "$BIN" ] || { echo "no binary at $BIN (build it first)" >&2; exit 1; }
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }

# A HOME of its own, so neither the developer's cache nor setup is read.
work=$(mktemp -d)
json=$work/times.json
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
mkdir -p "$HOME" "$work/module"

read -r want_nodes want_edges < <(python3 - "$work/module" "$PACKAGES" "$FILES" <<'PY'
import os, sys
root, packages, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# The files spread over the packages as evenly as they go.
def count(p): return total // packages + (1 if p < total % packages else 0)
def name(p): return "p%03d" % p
with open(os.path.join(root, "go.mod"), "w") as f:
    f.write("module example.com/bench\n\ngo 1.22\n")
edges = 0
for p in range(packages):
    os.makedirs(os.path.join(root, name(p)))
    for i in range(count(p)):
        other = (p * 7 + i + 1) % packages
        if other == p: other = (p + 1) % packages
        edges += count(other)
        s = ("// Package %s is generated for the graph benchmark.\npackage %s\n\nimport (\n\t\"fmt\"\n"
             "\t\"strings\"\n\n\t\"example.com/bench/%s\"\n)\n\n") % (name(p), name(p), name(other))
        for k in range(5):
            s += "// F%dx%d joins its words and reports them.\n" % (i, k)
            s += "func F%dx%d(words []string) string {\n" % (i, k)
            s += "\tout := strings.Join(words, \" \")\n\tfmt.Println(out, %s.Name)\n" % name(other)
            s += "\treturn out\n}\n\n"
        s += "// Name names the package.\nconst Name = \"%s\"\n" % name(p)
        with open(os.path.join(root, name(p), "file%d.go" % i), "w") as f:
            f.write(s)
print(total, edges)
PY
)
cd "$work/module"

out=$("$BIN" graph build)
grep -q "Nodes: $want_nodes\$" <<<"$out" && grep -q "Edges: $want_edges\$" <<<"$out" || {
  echo "unexpected graph: $out" >&2
  exit 1
}

median_ms() {
  python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["median"]*1000))' "$json"
}
time_ms() {  # [hyperfine options...] command
  hyperfine -N --warmup 2 --runs "$RUNS" --export-json "$json" "$@" >/dev/null 2>&1
  median_ms
}
ratio() { python3 -c 'import sys; print("%.3f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }

printf '%-6s %10s %10s %10s %10s %8s %8s %8s %8s\n' round "cat ms" "cat>f ms" "fresh ms" "hit ms" \
  "fresh/x" "hit/x" "fresh/f" "hit/f"
fresh_ratios=() hit_ratios=() fresh_f_ratios=() hit_f_ratios=()
for r in $(seq "$ROUNDS"); do
  cat_ms=$(time_ms "sh -c 'exec cat go.mod p*/*.go > /dev/null'")
  catf_ms=$(time_ms "sh -c 'exec cat go.mod p*/*.go > $work/copy'")
  # The prepare command runs without a shell too: no pattern in it.
  fresh_ms=$(time_ms --prepare "rm -rf $HOME/.tarnvik/cache" "$BIN graph build")
  hit_ms=$(time_ms "$BIN graph build")
  fr=$(ratio "$fresh_ms" "$cat_ms")
  hr=$(ratio "$hit_ms" "$cat_ms")
  ff=$(ratio "$fresh_ms" "$catf_ms")
  hf=$(ratio "$hit_ms" "$catf_ms")
  fresh_ratios+=("$fr") hit_ratios+=("$hr") fresh_f_ratios+=("$ff") hit_f_ratios+=("$hf")
  printf '%-6s %10s %10s %10s %10s %8s %8s %8s %8s\n' "$r" "$cat_ms" "$catf_ms" "$fresh_ms" "$hit_ms" \
    "$fr" "$hr" "$ff" "$hf"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
printf 'median ratio to the cat: fresh %s (goal: at most 0.50), hit %s (goal: at most 0.16)\n' \
  "$(median "${fresh_ratios[@]}")" "$(median "${hit_ratios[@]}")"
printf 'median ratio to the cat into a file: fresh %s, hit %s\n' \
  "$(median "${fresh_f_ratios[@]}")" "$(median "${hit_f_ratios[@]}")"
printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
