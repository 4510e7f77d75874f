#!/usr/bin/env bash
# Installs every Debian package that building and testing the console needs.
# Idempotent: when everything is present it only runs one dpkg query.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache lld
  # test and benchmark frameworks; unshare and ip make the tests' private network namespace
  libgtest-dev libgmock-dev libbenchmark-dev util-linux iproute2
  # runtime libraries
  libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-chrono-dev
  libboost-system-dev
  libjsoncpp-dev libssl-dev openssl libcurl4-openssl-dev zlib1g-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libturbojpeg0-dev libpng-dev libopenh264-dev libvpx-dev libyuv-dev libqoi-dev
  libminiupnpc-dev libnatpmp-dev
  qtbase5-dev qttools5-dev qttools5-dev-tools libqt5x11extras5-dev
  libx11-dev libxfixes-dev libxinerama-dev libxtst-dev libxext-dev libwayland-dev
  libglib2.0-dev libpipewire-0.3-dev libpipewire-0.3-0 libspa-0.2-dev
  # real counterparts started by the tests on loopback
  dante-server tinyproxy microsocks
  python3 python3-socketio python3-aiohttp
  golang-go golang-github-lucas-clemente-quic-go-dev ngtcp2-server ngtcp2-client
  ffmpeg vpx-tools
  fonts-dejavu-core
  xvfb xclip x11-xserver-utils xdotool weston wayland-utils libgl1-mesa-dri
  dbus-daemon python3-gi gir1.2-glib-2.0
  # a desktop for the window tests and the demo: window manager, X tools, screenshots, session bus
  openbox x11-utils imagemagick dbus
  # PipeWire's client configuration and modules, so a capture context can be made
  pipewire pipewire-bin libpipewire-0.3-modules
  # a headless GNOME desktop for the portal tests: compositor, session manager, the portal and
  # its GNOME back end, an animated client and one that prints the input it receives
  mutter wireplumber xdg-desktop-portal xdg-desktop-portal-gnome wev coreutils
  # network namespaces with a real UPnP IGD / NAT-PMP gateway (miniupnpd does not start itself)
  iproute2 nftables miniupnpd-nftables miniupnpc
  # libFuzzer programs (scripts/fuzz.sh)
  clang libclang-rt-14-dev
  # the console program's tests: a stand-in first or second console, the URL scheme's desktop tools
  socat xdg-utils desktop-file-utils
  # STUN server for the hole puncher and the NAT lab (its packaged service stays off)
  coturn
  # the viewer benchmark's reference: a VNC server scraping an X display and its viewer
  tigervnc-scraping-server tigervnc-viewer
  # stacks of a test's child process that does not end, printed with the failure
  gdb
)

# One query for the whole list; a package dpkg does not know is simply not in its answer.
declare -A installed=()
while read -r name; do
  installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
         awk '$(NF-1) == "ok" && $NF == "installed" { print $1 }')
missing=()
for p in "${packages[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

export DEBIAN_FRONTEND=noninteractive
# Wait for the package lock rather than fail when another install is running.
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
