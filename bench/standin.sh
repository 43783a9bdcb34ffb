#!/usr/bin/env bash
# Requests per second and latency of the stand-in service under load (bench/standin_load.cpp:
# POST /watch/api/start, a connection per request, as tervalin makes them) from 8, 16 and 64
# clients, with its state kept in a file that already holds 10,000 watches (every change durable
# before its reply). With BEFORE=<git revision>, the same for that revision beside it.
# CLIENTS (a list) and REQUESTS (per client) can be set.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps build test bench >/dev/null
cmake -S . -B build-standin-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERVALIN_BUILD_TESTS=OFF \
  -DTERVALIN_BUILD_BENCH=ON >/dev/null
cmake --build build-standin-bench --target tervalin-standin standin_load >/dev/null
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [[ -d $work/before ]] && git worktree remove --force "$work/before" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

declare -A standin=([now]=build-standin-bench/tervalin-standin)
versions=(now)
if [[ -n ${BEFORE:-} ]]; then
  git worktree add --detach "$work/before" "$BEFORE" >/dev/null 2>&1
  cmake -S "$work/before" -B "$work/before-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTERVALIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$work/before-build" --target tervalin-standin >/dev/null
  standin[before]=$work/before-build/tervalin-standin
  versions=(before now)
fi

# A state of 10,000 watches in one account (the earlier JSON format, which the service of today
# migrates into its database when it starts).
{
  printf '{"accounts":{"acct_seed":{"key_sha256":"%064d","qa_runs":[],"watches":[' 0
  for ((k = 1; k <= 10000; k++)); do
    ((k > 1)) && printf ','
    printf '{"auth_mode":"api_key_only","contact_email":null,"expected_text":null,"id":"w_%d",' "$k"
    printf '"interval_seconds":60,"mode":"http","status":"scheduled","target_url":"https://shop.example/item",'
    printf '"watch_name":"seed-%d","webhook_url":null}' "$k"
  done
  printf ']}},"next_id":10001}'
} >"$work/seed.json"

echo "| version | clients | requests/s | p50 | p99 |"
echo "|---|---|---|---|---|"
for clients in ${CLIENTS:-8 16 64}; do
  for version in "${versions[@]}"; do
    rm -f "$work"/state*
    cp "$work/seed.json" "$work/state"
    "${standin[$version]}" --port 0 --state "$work/state" >"$work/out" &
    pid=$!
    deadline=$((SECONDS + 120))
    until grep -q 'listening on' "$work/out"; do
      ((SECONDS < deadline)) || { echo "standin.sh: the stand-in did not start" >&2; exit 1; }
      sleep 0.1
    done
    port=$(sed -n 's/.*127.0.0.1://p' "$work/out")
    line=$(build-standin-bench/bench/standin_load "$port" "$clients" "${REQUESTS:-200}")
    # "N clients x M requests: R requests/s, p50 A ms, p99 B ms, F failed"
    rate=$(sed -E 's/.*: ([0-9.]+) requests\/s.*/\1/' <<<"$line")
    p50=$(sed -E 's/.*p50 ([0-9.]+) ms.*/\1/' <<<"$line")
    p99=$(sed -E 's/.*p99 ([0-9.]+) ms.*/\1/' <<<"$line")
    echo "| $version | $clients | $rate | $p50 ms | $p99 ms |"
    kill "$pid" && wait "$pid" 2>/dev/null || true
    pid=
  done
done
