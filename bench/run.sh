#!/usr/bin/env bash
# Unary calls through our server (gRPC over HTTP/2, gRPC-Web over HTTP/1.1) against a grpc++
# server of the same schema, alternating rounds in one run. The call is readMsg for a path no
# device has, which both answer with grpc-status 0 and the lookup's error text.
# Usage: bench/run.sh [requests-per-round] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

REQUESTS=${1:-20000}
ROUNDS=${2:-3}
ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" libgtest-dev xvfb
configure_and_build build-bench -DQD_BENCH=ON -DCMAKE_BUILD_TYPE=Release

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
# ReadMsg { device_path: "bench-no-such-device" } behind the 5-byte gRPC prefix.
printf '\x00\x00\x00\x00\x16\x0a\x14bench-no-such-device' > "$work/body.bin"

./build-bench/qd-driver > "$work/ours.log" 2>&1 &
./build-bench/bench/grpcpp_server 127.0.0.1:3815 > "$work/grpcpp.log" 2>&1 &
for port in 3814 3815; do
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
done

path=/driver.DriverGrpc/readMsg
# Prints "requests-per-second p50-ms p99-ms" of one h2load run; checks that every answer was 2xx
# (grpc-status is checked once per server below).
run_h2load() {
  local name=$1 url=$2
  shift 2
  local log="$work/$name.latency"
  local out
  out=$(h2load -n "$REQUESTS" -c 4 -m 16 -d "$work/body.bin" --log-file="$log" "$@" "$url")
  local rps
  rps=$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out")
  local ok
  ok=$(awk '/^status codes:/ {print $3}' <<<"$out")
  if [ "$ok" != "$REQUESTS" ]; then
    echo "$name: only $ok of $REQUESTS requests answered 2xx" >&2
    echo "$out" >&2
    exit 1
  fi
  sort -n -k3 "$log" | awk -v n="$(wc -l < "$log")" '
    { d[NR] = $3 }
    END { printf "%s %.3f %.3f\n", rps, d[int(n * 0.50)] / 1000, d[int(n * 0.99)] / 1000 }' rps="$rps"
}

# Both servers really answer grpc-status 0 with the lookup's text.
for port in 3814 3815; do
  answer=$(nghttp -v -d "$work/body.bin" -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port$path" 2>&1)
  status=$(awk '/grpc-status:/ {print $NF; exit}' <<<"$answer")
  [ "$status" = "0" ] || { echo "port $port answered grpc-status '$status', expected 0" >&2; exit 1; }
  grep -q "cant find path" <<<"$answer" || { echo "port $port: no lookup text in the answer" >&2; exit 1; }
done

GRPC=(-H 'content-type: application/grpc' -H 'te: trailers')
WEB=(--h1 -H 'content-type: application/grpc-web+proto' -H 'x-grpc-web: 1')
printf '%-28s %12s %9s %9s\n' "round/server" "req/s" "p50 ms" "p99 ms"
ours_sum=0
theirs_sum=0
for round in $(seq "$ROUNDS"); do
  read -r ours_rps ours_p50 ours_p99 < <(run_h2load ours "http://127.0.0.1:3814$path" "${GRPC[@]}")
  read -r theirs_rps theirs_p50 theirs_p99 < <(run_h2load grpcpp "http://127.0.0.1:3815$path" "${GRPC[@]}")
  read -r web_rps web_p50 web_p99 < <(run_h2load web "http://127.0.0.1:3814$path" "${WEB[@]}")
  printf '%-28s %12s %9s %9s\n' "$round ours gRPC/HTTP2" "$ours_rps" "$ours_p50" "$ours_p99"
  printf '%-28s %12s %9s %9s\n' "$round grpc++ gRPC/HTTP2" "$theirs_rps" "$theirs_p50" "$theirs_p99"
  printf '%-28s %12s %9s %9s\n' "$round ours gRPC-Web/HTTP1.1" "$web_rps" "$web_p50" "$web_p99"
  ours_sum=$(awk -v a="$ours_sum" -v b="$ours_rps" 'BEGIN {print a + b}')
  theirs_sum=$(awk -v a="$theirs_sum" -v b="$theirs_rps" 'BEGIN {print a + b}')
done
awk -v a="$ours_sum" -v b="$theirs_sum" 'BEGIN {printf "ours/grpc++ throughput ratio: %.2f\n", a / b}'

echo
echo "screen mode:"
./build-bench/bench/screen_bench 5
