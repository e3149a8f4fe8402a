#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (address and undefined
# behaviour sanitizers) and runs them: scripts/fuzz.sh [target|all] [seconds].
# Each target starts from its committed corpus under fuzz/corpus/<target>
# and takes inputs up to 1 MB, so deep nesting is reached; what it finds
# goes to build-fuzz/findings/<target>, the grown corpus to
# build-fuzz/corpus/<target>. A crash, a hang (30 seconds on one input) or
# running out of memory (4 GB) stops the script with the target's status.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

target=${1:-all}
seconds=${2:-600}
BUILD_DIR=${BUILD_DIR:-build-fuzz}

# Debian's clang 16 with its libFuzzer runtime; GoogleTest for the test
# support libraries the dashboard target links.
install_missing clang-16 libclang-rt-16-dev llvm-16 libgtest-dev libgmock-dev

targets=$(sed -n '/^set(TARNVIK_FUZZ_TARGETS/,/)/p' fuzz/CMakeLists.txt |
  sed 's/set(TARNVIK_FUZZ_TARGETS//; s/)//' | tr -s ' ' '\n' | grep -v '^$')
if [ "$target" != all ]; then
  grep -qx "$target" <<<"$targets" || { echo "unknown fuzz target: $target" >&2; exit 2; }
  targets=$target
fi

# The libraries, the pinned parser runtime and the Go grammar come with the
# set-up, which has nothing to do when they are there; the program itself is
# not built.
BUILD=OFF scripts/setup.sh
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNVIK_FUZZ=ON -DTARNVIK_TESTS=ON -DTARNVIK_SANITIZE=OFF
fi
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j "$(nproc)" --target $(sed 's/^/fuzz_/' <<<"$targets")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for t in $targets; do
  mkdir -p "$BUILD_DIR/corpus/$t" "$BUILD_DIR/findings/$t"
  echo "== $t: ${seconds}s"
  set +e
  # -len_control=0: libFuzzer would otherwise grow inputs only slowly from
  # the largest seed, and the long ones would never be tried.
  # -entropic_scale_per_exec_time=1: an input that takes seconds (a parse
  # stopped at its budget, a seed of hundreds of kilobytes) is mutated less
  # often than a quick one, so a few such inputs, which stay in the corpus,
  # do not take most of a run.
  "$BUILD_DIR/fuzz/fuzz_$t" -max_len=1048576 -len_control=0 -entropic_scale_per_exec_time=1 \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$BUILD_DIR/findings/$t/" \
    "$BUILD_DIR/corpus/$t" "fuzz/corpus/$t" 2>&1 | tee "$BUILD_DIR/findings/$t.log" |
    grep -a -E '^(#[0-9]+ +INITED|Done [0-9]+ runs|stat::|==[0-9]+==|SUMMARY|fuzz check failed|Test unit written)'
  status=${PIPESTATUS[0]}
  set -e
  [ "$status" -eq 0 ] || { echo "$t: stopped with status $status (see $BUILD_DIR/findings/$t.log)" >&2; exit "$status"; }
  # How far the lengths got: the largest input kept in the grown corpus.
  echo "largest corpus input: $(find "$BUILD_DIR/corpus/$t" -type f -printf '%s\n' | sort -n | tail -1) bytes"
done
