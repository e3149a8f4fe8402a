# shellcheck shell=bash disable=SC2034 # the variables are for the benchmark that sources this
# Sourced by the memory benchmarks of tools that print without end
# (coverage_memory.sh, tool_output_memory.sh), with the benchmark's own
# arguments: [path/to/tarnvik] [megabytes]. Sets BIN, MB and LIMIT_KB (the
# 64 MB every peak must stay under) and makes $work, removed at exit: a HOME
# whose setup names a model address nobody answers, a Go module in
# $work/project and, in $work/bin, a stand-in `go` whose subcommands named in
# LOUD (build, test, vet, cover) print MB megabytes first; every other go
# subcommand fails.
BIN=${1:-build-rel/cmd/tarnvik/tarnvik}
MB=${2:-300}
LIMIT_KB=$((64 * 1024))
[ -x "$BIN" ] || { echo "no binary at $BIN (build it first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed" >&2; exit 1; }
BIN=$(realpath "$BIN")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.tarnvik" "$work/project" "$work/bin"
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
chmod +x "$work/bin/go"
