#!/usr/bin/env bash
# Unary calls through our server (gRPC over HTTP/2, gRPC-Web over HTTP/1.1) against a grpc++
# server of the same schema, alternating rounds in one run; every load uses the same connections
# and concurrency. The call is readMsg for a path no device has, which both answer with
# grpc-status 0 and the lookup's error text. This machine is shared and noisy, so the figures that
# count are the medians over the rounds, and the load average is printed beside them.
# Usage: [QD_DRIVER=other-build/qd-driver] bench/run.sh [requests-per-round] [rounds]
# (QD_DRIVER measures another build of ours, e.g. an older commit's, against the same grpc++.)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

REQUESTS=${1:-20000}
ROUNDS=${2:-5}
CONNECTIONS=4
STREAMS=16
ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" libgtest-dev xvfb curl
configure_and_build build-bench -DQD_BENCH=ON -DCMAKE_BUILD_TYPE=Release

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
# ReadMsg { device_path: "bench-no-such-device" } behind the 5-byte gRPC prefix.
printf '\x00\x00\x00\x00\x16\x0a\x14bench-no-such-device' > "$work/body.bin"

"${QD_DRIVER:-./build-bench/qd-driver}" > "$work/ours.log" 2>&1 &
./build-bench/bench/grpcpp_server 127.0.0.1:3815 > "$work/grpcpp.log" 2>&1 &
for port in 3814 3815; do
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
done

path=/driver.DriverGrpc/readMsg
# Prints "requests-per-second p50-ms p99-ms" of one h2load run; checks that every answer was 2xx
# (grpc-status is checked once per server and protocol below).
run_h2load() {
  local name=$1 url=$2
  shift 2
  local log="$work/$name.latency"
  local out
  out=$(h2load -n "$REQUESTS" -c "$CONNECTIONS" -m "$STREAMS" -d "$work/body.bin" \
    --log-file="$log" "$@" "$url")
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

# The median of the numbers on standard input.
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Both servers really answer grpc-status 0 with the lookup's text over gRPC, and ours does over
# gRPC-Web on HTTP/1.1 too (the status is in the trailer frame at the end of the body).
for port in 3814 3815; do
  answer=$(nghttp -v -d "$work/body.bin" -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port$path" 2>&1 | tr -d '\0')
  status=$(awk '/grpc-status:/ {print $NF; exit}' <<<"$answer")
  [ "$status" = "0" ] || { echo "port $port answered grpc-status '$status', expected 0" >&2; exit 1; }
  grep -q "cant find path" <<<"$answer" || { echo "port $port: no lookup text in the answer" >&2; exit 1; }
done
web_answer=$(curl -sS --http1.1 --data-binary @"$work/body.bin" \
  -H 'content-type: application/grpc-web+proto' -H 'x-grpc-web: 1' "http://127.0.0.1:3814$path" |
  tr -d '\0')
grep -q "cant find path" <<<"$web_answer" || { echo "gRPC-Web: no lookup text in the answer" >&2; exit 1; }
grep -qa "grpc-status: 0" <<<"$web_answer" || { echo "gRPC-Web: no grpc-status 0 in the answer" >&2; exit 1; }

GRPC=(-H 'content-type: application/grpc' -H 'te: trailers')
WEB=(--h1 -H 'content-type: application/grpc-web+proto' -H 'x-grpc-web: 1')
echo "load before: $(uptime)"
echo "$CONNECTIONS connections, $STREAMS requests in flight on each, $REQUESTS requests per run"
printf '%-28s %12s %9s %9s\n' "round/server" "req/s" "p50 ms" "p99 ms"
: > "$work/ours.rounds"
: > "$work/grpcpp.rounds"
: > "$work/web.rounds"
for round in $(seq "$ROUNDS"); do
  run_h2load ours "http://127.0.0.1:3814$path" "${GRPC[@]}" >> "$work/ours.rounds"
  run_h2load grpcpp "http://127.0.0.1:3815$path" "${GRPC[@]}" >> "$work/grpcpp.rounds"
  run_h2load web "http://127.0.0.1:3814$path" "${WEB[@]}" >> "$work/web.rounds"
  for name in ours grpcpp web; do
    read -r rps p50 p99 < <(tail -n 1 "$work/$name.rounds")
    case $name in
      ours) label="ours gRPC/HTTP2" ;;
      grpcpp) label="grpc++ gRPC/HTTP2" ;;
      web) label="ours gRPC-Web/HTTP1.1" ;;
    esac
    printf '%-28s %12s %9s %9s\n' "$round $label" "$rps" "$p50" "$p99"
  done
done
echo "load after: $(uptime)"
echo
echo "medians of $ROUNDS rounds:"
for name in ours grpcpp web; do
  for column in 1 2 3; do
    declare "${name}_$column=$(cut -d' ' -f"$column" "$work/$name.rounds" | median)"
  done
done
printf '%-28s %12s %9s %9s\n' "ours gRPC/HTTP2" "$ours_1" "$ours_2" "$ours_3"
printf '%-28s %12s %9s %9s\n' "grpc++ gRPC/HTTP2" "$grpcpp_1" "$grpcpp_2" "$grpcpp_3"
printf '%-28s %12s %9s %9s\n' "ours gRPC-Web/HTTP1.1" "$web_1" "$web_2" "$web_3"
awk -v a="$ours_1" -v b="$grpcpp_1" 'BEGIN {printf "ours gRPC / grpc++ gRPC:     %.2f\n", a / b}'
awk -v a="$web_1" -v b="$ours_1" 'BEGIN {printf "ours gRPC-Web / ours gRPC:   %.2f\n", a / b}'

echo
echo "screen mode:"
./build-bench/bench/screen_bench 5
