#!/bin/sh
# Builds the .deb with CPack from the build directory and inspects it: lintian reports no errors
# nor warnings, the files sit where udev, systemd, man and the shells look for them, the unit
# starts a binary the package holds, the dependencies came from dpkg-shlibdeps, bluez is
# recommended, and the postinst and postrm reload the udev rules.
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
  /usr/lib/udev/rules.d/70-qd-driver.rules /usr/share/doc/qd-driver/copyright \
  /usr/share/qd-driver/driver.proto /usr/share/man/man1/qd-driver.1.gz \
  /usr/share/man/man1/qdctl.1.gz /usr/share/bash-completion/completions/qdctl \
  /usr/share/zsh/vendor-completions/_qdctl /usr/share/fish/vendor_completions.d/qdctl.fish; do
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
for script in postinst postrm; do
  grep -q 'udevadm control --reload-rules' "$out/control/$script" ||
    problem "the $script does not reload the udev rules"
done
dpkg-deb -f "$deb" Recommends | grep -q '\bbluez\b' || problem "the package does not recommend bluez"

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
if ! lintian --fail-on error,warning --tag-display-limit 0 "$deb"; then
  problem "lintian reports errors or warnings"
fi
exit $fail
