#!/usr/bin/env bash
# The performance table, everything side by side in one run on this machine:
#   1. `watch request` against nginx over HTTP and HTTPS, against curl doing the same POST (over
#      HTTPS curl gets the same single root with --cacert): a P-256 root that signs the leaf, and
#      the chains that public services serve (RSA-4096 -> RSA-2048 -> leaf, P-384 -> P-384 ->
#      P-256 leaf); over HTTPS also against a minimal OpenSSL client (the HTTP floor is
#      bench/floor.sh's C program);
#   2. `auth show` against a C++ program that only prints the same document;
#   3. a 60 MB reply printed by `watch request`, against `jq .` on the same document;
#   4. instructions of an HTTP `watch request` and one over each HTTPS chain, beside curl's
#      (callgrind), and where the HTTPS one's go; with BEFORE=<git revision>, the same counts for
#      that revision beside them.
# Prints medians, ratios and peak memory as a Markdown table. RUNS sets the repetitions.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-200}
tools/install-deps build bench >/dev/null

work=$(mktemp -d)
nginx_pid=
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Throwaway PKIs for 127.0.0.1: a P-256 root that signs the leaf itself, and the two shapes of
# chain that public services serve, a root, an intermediate (sent by the server) and the leaf:
# RSA-4096 -> RSA-2048 -> RSA-2048, and P-384 -> P-384 -> P-256.
keygen() {  # kind file
  case $1 in
    rsa4096) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out "$2" 2>/dev/null ;;
    rsa2048) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$2" 2>/dev/null ;;
    p384) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$2" 2>/dev/null ;;
    p256) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$2" 2>/dev/null ;;
  esac
}
make_chain() {  # name root-kind intermediate-kind leaf-kind ("" for no intermediate)
  local d=$work/$1
  mkdir -p "$d"
  keygen "$2" "$d/root.key"
  openssl req -x509 -new -key "$d/root.key" -out "$d/root.pem" -subj "/CN=tervalin bench $1 root" \
    -days 2 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  local signer=root
  printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\n' >"$d/ca.ext"
  if [[ -n $3 ]]; then
    keygen "$3" "$d/mid.key"
    openssl req -new -key "$d/mid.key" -out "$d/mid.csr" -subj "/CN=tervalin bench $1 intermediate" 2>/dev/null
    openssl x509 -req -in "$d/mid.csr" -CA "$d/root.pem" -CAkey "$d/root.key" -CAcreateserial \
      -out "$d/mid.pem" -days 2 -extfile "$d/ca.ext" 2>/dev/null
    signer=mid
  fi
  keygen "$4" "$d/leaf.key"
  openssl req -new -key "$d/leaf.key" -out "$d/leaf.csr" -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$d/leaf.ext"
  openssl x509 -req -in "$d/leaf.csr" -CA "$d/$signer.pem" -CAkey "$d/$signer.key" -CAcreateserial \
    -out "$d/leaf.pem" -days 2 -extfile "$d/leaf.ext" 2>/dev/null
  cat "$d/leaf.pem" >"$d/served.pem"
  [[ -n $3 ]] && cat "$d/mid.pem" >>"$d/served.pem"
  return 0
}
# The peers read no configuration of this machine's: a system openssl.cnf can choose another
# key share (a groups file that puts P-384 first made curl look twice as slow), and GnuTLS has
# a system priority file. Each gets an empty one; tervalin reads neither.
: >"$work/empty-openssl.cnf"
: >"$work/empty-gnutls-priority"
export OPENSSL_CONF=$work/empty-openssl.cnf GNUTLS_SYSTEM_PRIORITY_FILE=$work/empty-gnutls-priority

make_chain p256 p256 "" p256
make_chain rsa rsa4096 rsa2048 rsa2048
make_chain ec p384 p384 p256
cp "$work/p256/root.pem" "$work/root.pem"
cat "$work/p256/root.pem" "$work/rsa/root.pem" "$work/ec/root.pem" >"$work/roots.pem"

# tervalin as users get it (Release, -O2), with the test roots compiled in beside the public ones.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERVALIN_BUILD_TESTS=OFF \
  -DTERVALIN_BUILD_TOOLS=OFF -DTERVALIN_BUILD_BENCH=ON -DTERVALIN_EXTRA_TRUST_ANCHOR="$work/roots.pem" >/dev/null
cmake --build build-bench --target tervalin print_fixed json_bench interleave min_client \
  min_client_gnutls >/dev/null
tervalin=build-bench/tervalin
before=
if [[ -n ${BEFORE:-} ]]; then
  git worktree add --detach "$work/before" "$BEFORE" >/dev/null 2>&1
  cmake -S "$work/before" -B "$work/before-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTERVALIN_BUILD_TESTS=OFF -DTERVALIN_BUILD_TOOLS=OFF -DTERVALIN_EXTRA_TRUST_ANCHOR="$work/roots.pem" >/dev/null
  cmake --build "$work/before-build" --target tervalin >/dev/null
  git worktree remove --force "$work/before"
  before=$work/before-build/tervalin
fi

mkdir -p "$work/www/big/watch/api" "$work/home"
build-bench/bench/json_bench gen "$work/www/big/watch/api/start" 60 2>/dev/null
doc=$work/www/big/watch/api/start
chmod 755 "$work" && chmod -R a+rX "$work/www"  # nginx workers run as an unprivileged user
doc_size=$(stat -c %s "$doc")
reply='{"account":{"account_id":"acct_bench"},"ok":true,"watch":{"id":"w_1","status":"scheduled"}}'

for attempt in 1 2 3 4 5; do
  http_port=$(shuf -i 20000-59999 -n 1)
  https_port=$((http_port + 1))
  rsa_port=$((http_port + 2))
  ec_port=$((http_port + 3))
  cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 256; }
http {
  # What each TLS client negotiated, one line a request (plain HTTP logs nothing).
  log_format tls '\$server_port \$ssl_protocol \$ssl_cipher \$ssl_curve';
  access_log $work/tls.log tls if=\$ssl_protocol;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$rsa_port ssl;
    ssl_certificate $work/rsa/served.pem;
    ssl_certificate_key $work/rsa/leaf.key;
    location = /watch/api/start { default_type application/json; return 200 '$reply'; }
  }
  server {
    listen 127.0.0.1:$ec_port ssl;
    ssl_certificate $work/ec/served.pem;
    ssl_certificate_key $work/ec/leaf.key;
    location = /watch/api/start { default_type application/json; return 200 '$reply'; }
  }
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/p256/served.pem;
    ssl_certificate_key $work/p256/leaf.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
    location = /watch/api/start { default_type application/json; return 200 '$reply'; }
    location = /nosave/watch/api/start { default_type application/json; return 200 '{"ok":true}'; }
    location = /newkey/watch/api/start { default_type application/json; return 200 '{"account":{"api_key":{"token":"tv_\$request_id"}}}'; }
    location /big/ { default_type application/json; error_page 405 =200 \$uri; }
  }
}
CONF
  /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" 2>/dev/null &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$http_port/watch/api/start" && break
    sleep 0.1
  done
  curl -s -o /dev/null "http://127.0.0.1:$http_port/watch/api/start" && break
  kill "$nginx_pid" 2>/dev/null || true
  nginx_pid=
done
[[ -n $nginx_pid ]] || { echo "bench: nginx did not start" >&2; exit 1; }

export HOME=$work/home
key=tv_live_0123456789abcdef
"$tervalin" auth import-key "$key" --account-id acct_bench >/dev/null
body='{"auth_mode":"api_key_only","contact_email":null,"expected_text":null,"interval_seconds":60,"mode":"http","target_url":"https://shop.example/item","watch_name":null,"webhook_url":null}'
printf '%s' "$body" >"$work/body.json"
http=http://127.0.0.1:$http_port
https=https://127.0.0.1:$https_port
# Both clients must succeed before they are timed.
"$tervalin" --base-url "$https" watch request --url https://shop.example/item >/dev/null
curl -sf -o /dev/null --cacert "$work/root.pem" -X POST -H 'content-type: application/json' \
  -H "authorization: Bearer $key" --data-binary @"$work/body.json" "$https/watch/api/start"
for port in $rsa_port $ec_port; do
  "$tervalin" --base-url "https://127.0.0.1:$port" watch request --url https://shop.example/item >/dev/null
done
floor=build-bench/bench/min_client
gnutls_floor=build-bench/bench/min_client_gnutls
"$floor" 127.0.0.1 "$https_port" /watch/api/start "$work/body.json" "$work/root.pem" || { echo "bench: min_client failed over HTTPS" >&2; exit 1; }
"$gnutls_floor" 127.0.0.1 "$https_port" /watch/api/start "$work/body.json" "$work/root.pem" || { echo "bench: min_client_gnutls failed over HTTPS" >&2; exit 1; }

# What each client negotiates on each chain, from nginx's log of the request it just made.
negotiated() {  # command... -> "TLSv1.3 TLS_AES_256_GCM_SHA384 x25519"
  if "$@" >/dev/null 2>&1; then tail -n 1 "$work/tls.log" | cut -d' ' -f2-; else echo "failed"; fi
}
echo "### What each client negotiated (nginx's \$ssl_protocol, \$ssl_cipher, \$ssl_curve)"
echo
echo "| chain | tervalin | curl | OpenSSL C client | GnuTLS C client |"
echo "|---|---|---|---|---|"
for kind in p256 rsa ec; do
  case $kind in
    p256) port=$https_port name="P-256 root signs the leaf" ;;
    rsa) port=$rsa_port name="RSA-4096 → RSA-2048 → leaf" ;;
    ec) port=$ec_port name="P-384 → P-384 → P-256 leaf" ;;
  esac
  printf '| %s | %s | %s | %s | %s |\n' "$name" \
    "$(negotiated "$tervalin" --base-url "https://127.0.0.1:$port" watch request --url https://shop.example/item)" \
    "$(negotiated curl -s -o /dev/null --cacert "$work/$kind/root.pem" -X POST -H content-type:application/json --data-binary @"$work/body.json" "https://127.0.0.1:$port/watch/api/start")" \
    "$(negotiated "$floor" 127.0.0.1 "$port" /watch/api/start "$work/body.json" "$work/$kind/root.pem")" \
    "$(negotiated "$gnutls_floor" 127.0.0.1 "$port" /watch/api/start "$work/body.json" "$work/$kind/root.pem")"
done
echo

# Commands alternate round after round (bench/interleave.cpp): both sides of a comparison see
# the same machine; the medians are printed one per line.
compare() {  # name runs command-a command-b -> "median_a median_b"
  local out
  if ! out=$(build-bench/bench/interleave "$2" -- $3 -- $4 2>"$work/$1.log"); then
    echo "bench: $1 failed:" >&2
    cat "$work/$1.log" >&2
    exit 1
  fi
  echo $out
}
curl_post() {
  echo "curl -s -o /dev/null $1 -X POST -H content-type:application/json -H authorization:Bearer_$key --data-binary @$work/body.json $2/watch/api/start"
}

read -r t_http c_http < <(compare http "$runs" "$tervalin --base-url $http watch request --url https://shop.example/item" "$(curl_post "" "$http")")
read -r t_newkey c_newkey < <(compare newkey "$runs" "$tervalin --config $work/newkey.json --base-url $http/newkey watch request --url https://shop.example/item" "$(curl_post "" "$http/newkey")")
read -r t_nosave c_nosave < <(compare nosave "$runs" "$tervalin --config $work/nothing-stored.json --base-url $http/nosave watch request --url https://shop.example/item" "$(curl_post "" "$http/nosave")")
read -r t_https c_https < <(compare https "$runs" "$tervalin --base-url $https watch request --url https://shop.example/item" "$(curl_post "--cacert $work/root.pem" "$https")")
read -r t_rsa c_rsa < <(compare rsa "$runs" "$tervalin --base-url https://127.0.0.1:$rsa_port watch request --url https://shop.example/item" "$(curl_post "--cacert $work/rsa/root.pem" "https://127.0.0.1:$rsa_port")")
read -r t_ec c_ec < <(compare ec "$runs" "$tervalin --base-url https://127.0.0.1:$ec_port watch request --url https://shop.example/item" "$(curl_post "--cacert $work/ec/root.pem" "https://127.0.0.1:$ec_port")")
read -r f_https m_https < <(compare floor-https "$runs" "$tervalin --base-url $https watch request --url https://shop.example/item" "$floor 127.0.0.1 $https_port /watch/api/start $work/body.json $work/root.pem")
read -r g_https n_https < <(compare gnutls-https "$runs" "$tervalin --base-url $https watch request --url https://shop.example/item" "$gnutls_floor 127.0.0.1 $https_port /watch/api/start $work/body.json $work/root.pem")
read -r t_show p_show < <(compare show "$runs" "$tervalin auth show" "build-bench/bench/print_fixed")
"$tervalin" --base-url "$http/big" watch request --url https://shop.example/item >/dev/null || { echo "bench: the 60 MB request failed" >&2; "$tervalin" --base-url "$http/big" watch request --url https://shop.example/item 2>&1 >/dev/null | head -c 300 >&2; exit 1; }
read -r t_big j_big < <(compare big 5 "$tervalin --base-url $http/big watch request --url https://shop.example/item" "jq . $doc")
peak_kib() {
  local best=
  for _ in 1 2 3; do
    /usr/bin/time -f '%M' -o "$work/time.txt" "$@" >/dev/null
    best=$(printf '%s\n%s\n' "$best" "$(cat "$work/time.txt")" | sed '/^$/d' | sort -n | sed -n 2p)
    [[ -n $best ]] || best=$(cat "$work/time.txt")
  done
  echo "$best"
}
m_big=$(peak_kib "$tervalin" --base-url "$http/big" watch request --url https://shop.example/item)
m_jq=$(peak_kib jq . "$doc")

ratio() { echo "scale=2; $1 / $2" | bc -l | sed 's/^\./0./'; }
echo "### Results ($(date -u +%Y-%m-%d), $(nproc) cores, median of $runs runs; 5 runs for 60 MB)"
echo
echo "| benchmark | tervalin | peer | tervalin / peer | goal |"
echo "|---|---|---|---|---|"
printf '| watch request, HTTP, key stored, reply changes nothing (file left alone) | %.2f ms | curl %.2f ms | %s× | ≤ 0.5× |\n' "$t_http" "$c_http" "$(ratio "$t_http" "$c_http")"
printf '| watch request, HTTP, every reply hands out a new key (durable save) | %.2f ms | curl %.2f ms | %s× | as measured |\n' "$t_newkey" "$c_newkey" "$(ratio "$t_newkey" "$c_newkey")"
printf '| watch request, HTTP, nothing stored (nothing saved) | %.2f ms | curl %.2f ms | %s× | < 1× |\n' "$t_nosave" "$c_nosave" "$(ratio "$t_nosave" "$c_nosave")"
printf '| watch request, HTTPS (TLS 1.3), key stored | %.2f ms | curl --cacert (one root) %.2f ms | %s× | ≤ 0.6× |\n' "$t_https" "$c_https" "$(ratio "$t_https" "$c_https")"
printf '| watch request, HTTPS, RSA-4096 root, RSA-2048 intermediate and leaf | %.2f ms | curl --cacert (the root) %.2f ms | %s× | as measured |\n' "$t_rsa" "$c_rsa" "$(ratio "$t_rsa" "$c_rsa")"
printf '| watch request, HTTPS, P-384 root and intermediate, P-256 leaf | %.2f ms | curl --cacert (the root) %.2f ms | %s× | as measured |\n' "$t_ec" "$c_ec" "$(ratio "$t_ec" "$c_ec")"
printf '| watch request, HTTPS, against the floor | %.2f ms | minimal OpenSSL client %.2f ms | %s× | ≤ 1.5× |\n' "$f_https" "$m_https" "$(ratio "$f_https" "$m_https")"
printf '| watch request, HTTPS, against GnuTLS | %.2f ms | minimal GnuTLS client %.2f ms | %s× | as measured |\n' "$g_https" "$n_https" "$(ratio "$g_https" "$n_https")"
printf '| auth show | %.2f ms | fixed printer %.2f ms | %s× | ≤ 2× |\n' "$t_show" "$p_show" "$(ratio "$t_show" "$p_show")"
printf '| 60 MB reply, watch request vs jq . | %.0f ms | jq %.0f ms | %s× | ≤ 0.33× |\n' "$t_big" "$j_big" "$(ratio "$t_big" "$j_big")"
printf '| 60 MB reply, peak memory | %.0f MiB (%s× the reply) | jq %.0f MiB (%s× the reply) | %s× | < 4× the reply |\n' \
  "$(echo "$m_big / 1024" | bc -l)" "$(echo "scale=2; $m_big * 1024 / $doc_size" | bc -l)" \
  "$(echo "$m_jq / 1024" | bc -l)" "$(echo "scale=2; $m_jq * 1024 / $doc_size" | bc -l)" "$(ratio "$m_big" "$m_jq")"

# Instructions per request, beside curl's for the same request, and where one HTTPS
# request's go.
instructions() {  # binary base-url -> total instructions of one watch request
  valgrind --tool=callgrind --callgrind-out-file="$work/count.out" "$1" --base-url "$2" \
    watch request --url https://shop.example/item >/dev/null 2>"$work/count.log"
  sed -n 's/^summary: //p' "$work/count.out"
}
floor_instructions() {  # client port root -> total instructions of a C client's same POST
  valgrind --tool=callgrind --callgrind-out-file="$work/count.out" "$1" 127.0.0.1 "$2" \
    /watch/api/start "$work/body.json" "$3" >/dev/null 2>"$work/count.log"
  sed -n 's/^summary: //p' "$work/count.out"
}
curl_instructions() {  # cacert-option base-url -> total instructions of curl's same POST
  valgrind --tool=callgrind --callgrind-out-file="$work/count.out" $(curl_post "$1" "$2") \
    >/dev/null 2>"$work/count.log"
  sed -n 's/^summary: //p' "$work/count.out"
}
echo
echo "### Instructions per request (valgrind --tool=callgrind)"
echo
echo "| request | $([[ -n $before ]] && echo "before ($BEFORE) | ")now | curl | now / curl | OpenSSL C client | now / it | GnuTLS C client | now / it |"
echo "|---|---|---|$([[ -n $before ]] && echo "---|")---|---|---|---|---|"
for kind in http https rsa ec; do
  case $kind in
    http) url=$http name="HTTP" cacert="" port= ;;
    https) url=$https name="HTTPS, P-256 root signs the leaf" cacert="--cacert $work/p256/root.pem" port=$https_port root=$work/p256/root.pem ;;
    rsa) url=https://127.0.0.1:$rsa_port name="HTTPS, RSA-4096 → RSA-2048 → leaf" cacert="--cacert $work/rsa/root.pem" port=$rsa_port root=$work/rsa/root.pem ;;
    ec) url=https://127.0.0.1:$ec_port name="HTTPS, P-384 → P-384 → P-256 leaf" cacert="--cacert $work/ec/root.pem" port=$ec_port root=$work/ec/root.pem ;;
  esac
  n=$(instructions "$tervalin" "$url")
  c=$(curl_instructions "$cacert" "$url")
  b=
  [[ -n $before ]] && b="$(instructions "$before" "$url") | "
  floors="— | — | — | —"
  if [[ -n $port ]]; then
    o=$(floor_instructions "$floor" "$port" "$root")
    g=$(floor_instructions "$gnutls_floor" "$port" "$root")
    floors="$o | $(ratio "$n" "$o")× | $g | $(ratio "$n" "$g")×"
  fi
  printf '| watch request, %s | %s%s | %s | %s× | %s |\n' "$name" "$b" "$n" "$c" "$(ratio "$n" "$c")" "$floors"
done

valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$tervalin" --base-url "$https" \
  watch request --url https://shop.example/item >/dev/null 2>"$work/valgrind.log"
callgrind_annotate --inclusive=yes --threshold=100 "$work/callgrind.out" >"$work/annotate.txt" 2>/dev/null
total=$(grep -m1 'PROGRAM TOTALS' "$work/annotate.txt" | awk '{gsub(",","",$1); print $1}')
cost() {  # inclusive instructions of the first function matching the pattern
  { grep -m1 -E "$1" "$work/annotate.txt" || true; } | awk '{gsub(",","",$1); print $1}'
}
echo
echo "### One HTTPS watch request, instructions by phase (valgrind --tool=callgrind, inclusive)"
echo
echo "| phase | instructions | share |"
echo "|---|---|---|"
row() {
  local n
  n=$(cost "$2")
  [[ -n $n ]] || n=0
  printf '| %s | %s | %s%% |\n' "$1" "$n" "$(echo "scale=1; 100 * $n / $total" | bc -l)"
}
printf '| whole process | %s | 100%% |\n' "$total"
row "process start: dynamic loader and libc set-up" '_dl_start |_dl_start_final'
row "command line, configuration read" 'cli::parse_command_line'
row "loading OpenSSL (dlopen) and its initialisation" 'http::openssl::api\(\)'
row "TCP connection" 'http::net::connect_tcp'
row "TLS handshake (key exchange, signatures, verification)" ':SSL_connect '
row "trust anchors: matching roots decoded and added" 'add_matching_anchors'
row "certificate chain verification" ':X509_verify_cert '
row "reply head read" 'http::ReplyReader::read_head'
row "configuration saved" 'config::write_config'
row "reply parsed and printed" 'json::Document::read|json::read_document'
