#!/bin/sh
# Installs, removes and purges the package in a clean Debian root with piuparts: the maintainer
# scripts run without the rest of a desktop, the package leaves nothing behind, and its
# dependencies resolve from the archive alone.
#   piuparts.sh BUILD_DIR
# Needs root, piuparts, debootstrap and the Debian mirror (about a minute); skips without them.
set -eu
build=$1

for tool in cpack piuparts debootstrap; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is missing (Debian packages piuparts, debootstrap)"
    exit 77
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: piuparts needs root"
  exit 77
fi

. /etc/os-release
codename=${VERSION_CODENAME:-bookworm}
mirror=${PIUPARTS_MIRROR:-http://deb.debian.org/debian}
if ! python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=15)' \
  "$mirror/dists/$codename/Release" >/dev/null 2>&1; then
  echo "SKIP: the Debian mirror $mirror does not answer (PIUPARTS_MIRROR names another)"
  exit 77
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" --config CPackConfig.cmake >"$out/cpack.log" 2>&1) || {
  cat "$out/cpack.log"
  exit 1
}
# The log of a passing run is long; its end says PASS or what failed.
if piuparts --distribution="$codename" --mirror="$mirror main" \
  --warn-on-others "$out"/qd-driver_*.deb >"$out/piuparts.log" 2>&1; then
  tail -n 3 "$out/piuparts.log"
else
  tail -n 60 "$out/piuparts.log"
  exit 1
fi
