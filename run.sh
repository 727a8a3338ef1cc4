#!/usr/bin/env bash
# Installs what the service needs, builds it into build/ and runs it.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/common.sh

ensure_packages "${BUILD_PACKAGES[@]}"
configure_and_build build -DQD_TESTS=OFF
exec ./build/qd-driver
