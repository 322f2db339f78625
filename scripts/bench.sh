#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs each one; extra arguments go to every benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
# The node side of streaming_bench (eventsource-parser), installed outside the repository.
export GLOSSWEAVE_BENCH_NODE_MODULES="${GLOSSWEAVE_BENCH_NODE_MODULES:-${XDG_CACHE_HOME:-$HOME/.cache}/glossweave-bench/node}"
if command -v npm >/dev/null && [ ! -d "$GLOSSWEAVE_BENCH_NODE_MODULES/node_modules/eventsource-parser" ]; then
  mkdir -p "$GLOSSWEAVE_BENCH_NODE_MODULES"
  [ -f "$GLOSSWEAVE_BENCH_NODE_MODULES/package.json" ] || echo '{"private": true}' >"$GLOSSWEAVE_BENCH_NODE_MODULES/package.json"
  npm install --prefix "$GLOSSWEAVE_BENCH_NODE_MODULES" --no-audit --no-fund eventsource-parser@3 >/dev/null
fi
for b in build/release/bin/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
# The streaming path's peak resident memory beside node's (the body served from another process).
if [ -x build/release/bin/streaming_bench ]; then
  echo "== streaming_bench --peak-memory"
  build/release/bin/streaming_bench --peak-memory
fi
