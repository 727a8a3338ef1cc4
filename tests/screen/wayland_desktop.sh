#!/usr/bin/env bash
# Runs a command on a headless Wayland desktop: sway (pixman, no GPU, no input devices),
# PipeWire with WirePlumber, xdg-desktop-portal with its wlroots backend, and a full-screen
# window of one colour that redraws every frame, all on a private session bus and runtime
# directory. Must run as an unprivileged user (sway refuses root).
#   wayland_desktop.sh WORKDIR PRELOAD WINDOW COLOUR COMMAND...
# The window's standard input is the FIFO WORKDIR/window-in (a line RRGGBB changes its colour);
# its output goes to WORKDIR/window.out. Exits with the command's status.
set -euo pipefail
work=$1 preload=$2 window=$3 colour=$4
shift 4

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$work" "$preload" "$window" "$colour" "$@"
fi

export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR" "$work/config"
chmod 700 "$XDG_RUNTIME_DIR"
export WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman
export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state

pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 1' INT TERM  # through the EXIT trap: nothing of the desktop outlives a killed run

cat >"$work/sway.conf" <<EOF
output HEADLESS-1 resolution 1920x1080 position 0 0
default_border none
EOF
sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  socket=$(cd "$XDG_RUNTIME_DIR" && ls wayland-* 2>/dev/null | grep -v lock | head -n1 || true)
  [ -n "$socket" ] && break
  sleep 0.1
done
[ -n "$socket" ] || { echo "sway did not start:" >&2; cat "$work/sway.log" >&2; exit 1; }
export WAYLAND_DISPLAY=$socket
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
  XDG_RUNTIME_DIR XDG_CONFIG_HOME HOME

# Whether NAME has an owner on the session bus, waiting up to 10 s.
owned() {
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true" && return 0
    sleep 0.1
  done
  echo "$1 did not appear on the session bus" >&2
  return 1
}

pipewire >"$work/pipewire.log" 2>&1 &
pids+=($!)
# WirePlumber and the portal backend connect to PipeWire once, at their start.
for _ in $(seq 100); do
  [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
  sleep 0.1
done
wireplumber >"$work/wireplumber.log" 2>&1 &
pids+=($!)

mkdir -p "$work/config/xdg-desktop-portal-wlr"
cat >"$work/config/xdg-desktop-portal-wlr/config" <<EOF
[screencast]
chooser_type=none
output_name=HEADLESS-1
max_fps=30
EOF
LD_PRELOAD=$preload /usr/libexec/xdg-desktop-portal-wlr -r \
  -c "$work/config/xdg-desktop-portal-wlr/config" >"$work/xdpw.log" 2>&1 &
pids+=($!)
# Before the portal asks for it: otherwise D-Bus starts another backend, without the preload.
owned org.freedesktop.impl.portal.desktop.wlr
/usr/libexec/xdg-desktop-portal -r >"$work/xdp.log" 2>&1 &
pids+=($!)
owned org.freedesktop.portal.Desktop

rm -f "$work/window-in"
mkfifo "$work/window-in"
"$window" "$colour" <"$work/window-in" >"$work/window.out" 2>"$work/window.err" &
pids+=($!)
exec 3>"$work/window-in"  # kept open: the window lives as long as this script
for _ in $(seq 100); do
  grep -q "^shown" "$work/window.out" 2>/dev/null && break
  sleep 0.1
done
grep -q "^shown" "$work/window.out" || { echo "the window did not show" >&2; exit 1; }

set +e
"$@"
status=$?
exit $status
