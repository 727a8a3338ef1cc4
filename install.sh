#!/usr/bin/env bash
# Installs what the build needs, builds the Debian package into build/ and installs it with apt:
# the service, qdctl, the systemd user unit and the udev rules for the supported devices.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/common.sh

ensure_packages "${BUILD_PACKAGES[@]}" libgtest-dev dpkg-dev file
configure_and_build build
rm -f build/qd-driver_*.deb
(cd build && cpack -G DEB)
deb=$(ls build/qd-driver_*.deb)
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "./$deb"
