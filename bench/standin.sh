#!/usr/bin/env bash
# Requests per second and latency of the stand-in service under load from 8 clients, with its
# state kept in a file (every change synced before the reply), then in memory only for
# comparison. CLIENTS and REQUESTS (per client) can be set.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps build test >/dev/null
cmake -S . -B build-standin-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERVALIN_BUILD_TESTS=OFF \
  -DTERVALIN_BUILD_BENCH=ON >/dev/null
cmake --build build-standin-bench --target tervalin-standin standin_load >/dev/null
work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill $pid 2>/dev/null; rm -rf "$work"' EXIT
for mode in file memory; do
  state=()
  [[ $mode == file ]] && state=(--state "$work/state.json")
  build-standin-bench/tervalin-standin --port 0 "${state[@]}" >"$work/out" &
  pid=$!
  deadline=$((SECONDS + 60))
  until grep -q 'listening on' "$work/out"; do
    ((SECONDS < deadline)) || { echo "standin.sh: the stand-in did not start" >&2; exit 1; }
    sleep 0.1
  done
  port=$(sed -n 's/.*127.0.0.1://p' "$work/out")
  printf 'state in %s: ' "$mode"
  build-standin-bench/bench/standin_load "$port" "${CLIENTS:-8}" "${REQUESTS:-200}"
  kill $pid && wait $pid 2>/dev/null || true
  pid=
  rm -f "$work/state.json"
done
