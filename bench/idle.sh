#!/usr/bin/env bash
# Idle cost, for IDLE_SECONDS (default 60) after SETTLE_SECONDS (default 5) of start-up: the real
# qd-driver with no device, then qd-driver-sim with four simulated devices (a wired keyboard, a
# relay receiver, a dual receiver, a Bluetooth LE keyboard). Prints the CPU share of one core,
# wake-ups per second (context switches of all threads) and RSS, then the wake-ups per thread.
# Not a test: it prints figures (see bench/README.md).
# Usage: [IDLE_SECONDS=60] bench/idle.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

IDLE_SECONDS=${IDLE_SECONDS:-60}
SETTLE_SECONDS=${SETTLE_SECONDS:-5}
ensure_packages "${BUILD_PACKAGES[@]}" libgtest-dev
configure_and_build build-bench -DQD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null

if ss -ltn 2>/dev/null | grep -q ':3814 '; then
  echo "port 3814 is in use: stop the running service first" >&2
  exit 1
fi

work=$(mktemp -d)
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# "cpu-ns switches" summed over the threads of PID (schedstat: nanoseconds on a CPU).
snapshot() {
  local pid=$1 ns=0 sw=0 task
  for task in /proc/"$pid"/task/*; do
    read -r run _ < "$task/schedstat" || continue
    ns=$((ns + run))
    sw=$((sw + $(awk '/ctxt_switches/ {s += $2} END {print s}' "$task/status" 2>/dev/null || echo 0)))
  done
  echo "$ns $sw"
}

# "name switches" per thread of PID.
per_thread() {
  local pid=$1 task
  for task in /proc/"$pid"/task/*; do
    printf '%s %s %s\n' "${task##*/}" "$(cat "$task/comm" 2>/dev/null)" \
      "$(awk '/ctxt_switches/ {s += $2} END {print s}' "$task/status" 2>/dev/null || echo 0)"
  done
}

# measure LABEL PID: one result line, and the busiest threads into $work/LABEL.threads.
measure() {
  local label=$1 pid=$2
  sleep "$SETTLE_SECONDS"
  per_thread "$pid" > "$work/before"
  read -r ns0 sw0 < <(snapshot "$pid")
  sleep "$IDLE_SECONDS"
  read -r ns1 sw1 < <(snapshot "$pid")
  per_thread "$pid" > "$work/after"
  local rss hwm
  rss=$(awk '/VmRSS/ {print $2}' /proc/"$pid"/status)
  hwm=$(awk '/VmHWM/ {print $2}' /proc/"$pid"/status)
  awk -v l="$label" -v ns=$((ns1 - ns0)) -v sw=$((sw1 - sw0)) -v s="$IDLE_SECONDS" \
    -v rss="$rss" -v hwm="$hwm" 'BEGIN {
      printf "%-30s %8.3f %12.2f %9.1f %9.1f\n", l, ns / (s * 1e9) * 100, sw / s, rss / 1024, hwm / 1024
    }'
  join <(sort "$work/before") <(sort "$work/after") |
    awk -v s="$IDLE_SECONDS" '$5 > $3 { printf "    %-16s %8.2f/s\n", $2, ($5 - $3) / s }' |
    sort -k2 -rn | head -n 8 > "$work/$label.threads"
}

printf '%-30s %8s %12s %9s %9s\n' "setup" "CPU %" "wake-ups/s" "RSS MiB" "peak MiB"

./build-bench/qd-driver > "$work/driver.log" 2>&1 &
driver=$!
measure "qd-driver, no device" "$driver"
kill -TERM "$driver"
wait "$driver" || true

cat > "$work/four.json" <<'JSON'
{"devices": [
  {"kind": "wired_keyboard"},
  {"kind": "relay_receiver"},
  {"kind": "dual_receiver", "keyboard": {}, "mouse": {}},
  {"kind": "ble_keyboard"}
]}
JSON
mkfifo "$work/commands"
./build-bench/qd-driver-sim --scenario "$work/four.json" < "$work/commands" > "$work/sim.log" 2>&1 &
sim=$!
exec 3> "$work/commands"  # keeps the launcher's standard input open
measure "qd-driver-sim, four devices" "$sim"
kill -TERM "$sim"
exec 3>&-
wait "$sim" || true

for file in "$work"/*.threads; do
  echo "wake-ups per thread, $(basename "$file" .threads):"
  cat "$file"
done
