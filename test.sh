#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the normal build, the same suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, the unit tests and a launcher run under
# ThreadSanitizer, and the request-path fuzzer for a bounded time.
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

echo "=== unit tests and a launcher run under traffic, under ThreadSanitizer"
# The unit tests and one launcher run only: the whole suite once more would take the run past its
# time budget. tests/tsan.supp lists the known false positives and why each is one.
unset ASAN_OPTIONS UBSAN_OPTIONS
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 exitcode=66 second_deadlock_stack=1"
if [ ! -f build-tsan/build.ninja ]; then
  CXX=clang++ cmake -S . -B build-tsan -G Ninja -DQD_TESTS=ON -DQD_TSAN=ON
fi
ninja -C build-tsan unit_tests qd-driver-sim
./build-tsan/tests/unit_tests
mkdir -p build-tsan/no-settings
(cd tests/system && QD_DRIVER_SIM="$PWD/../../build-tsan/qd-driver-sim" \
  XDG_CONFIG_HOME="$PWD/../../build-tsan/no-settings" node --test traffic.test.mjs)
unset TSAN_OPTIONS

echo "=== fuzz the request path for ${FUZZ_SECONDS} s"
# The sanitizer build above, with the fuzz target added: only the harness is compiled again.
cmake -S . -B build-asan -DQD_FUZZ=ON >/dev/null
ninja -C build-asan request_fuzz
corpus=$(mktemp -d)
cp fuzz/corpus/* "$corpus"/
./build-asan/fuzz/request_fuzz -max_total_time="$FUZZ_SECONDS" -max_len=8192 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
rm -rf "$corpus"
echo "fuzzing found nothing in ${FUZZ_SECONDS} s"
