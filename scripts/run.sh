#!/usr/bin/env bash
# Installs what is missing, builds Glossweave and starts it in the current desktop session.
#   scripts/run.sh            release build
#   scripts/run.sh debug      debug build
# Needs an X11 session (or Xwayland) with a system tray; a second start while one runs does nothing.
set -euo pipefail

preset="${1:-release}"
case "$preset" in
  release | debug) ;;
  *)
    echo "usage: scripts/run.sh [release|debug]" >&2
    exit 2
    ;;
esac

cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The program alone (with its resource bundle); the tests are built by scripts/test.sh.
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target glossweave
exec "build/$preset/bin/glossweave"
