#!/usr/bin/env bash
# Builds the threaded code's tests (base, platform, selection) with ThreadSanitizer and runs them.
# Not part of CI (a third build tree does not fit its time); run it after changing threaded code.
# Extra arguments go to ctest, e.g. `scripts/tsan.sh -R Worker`.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset tsan
targets=$(ninja -C build/tsan -t targets all | grep -oE '^(base|platform|selection)_[a-z0-9_]+_test:' | tr -d ':' | sort -u)
# shellcheck disable=SC2086
cmake --build --preset tsan -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target $targets glossweave-accessibility \
  glossweave_taking_over_manager

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/tests/sanitizers/tsan.supp}
# The snapshot of a clipboard of megabytes is bound by a time limit that the sanitizer's slowdown
# takes it past: that test is left to the other builds.
export GTEST_FILTER=${GTEST_FILTER:--ClipboardOnX11Test.CaptureOverALargeClipboardReadsTheSelectionAndPutsEveryByteBack}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
TMPDIR=$scratch ctest --preset tsan -L '^(base|platform|selection)$' -j "$(nproc)" "$@"
