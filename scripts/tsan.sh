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

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Every process's reports go to files of their own: the accessibility helper and the test programs'
# other children report there too, and a report from any of them fails the run.
mkdir "$scratch/reports"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/tests/sanitizers/tsan.supp}:log_path=$scratch/reports/tsan
# The snapshot of a clipboard of megabytes is bound by a time limit that the sanitizer's slowdown
# takes it past, and so are the copy timelines against real programs on the X server (sources copying
# within a few hundred milliseconds, managers claiming 30 ms after a put-back): those are left to the
# other builds.
export GTEST_FILTER=${GTEST_FILTER:--ClipboardOnX11Test.CaptureOverALargeClipboardReadsTheSelectionAndPutsEveryByteBack:CaptureSafetyOnX11Test.*}
status=0
TMPDIR=$scratch ctest --preset tsan -L '^(base|platform|selection)$' -j "$(nproc)" "$@" || status=$?
if compgen -G "$scratch/reports/tsan.*" >/dev/null; then
  cat "$scratch"/reports/tsan.*
  echo "ThreadSanitizer reported from $(find "$scratch/reports" -name 'tsan.*' | wc -l) process(es)" >&2
  status=1
fi
exit "$status"
