#!/usr/bin/env bash
# Load on qd-driver-sim: 100 watchDevList and 100 watchSystemInfo streams, one watchDevList
# stream that never reads, 600 idle connections, ~1000 unary readMsg calls per second, and a
# device plugged and unplugged every 3 s, for LOAD_SECONDS (default 60); then the same with bad
# actors beside it (clients holding the request budget, clients leaving streaming calls, calls to
# a slow keyboard). LOAD_BAD_ACTORS=0 or 1 runs only the first or the second. Not a test: it
# prints figures (see bench/README.md).
# Usage: [LOAD_SECONDS=10] [LOAD_BAD_ACTORS=both|0|1] bench/load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_packages "${BUILD_PACKAGES[@]}"
ensure_node
# The load needs only the launcher; a build/ configured with the tests keeps them unbuilt here.
[ -f build/build.ninja ] || CXX=clang++ cmake -S . -B build -G Ninja
ninja -C build -j2 qd-driver-sim

# 600 idle connections, 200 streams and the unary connections, on both ends of the loopback: the
# service inherits this limit and derives its connection cap from it.
hard=$(ulimit -Hn)
want=8192
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then want=$hard; fi
ulimit -n "$want"

CLK_TCK=$(getconf CLK_TCK) QD_DRIVER_SIM="$PWD/build/qd-driver-sim" exec node bench/load.mjs
