#!/usr/bin/env bash
# Runs clang-tidy with the project's checks over the given files (default: every source under src/).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/debug/compile_commands.json ] || cmake --preset debug
if [ $# -eq 0 ]; then mapfile -t files < <(git ls-files -co --exclude-standard -- 'src/*.cpp'); else files=("$@"); fi
clang-tidy -p build/debug --quiet "${files[@]}"
