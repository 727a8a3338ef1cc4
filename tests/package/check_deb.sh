#!/bin/sh
# Builds the .deb with CPack from the build directory and inspects it: lintian reports no errors,
# the files sit where udev and systemd look for them, the unit starts a binary the package holds,
# the dependencies came from dpkg-shlibdeps, and the postinst reloads the udev rules.
#   check_deb.sh BUILD_DIR
set -eu
build=$1

for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is missing (Debian packages cmake, dpkg-dev, lintian)"
    exit 77
  fi
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" --config CPackConfig.cmake >"$out/cpack.log" 2>&1) || {
  cat "$out/cpack.log"
  exit 1
}
set -- "$out"/qd-driver_*.deb
if [ "$#" -ne 1 ] || [ ! -f "$1" ]; then
  echo "cpack made no single qd-driver .deb:"
  ls -l "$out"
  exit 1
fi
deb=$1
echo "built $(basename "$deb")"

fail=0
problem() {
  echo "FAIL: $*"
  fail=1
}

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#' >"$out/files"
for path in /usr/bin/qd-driver /usr/bin/qdctl /usr/lib/systemd/user/qd-driver.service \
  /usr/lib/udev/rules.d/70-qd-driver.rules /usr/share/doc/qd-driver/copyright; do
  grep -qx "$path" "$out/files" || problem "the package lacks $path"
done
grep -qx /usr/bin/qd-driver-sim "$out/files" && problem "the package holds the simulator"

mkdir "$out/tree" "$out/control"
dpkg-deb -x "$deb" "$out/tree"
dpkg-deb -e "$deb" "$out/control"
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$out/tree/usr/lib/systemd/user/qd-driver.service")
[ -x "$out/tree$exec_start" ] || problem "the unit starts $exec_start, which the package does not hold"
cmp -s "$out/tree/usr/lib/udev/rules.d/70-qd-driver.rules" "$build/70-qd-driver.rules" ||
  problem "the packaged udev rules differ from the generated ones"
grep -q 'udevadm control --reload-rules' "$out/control/postinst" ||
  problem "the postinst does not reload the udev rules"

# dpkg-shlibdeps names the library packages; the ones the device code links must be there.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libhidapi-hidraw0 libusb-1.0-0 libudev1 libnghttp2-14 libpipewire-0.3-0; do
  echo "$depends" | grep -q "\b$lib\b" || problem "Depends lacks $lib"
done

recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Recommends: $recommends"
for service in xdg-desktop-portal pipewire; do
  echo "$recommends" | grep -q "\b$service\b" || problem "Recommends lacks $service"
done

echo "lintian:"
if ! lintian --fail-on error --tag-display-limit 0 "$deb"; then
  problem "lintian reports errors"
fi
exit $fail
