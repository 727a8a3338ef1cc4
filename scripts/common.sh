# Shared by run.sh and test.sh: installs missing Debian packages and builds. python3 runs the
# layer check every build does.

BUILD_PACKAGES=(clang ninja-build cmake pkg-config libboost1.81-dev libnghttp2-dev libprotobuf-dev
  protobuf-compiler libfmt-dev libtomlplusplus-dev libhidapi-dev libusb-1.0-0-dev libudev-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libpulse-dev libsdbus-c++-dev libsystemd-dev
  libgrpc++-dev protobuf-compiler-grpc libcli11-dev libxcb-damage0-dev libpipewire-0.3-dev python3)
# dpkg-dev (dpkg-shlibdeps), file (CPack's library scan), lintian, systemd (systemd-analyze) and
# piuparts with debootstrap (install, remove and purge in a clean root) check the package.
# PipeWire with WirePlumber (without a session manager no stream is linked) serves the portal
# capture tests; sway, the desktop portal with its wlroots backend and the Wayland client files
# make the headless Wayland desktop of the screen-mode system test.
TEST_PACKAGES=(libgtest-dev python3 python3-grpcio python3-protobuf chromium libclang-rt-14-dev
  umockdev libumockdev-dev xvfb x11-xserver-utils pulseaudio pulseaudio-utils
  nghttp2-client python3-dbusmock dbus-daemon
  dpkg-dev file lintian systemd piuparts debootstrap
  pipewire pipewire-bin wireplumber
  sway xdg-desktop-portal xdg-desktop-portal-wlr libwayland-dev wayland-protocols)
BENCH_PACKAGES=(nghttp2-client)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs those of the named Debian packages that are missing.
ensure_packages() {
  local missing=()
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

ensure_node() {
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    ensure_packages nodejs npm
  fi
}

# configure_and_build DIR [cmake options...]
# The options also apply to a directory configured before: run.sh and test.sh share build/ and
# differ in QD_TESTS.
configure_and_build() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    CXX=clang++ cmake -S . -B "$dir" -G Ninja "$@"
  elif [ $# -gt 0 ]; then
    cmake -S . -B "$dir" "$@" >/dev/null
  fi
  ninja -C "$dir"
}
