#!/usr/bin/env bash
# Writes cmd/tarnvik/startup.order: the functions and data objects a start of
# tarnvik touches (help, an unknown command, a group's help), which the
# release link lays out side by side. A start then faults in a few pages of
# the program rather than one in each corner of its 8 MB of code. Rerun it
# after a large change to what start-up runs, on a release build:
#   BUILD_DIR=build scripts/setup.sh && scripts/startup-order.sh
# Symbols that no longer exist are skipped by the linker; a stale list only
# costs page faults.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build/cmd/tarnvik/tarnvik}
OUT=cmd/tarnvik/startup.order
[ -x "$BIN" ] || { echo "no binary at $BIN (build it first)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
cases=("--help" "nosuch" "backend --help")
i=0
for args in "${cases[@]}"; do
  i=$((i + 1))
  # shellcheck disable=SC2086
  HOME=$work/home valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/calls.$i" \
    "$BIN" $args >/dev/null 2>&1 || true
  # shellcheck disable=SC2086
  HOME=$work/home valgrind --tool=lackey --trace-mem=yes --log-file="$work/mem.$i" \
    "$BIN" $args >/dev/null 2>&1 || true
done

python3 - "$BIN" "$OUT" "$work" "$i" <<'EOF'
import bisect, re, subprocess, sys

binary, out, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

# Functions: every one callgrind saw run in the program itself. Code the
# tool cannot place in an object (main and the static initialisers, in
# .text.startup) is listed under "???".
functions = set()
for n in range(1, runs + 1):
    objects, names, current = {}, {}, None
    for line in open(f"{work}/calls.{n}"):
        m = re.match(r"^(ob|fn|cob|cfn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if not m:
            continue
        kind, key, name = m.groups()
        if kind in ("ob", "cob"):
            if name is not None:
                objects[key] = name
            if kind == "ob":
                current = objects[key]
            continue
        if name is not None:
            names[key] = name
        if kind == "fn" and current is not None and (current == binary or current.endswith("/tarnvik") or current == "???"):
            fn = names[key].split("'")[0]
            if not fn.startswith("0x"):
                functions.add(fn)

# Data: every object of the program's data sections a load or store reached.
symbols = []
listing = subprocess.run(["nm", "-n", "-S", binary], capture_output=True, text=True, check=True).stdout
for line in listing.splitlines():
    parts = line.split()
    if len(parts) == 4 and parts[2] in "bBdDrRvVu":
        symbols.append((int(parts[0], 16), int(parts[1], 16), parts[3]))
starts = [s[0] for s in symbols]
data = set()
for n in range(1, runs + 1):
    for line in open(f"{work}/mem.{n}"):
        if len(line) < 3 or line[0] != " " or line[1] not in "LSM":
            continue
        address = int(line.split()[1].split(",")[0], 16)
        k = bisect.bisect_right(starts, address) - 1
        if k >= 0 and symbols[k][0] <= address < symbols[k][0] + max(symbols[k][1], 1):
            data.add(symbols[k][2])

with open(out, "w") as f:
    f.write("\n".join(sorted(functions)) + "\n")
    f.write("\n".join(sorted(data)) + "\n")
print(f"{out}: {len(functions)} functions, {len(data)} data objects")
EOF
