#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the normal build, the same suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, and the request-path fuzzer for a bounded
# time.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/common.sh

FUZZ_SECONDS=${FUZZ_SECONDS:-120}

ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
ensure_node
(cd tests/system && npm ci --no-audit --no-fund --loglevel=error)

if ss -ltn 2>/dev/null | grep -q ':3814 '; then
  echo "port 3814 is in use: stop the running service before testing" >&2
  exit 1
fi

echo "=== build and test"
configure_and_build build -DQD_TESTS=ON
(cd build && ctest --output-on-failure -j4)
# The hotplug figures of the launcher and of the installed binary on emulated devices.
grep -h "hotplug latency\|launcher hotplug" build/Testing/Temporary/LastTest.log | sed -E 's/^([0-9]+:)? *#? *//' || true

echo "=== build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
configure_and_build build-asan -DQD_SANITIZE=ON
(cd build-asan && ctest --output-on-failure -j4)

echo "=== fuzz the request path for ${FUZZ_SECONDS} s"
configure_and_build build-fuzz -DQD_SANITIZE=ON -DQD_FUZZ=ON
corpus=$(mktemp -d)
cp fuzz/corpus/* "$corpus"/
./build-fuzz/fuzz/request_fuzz -max_total_time="$FUZZ_SECONDS" -max_len=8192 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
rm -rf "$corpus"
echo "fuzzing found nothing in ${FUZZ_SECONDS} s"
