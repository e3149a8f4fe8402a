#!/usr/bin/env bash
# Installs everything tarnvik needs on Debian, fetches the pinned Go grammar
# and builds the program. Safe to run again: it only installs what is missing.
#   scripts/setup.sh            release build in build/
#   BUILD_DIR=x SANITIZE=ON scripts/setup.sh   sanitizer build in x/
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libre2-dev libssl-dev
  libfmt-dev libcpp-httplib-dev libboost-dev libcmark-gfm-dev
  libcmark-gfm-extensions-dev libedit-dev libtree-sitter-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  golang-go python3 time
  # The headless browser that reads the catalog's web pages (and its tests).
  chromium
  # The language tools the runner tests start (the JavaScript ones come
  # pinned from npm below).
  python3-pytest flake8 black mypy node-typescript ruby-rspec rake rubocop elixir
  # The repository commands drive the GitHub client; the feedback hooks are
  # tested in real shells under tmux.
  gh zsh fish tmux
  # bench/startup.sh times start-up with it.
  hyperfine
)
# Node.js may come from elsewhere than Debian (with its own npm); only a
# machine without npm gets Debian's.
command -v npm >/dev/null || packages+=(nodejs npm)
# The unit-test generator checks Python tests with `python`, which Debian
# only provides through python-is-python3.
command -v python >/dev/null || packages+=(python-is-python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Go grammar comes pinned from npm; its install scripts never run.
if [ ! -f third_party/tree-sitter-go/node_modules/tree-sitter-go/src/parser.c ]; then
  (cd third_party/tree-sitter-go && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

# The JavaScript tools of the runner tests, pinned the same way.
if [ ! -x tests/tools/node_modules/.bin/jest ]; then
  (cd tests/tools && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

BUILD_DIR=${BUILD_DIR:-build}
SANITIZE=${SANITIZE:-OFF}
TESTS=${TESTS:-ON}
cmake -S . -B "$BUILD_DIR" -G Ninja -DTARNVIK_SANITIZE="$SANITIZE" -DTARNVIK_TESTS="$TESTS" >/dev/null
cmake --build "$BUILD_DIR"
