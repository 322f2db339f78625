#!/usr/bin/env bash
# Builds Glossweave with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test (but the
# program beside other people's applications, which runs in the release tree alone); then
# builds the release preset (every target, as people build it) and runs there the tests that start
# the real program, the X11 platform tests and the secret-memory tests (an optimised build keeps
# copies that a Debug build does not).
# Extra arguments go to the sanitizers' ctest, e.g. `scripts/test.sh -L providers`.
# CMAKE_BUILD_PARALLEL_LEVEL limits the builds' parallel jobs (one per core otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/check-format.sh

cmake --preset asan
cmake --build --preset asan -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:suppressions=$PWD/tests/sanitizers/asan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The tests run with a temporary folder of their own, which must be empty again once they end: a test
# that leaves files or folders behind (a killed helper's, a forgotten fixture's) fails the run.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
# The program beside the applications people use (Emacs, gvim, Thunar, a browser...) runs in the
# release tree below, as people run it; here it would only double the run's time.
TMPDIR=$scratch ctest --preset asan -j "$(nproc)" -E '^LivedInApplicationsTest\.' "$@" || status=$?

cmake --preset release
cmake --build --preset release -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# The build people run: its timing differs from the sanitizers' (races and quits that the slower
# build hides), so the tests that start the real program, and the X11 platform tests, run here too.
TMPDIR=$scratch ctest --preset release -j "$(nproc)" -L '^(app|platform)$' || status=$?
TMPDIR=$scratch ctest --preset release -j "$(nproc)" \
  -R '^(SecretWipingTest|AccountTokenWipingTest|SecretTextTest|SecretPagesTest|SecretJSONTest)\.' || status=$?
left=$(find "$scratch" -mindepth 1 -maxdepth 1)
if [ -n "$left" ]; then
  echo "The tests left these in the temporary folder:"
  find "$scratch" -mindepth 1 -maxdepth 3 -printf '  %P\n' | sort | head -n 100
  status=1
fi
exit "$status"
