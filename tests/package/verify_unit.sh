#!/bin/sh
# systemd-analyze accepts the user unit the build generated, without a warning.
#   verify_unit.sh UNIT BINARY  (the unit and binary of a staged install)
set -eu
unit=$1
binary=$2

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is missing (Debian package systemd)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The unit names the installed binary, and verify wants an executable there: the copy under test
# names the one just built. The package test checks that the installed path is in the package.
sed "s#^ExecStart=[^ ]*#ExecStart=$binary#" "$unit" >"$work/qd-driver.service"
mkdir -m 700 "$work/runtime"
if ! output=$(XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify "$work/qd-driver.service" 2>&1); then
  echo "$output"
  exit 1
fi
# Unknown keys and sections are only warnings to systemd-analyze; here they fail.
if [ -n "$output" ]; then
  echo "systemd-analyze warned about the unit:"
  echo "$output"
  exit 1
fi
echo "systemd-analyze --user verify accepts qd-driver.service"
