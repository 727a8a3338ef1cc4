#!/usr/bin/env bash
# Builds the Debian package into build-package/ and installs it with apt: the service, qdctl, the
# systemd user unit, the udev rules for the supported devices, the manual pages, shell completion
# and the schema. Only what the package holds is built (Release, no tests).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/common.sh

dir=build-package
echo "== [1/4] Debian packages the build needs (installing any that are missing)"
# dpkg-dev (dpkg-shlibdeps) and file (CPack's library scan) make the package.
ensure_packages "${BUILD_PACKAGES[@]}" dpkg-dev file
echo "== [2/4] configure $dir/ (Release, without tests)"
if [ ! -f "$dir/build.ninja" ]; then
  CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_TESTS=OFF >/dev/null
else
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQD_TESTS=OFF >/dev/null
fi
echo "== [3/4] build qd-driver, qdctl and the package"
ninja -C "$dir" qd-driver qdctl udev_rules package_changelog man_pages
rm -f "$dir"/qd-driver_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/qd-driver_*.deb)
echo "== [4/4] install $deb"
# --reinstall: a rebuilt package of the version already installed replaces it too.
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall "./$deb"
echo "installed. As your desktop user (not root): systemctl --user enable --now qd-driver"
