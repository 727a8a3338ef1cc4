#!/usr/bin/env bash
# Installs what the service needs, builds it into build/ and runs it.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/common.sh

ensure_packages "${BUILD_PACKAGES[@]}" libgtest-dev
configure_and_build build
exec ./build/qd-driver
