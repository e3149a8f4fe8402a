#!/usr/bin/env bash
# Installs the tools the tests start, builds tarnvik and its tests under
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

packages=(
  libgtest-dev libgmock-dev libbenchmark-dev python3 time
  # The headless browser that reads the catalog's web pages (and its tests).
  chromium
  # The language tools the runner tests start (the JavaScript ones come
  # pinned from npm below).
  python3-pytest flake8 black mypy node-typescript ruby-rspec rake rubocop elixir
  # The repository commands drive the GitHub client; the feedback hooks and
  # the terminal tests run in real shells under tmux.
  gh zsh fish tmux
  # The model's box is tried against a real ssh-agent holding a key.
  openssh-client
  # bench/startup.sh times start-up with it.
  hyperfine
  # The format check below, pinned so that every machine formats alike.
  clang-format-14
)
# The unit-test generator checks Python tests with `python`, which Debian
# only provides through python-is-python3.
command -v python >/dev/null || packages+=(python-is-python3)
install_missing "${packages[@]}"

# The tree stays formatted: every tracked C++ file as .clang-format has it.
git ls-files -z -- '*.cpp' '*.hpp' '*.h' ':!:third_party' \
  | xargs -0 -r clang-format-14 --style=file --dry-run -Werror

# The JavaScript tools of the runner tests, pinned the same way as the grammar.
if [ ! -x tests/tools/node_modules/.bin/jest ]; then
  command -v npm >/dev/null || install_missing nodejs npm
  (cd tests/tools && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

# A warning fails the build here, so none creeps in.
export BUILD_DIR=${BUILD_DIR:-build-test} SANITIZE=ON TESTS=ON WERROR=ON
scripts/setup.sh
# LeakSanitizer runs at the end of every process; the leaks of libraries that
# are no leak of ours are suppressed, each with its reason, in the file.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Twice as many tests as processors: most end-to-end tests spend their time
# waiting on a child, a terminal or a loopback server, so on a small machine
# the processors stay busy only with more tests running than there are of them.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(($(nproc) * 2))"
