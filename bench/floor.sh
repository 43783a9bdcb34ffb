#!/usr/bin/env bash
# tervalin against the floor, in one run on this machine:
#   1. instructions per command (valgrind --tool=callgrind) against C programs that do only the
#      same work: a plain-HTTP `watch request` against bench/floors/watch.c, `auth show` against
#      bench/floors/show.c;
#   2. a 60 MB reply printed by `watch request`: CPU time (user + system), peak memory and page
#      faults against bench/simdjson_pretty.cpp (simdjson's parser and a pretty writer) and
#      `jq .` on the same document, the three run in turn, round after round;
#      and the same work for a 10 MB reply in instructions (callgrind), which noise does not move;
#   3. the scaling from 1 MB to 100 MB: tervalin's CPU time and peak memory per MB;
#   4. a 100 MB error body (an HTML page, text that is not UTF-8, bytes that are all invalid)
#      quoted into the error line: tervalin's peak memory against the body's size.
# BEFORE=<git revision> builds that revision too and puts its figures beside. RUNS sets the
# rounds of the 60 MB comparison (default 5). Prints Markdown tables.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-5}
tools/install-deps build bench >/dev/null

work=$(mktemp -d)
nginx_pid=
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERVALIN_BUILD_TESTS=OFF \
  -DTERVALIN_BUILD_TOOLS=OFF -DTERVALIN_BUILD_BENCH=ON -DTERVALIN_EXTRA_TRUST_ANCHOR= >/dev/null
cmake --build build-bench --target tervalin json_bench simdjson_pretty >/dev/null
tervalin=build-bench/tervalin
before=
if [[ -n ${BEFORE:-} ]]; then
  git worktree add --detach "$work/before" "$BEFORE" >/dev/null 2>&1
  cmake -S "$work/before" -B "$work/before-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTERVALIN_BUILD_TESTS=OFF -DTERVALIN_BUILD_TOOLS=OFF -DTERVALIN_EXTRA_TRUST_ANCHOR= >/dev/null
  cmake --build "$work/before-build" --target tervalin >/dev/null
  git worktree remove --force "$work/before"
  before=$work/before-build/tervalin
fi
cc -O2 -o "$work/watch-floor" bench/floors/watch.c
cc -O2 -o "$work/show-floor" bench/floors/show.c

# Documents of each size, reply-like (bench/json_bench.cpp gen), served by nginx on loopback.
sizes=(1 3 10 30 60 100)
mkdir -p "$work/www" "$work/home" "$work/before-home"
for mb in "${sizes[@]}"; do
  mkdir -p "$work/www/doc$mb/watch/api"
  build-bench/bench/json_bench gen "$work/www/doc$mb/watch/api/start" "$mb" 2>/dev/null
done
# 100 MB error bodies: an HTML page; Latin-1 text (one byte in 64 is not UTF-8); all 0xFF.
mkdir -p "$work/www/bodies"
python3 - "$work/www/bodies" <<'PY'
import sys
size = 100 * 1000 * 1000
line = b"<p>The gateway did not answer in time; try again later.</p>\n"
open(sys.argv[1] + "/html", "wb").write(b"<html><body>\n" + line * (size // len(line)))
latin = (b"Caf\xe9 au lait, cr\xe8me br\xfbl\xe9e et tarte aux pommes, s'il vous pla\xeet.\n" * 4)[:64]
latin = latin[:63] + b"\xe9"
open(sys.argv[1] + "/latin1", "wb").write(latin * (size // 64))
open(sys.argv[1] + "/invalid", "wb").write(b"\xff" * size)
PY
chmod 755 "$work" && chmod -R a+rX "$work/www"  # nginx workers run as an unprivileged user
reply='{"account":{"account_id":"acct_bench"},"ok":true,"watch":{"id":"w_1","status":"scheduled"}}'
for attempt in 1 2 3 4 5; do
  port=$(shuf -i 20000-59999 -n 1)
  cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location = /watch/api/start { default_type application/json; return 200 '$reply'; }
    location ~ ^/doc[0-9]+/ { default_type application/json; error_page 405 =200 \$uri; }
    location ~ ^/err/(?<kind>[a-z0-9]+)/ { error_page 502 /bodies/\$kind; return 502; }
    location /bodies/ { internal; default_type text/html; }
  }
}
CONF
  /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" 2>/dev/null &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/watch/api/start" && break
    sleep 0.1
  done
  curl -s -o /dev/null "http://127.0.0.1:$port/watch/api/start" && break
  kill "$nginx_pid" 2>/dev/null || true
  nginx_pid=
done
[[ -n $nginx_pid ]] || { echo "bench: nginx did not start" >&2; exit 1; }
base=http://127.0.0.1:$port
key=tv_live_0123456789abcdef
HOME=$work/home "$tervalin" auth import-key "$key" --account-id acct_bench >/dev/null
config=$(HOME=$work/home "$tervalin" auth show | sed -n 's/.*"config_path": "\(.*\)".*/\1/p')
[[ -n $before ]] && HOME=$work/before-home "$before" auth import-key "$key" --account-id acct_bench >/dev/null

# 1. Instructions.
count() {  # home command... -> instructions of one run
  local home=$1
  shift
  HOME=$home valgrind --tool=callgrind --callgrind-out-file="$work/count.out" "$@" \
    >/dev/null 2>"$work/count.log"
  sed -n 's/^summary: //p' "$work/count.out"
}
watch=(--base-url "$base" watch request --url https://shop.example/item)
ratio() { echo "scale=2; $1 / $2" | bc -l | sed 's/^\./0./'; }
w_now=$(count "$work/home" "$tervalin" "${watch[@]}")
w_floor=$(count "$work/home" "$work/watch-floor" "$port" "$key")
s_now=$(count "$work/home" "$tervalin" auth show)
s_floor=$(count "$work/home" "$work/show-floor" "$config")
echo "### Instructions per command against a C program that does the same work (callgrind)"
echo
if [[ -n $before ]]; then
  w_before=$(count "$work/before-home" "$before" "${watch[@]}")
  s_before=$(count "$work/before-home" "$before" auth show)
  echo "| command | C floor | before ($BEFORE) | now | now / floor | goal |"
  echo "|---|---|---|---|---|---|"
  printf '| watch request, HTTP | %s | %s (%s×) | %s | %s× | ≤ 2.0× |\n' "$w_floor" "$w_before" \
    "$(ratio "$w_before" "$w_floor")" "$w_now" "$(ratio "$w_now" "$w_floor")"
  printf '| auth show | %s | %s (%s×) | %s | %s× | ≤ 1.5× |\n' "$s_floor" "$s_before" \
    "$(ratio "$s_before" "$s_floor")" "$s_now" "$(ratio "$s_now" "$s_floor")"
else
  echo "| command | C floor | tervalin | tervalin / floor | goal |"
  echo "|---|---|---|---|---|"
  printf '| watch request, HTTP | %s | %s | %s× | ≤ 2.0× |\n' "$w_floor" "$w_now" "$(ratio "$w_now" "$w_floor")"
  printf '| auth show | %s | %s | %s× | ≤ 1.5× |\n' "$s_floor" "$s_now" "$(ratio "$s_now" "$s_floor")"
fi

# 2. The 60 MB reply, the commands in turn round after round; medians.
measure() {  # name command... -> appends "cpu_seconds peak_kib minor_faults" to $work/name
  /usr/bin/time -f '%U %S %M %R' -o "$work/time.txt" "${@:2}" >"$work/out.json"
  read -r user sys peak faults <"$work/time.txt"
  echo "$(echo "$user + $sys" | bc -l) $peak $faults" >>"$work/$1"
  echo "round: $1 user $user sys $sys peak_kib $peak faults $faults" >&2
}
median() {  # file column -> the median of that column
  awk -v c="$2" '{print $c}' "$1" | sort -g | awk '{v[NR]=$1} END {print v[int((NR + 1) / 2)]}'
}
doc60=$work/www/doc60/watch/api/start
size60=$(stat -c %s "$doc60")
big=(--base-url "$base/doc60" watch request --url https://shop.example/item)
HOME=$work/home "$tervalin" "${big[@]}" >/dev/null
for _ in $(seq "$runs"); do
  HOME=$work/home measure tervalin "$tervalin" "${big[@]}"
  [[ -n $before ]] && HOME=$work/before-home measure before "$before" "${big[@]}"
  measure simdjson build-bench/bench/simdjson_pretty "$doc60"
  measure jq jq . "$doc60"
done
echo
printf '### A %.1f MB reply printed as pretty JSON (median of %d rounds)\n' \
  "$(echo "$size60 / 1000000" | bc -l)" "$runs"
echo
echo "tervalin receives it from nginx over loopback; the peers read the file."
echo
echo "| program | CPU seconds (user + system) | peak MiB | peak / reply | page faults |"
echo "|---|---|---|---|---|"
rows=(tervalin)
[[ -n $before ]] && rows+=(before)
rows+=(simdjson jq)
for row in "${rows[@]}"; do
  name=$row
  [[ $row == tervalin ]] && name="tervalin watch request"
  [[ $row == before ]] && name="tervalin before ($BEFORE)"
  [[ $row == simdjson ]] && name="simdjson + pretty writer"
  [[ $row == jq ]] && name="jq ."
  cpu=$(median "$work/$row" 1)
  peak=$(median "$work/$row" 2)
  printf '| %s | %.2f | %.0f | %.2f× | %s |\n' "$name" "$cpu" "$(echo "$peak / 1024" | bc -l)" \
    "$(echo "$peak * 1024 / $size60" | bc -l)" "$(median "$work/$row" 3)"
done
printf '\ntervalin / simdjson: CPU %s×, peak memory %s×; tervalin / jq: CPU %s×\n' \
  "$(ratio "$(median "$work/tervalin" 1)" "$(median "$work/simdjson" 1)")" \
  "$(ratio "$(median "$work/tervalin" 2)" "$(median "$work/simdjson" 2)")" \
  "$(ratio "$(median "$work/tervalin" 1)" "$(median "$work/jq" 1)")"

# 2b. The same work in instructions, which the machine's noise does not move (a 10 MB reply).
doc10=$work/www/doc10/watch/api/start
big10=(--base-url "$base/doc10" watch request --url https://shop.example/item)
i_now=$(count "$work/home" "$tervalin" "${big10[@]}")
i_simd=$(count "$work/home" build-bench/bench/simdjson_pretty "$doc10")
echo
echo "### A $(echo "$(stat -c %s "$doc10") / 1000000" | bc) MB reply in instructions (callgrind)"
echo
echo "| program | instructions | / simdjson |"
echo "|---|---|---|"
printf '| tervalin watch request | %s | %s× |\n' "$i_now" "$(ratio "$i_now" "$i_simd")"
if [[ -n $before ]]; then
  i_before=$(count "$work/before-home" "$before" "${big10[@]}")
  printf '| tervalin before (%s) | %s | %s× |\n' "$BEFORE" "$i_before" "$(ratio "$i_before" "$i_simd")"
fi
printf '| simdjson + pretty writer | %s | 1× |\n' "$i_simd"

# 3. Scaling.
echo
echo "### tervalin watch request, 1 MB to 100 MB (median of 3 runs each)"
echo
echo "| reply MB | CPU seconds | CPU ms per MB | peak MiB | peak MiB per MB | page faults |"
echo "|---|---|---|---|---|---|"
for mb in "${sizes[@]}"; do
  doc=$work/www/doc$mb/watch/api/start
  bytes=$(stat -c %s "$doc")
  rm -f "$work/scale"
  for _ in 1 2 3; do
    HOME=$work/home measure scale "$tervalin" --base-url "$base/doc$mb" watch request --url https://shop.example/item
  done
  cpu=$(median "$work/scale" 1)
  peak=$(median "$work/scale" 2)
  real_mb=$(echo "$bytes / 1000000" | bc -l)
  printf '| %.1f | %.3f | %.1f | %.0f | %.2f | %s |\n' "$real_mb" "$cpu" \
    "$(echo "$cpu * 1000 / $real_mb" | bc -l)" "$(echo "$peak / 1024" | bc -l)" \
    "$(echo "$peak / 1024 / $real_mb" | bc -l)" "$(median "$work/scale" 3)"
done

# 4. Error bodies quoted into the error line (account status, a 502 with a 100 MB body).
echo
echo "### A 100 MB error body quoted into the error line (account status, one run each)"
echo
echo "| body | bytes | error line bytes | tervalin peak MiB | peak / body |$([[ -n $before ]] && echo " before peak MiB |")"
echo "|---|---|---|---|---|$([[ -n $before ]] && echo "---|")"
for kind in html latin1 invalid; do
  body=$work/www/bodies/$kind
  bytes=$(stat -c %s "$body")
  row() {  # home binary -> "peak_kib line_bytes"
    HOME=$1 /usr/bin/time -f '%M' -o "$work/time.txt" "$2" --base-url "$base/err/$kind" \
      account status >/dev/null 2>"$work/err.txt" || true
    echo "$(tail -n 1 "$work/time.txt") $(stat -c %s "$work/err.txt")"
  }
  read -r peak line_bytes < <(row "$work/home" "$tervalin")
  extra=
  if [[ -n $before ]]; then
    read -r before_peak _ < <(row "$work/before-home" "$before")
    extra=" $(printf '%.0f' "$(echo "$before_peak / 1024" | bc -l)") ($(printf '%.2f' "$(echo "$before_peak * 1024 / $bytes" | bc -l)")×) |"
  fi
  printf '| %s | %s | %s | %.0f | %.2f× |%s\n' "$kind" "$bytes" "$line_bytes" \
    "$(echo "$peak / 1024" | bc -l)" "$(echo "$peak * 1024 / $bytes" | bc -l)" "$extra"
done
