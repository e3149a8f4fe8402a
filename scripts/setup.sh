#!/usr/bin/env bash
# Installs what building and running tarnvik (and its offline demo) needs on
# Debian, fetches the pinned parser runtime and Go grammar and builds the
# program, its login module and the scripted model service the demo talks
# to. Safe to run again: it only installs what is missing. The test suite's own tools are installed
# by scripts/test.sh.
#   scripts/setup.sh            release build in build/
#   BUILD_DIR=x SANITIZE=ON TESTS=ON scripts/setup.sh   sanitizer build with the tests in x/
#   WERROR=ON scripts/setup.sh  warnings fail the build (scripts/test.sh sets it)
#   BUILD=OFF scripts/setup.sh  only the packages and the pinned grammar
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

packages=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libre2-dev libssl-dev
  libfmt-dev libcpp-httplib-dev zlib1g-dev libboost-dev libmd4c-dev libedit-dev
  libtomlplusplus-dev
  # The demo's project is a Go module, checked with the Go toolchain.
  golang-go
)
# Node.js may come from elsewhere than Debian (with its own npm); only a
# machine without npm gets Debian's. It fetches the pinned parser sources.
command -v npm >/dev/null || packages+=(nodejs npm)
install_missing "${packages[@]}"

# The parser runtime and the Go grammar come pinned from npm; their install
# scripts never run, and only their C sources are compiled.
if [ ! -f third_party/tree-sitter/node_modules/tree-sitter/vendor/tree-sitter/lib/src/lib.c ]; then
  (cd third_party/tree-sitter && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
if [ ! -f third_party/tree-sitter-go/node_modules/tree-sitter-go/src/parser.c ]; then
  (cd third_party/tree-sitter-go && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

[ "${BUILD:-ON}" = ON ] || exit 0

BUILD_DIR=${BUILD_DIR:-build}
SANITIZE=${SANITIZE:-OFF}
TESTS=${TESTS:-OFF}
WERROR=${WERROR:-OFF}
# The program is built optimised and without debug information (which would
# be most of its compile time and of its 200 MB); the sanitizer build keeps
# its line tables for the reports.
if [ "$SANITIZE" = ON ]; then BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}; else BUILD_TYPE=${BUILD_TYPE:-Release}; fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DTARNVIK_SANITIZE="$SANITIZE" \
  -DTARNVIK_TESTS="$TESTS" -DTARNVIK_WERROR="$WERROR" >/dev/null
cmake --build "$BUILD_DIR"
