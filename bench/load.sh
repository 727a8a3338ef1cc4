#!/usr/bin/env bash
# Load on qd-driver-sim: 100 watchDevList and 100 watchSystemInfo streams, one watchDevList
# stream that never reads, 600 idle connections, ~1000 unary readMsg calls per second, and a
# device plugged and unplugged every 3 s, for LOAD_SECONDS (default 60). Not a test: it prints
# figures (see bench/README.md).
# Usage: [LOAD_SECONDS=10] bench/load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_packages "${BUILD_PACKAGES[@]}"
ensure_node
configure_and_build build

# 600 idle connections, 200 streams and the unary connections, on both ends of the loopback: the
# service inherits this limit and derives its connection cap from it.
hard=$(ulimit -Hn)
want=8192
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then want=$hard; fi
ulimit -n "$want"

CLK_TCK=$(getconf CLK_TCK) QD_DRIVER_SIM="$PWD/build/qd-driver-sim" exec node bench/load.mjs
