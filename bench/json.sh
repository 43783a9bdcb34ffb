#!/usr/bin/env bash
# Reads a ~60 MB JSON document and writes it as pretty text with tervalin's JSON engine,
# RapidJSON and jq, side by side in one run; prints median wall time and peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-5}
tools/install-deps build bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERVALIN_BUILD_TESTS=OFF \
  -DTERVALIN_BUILD_BENCH=ON -DTERVALIN_EXTRA_TRUST_ANCHOR= >/dev/null
cmake --build build-bench --target json_bench >/dev/null

measure() {  # prints "median_seconds median_peak_kib"
  local times=() mems=()
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%e %M' -o build-bench/time.txt "$@" >/dev/null
    read -r t m <build-bench/time.txt
    times+=("$t"); mems+=("$m")
  done
  printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")" \
    "$(printf '%s\n' "${mems[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")"
}

for shape in reply dense; do
doc=build-bench/doc-60mb-$shape.json
if [[ ! -f $doc ]]; then
  mode=gen; [[ $shape == dense ]] && mode=gen-dense
  build-bench/bench/json_bench $mode "$doc" 60 2>/dev/null
fi
size=$(stat -c %s "$doc")
read -r ours_t ours_m < <(measure build-bench/bench/json_bench ours "$doc")
read -r rj_t rj_m < <(measure build-bench/bench/json_bench rapidjson "$doc")
read -r jq_t jq_m < <(measure jq . "$doc")

echo
printf 'document: %s (%.1f MB), median of %d runs, read + parse + pretty write\n' "$doc" \
  "$(echo "$size / 1000000" | bc -l)" "$runs"
printf '%-12s %10s %12s %14s\n' engine seconds "peak MiB" "peak / size"
for row in "tervalin $ours_t $ours_m" "rapidjson $rj_t $rj_m" "jq $jq_t $jq_m"; do
  read -r name t m <<<"$row"
  printf '%-12s %10.3f %12.1f %14.2f\n' "$name" "$t" "$(echo "$m / 1024" | bc -l)" \
    "$(echo "$m * 1024 / $size" | bc -l)"
done
printf 'tervalin vs rapidjson: %.2fx   tervalin vs jq: %.2fx\n' \
  "$(echo "$rj_t / $ours_t" | bc -l)" "$(echo "$jq_t / $ours_t" | bc -l)"
done
