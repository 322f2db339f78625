#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Safe to run again.
set -euo pipefail

packages=(
  build-essential g++ binutils cmake ninja-build pkg-config git
  clang-format clang-tidy
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcurl4-openssl-dev libssl-dev openssl zlib1g-dev libsimdjson-dev
  nlohmann-json3-dev libicu-dev libcld2-dev libasio-dev libnghttp2-dev
  libsecret-1-dev libglib2.0-dev gnome-keyring dbus dbus-x11
  chromium
  qt6-base-dev qt6-svg-dev qt6-gtk-platformtheme libgl-dev fonts-noto-core fonts-noto-cjk
  xvfb xauth openbox xdotool xclip xfce4-clipman x11-utils imagemagick trayer at-spi2-core dbus-daemon dbus-bin
  mousepad featherpad xterm tk openjdk-17-jdk autocutsel emacs-gtk vim-gtk3 thunar
  libreoffice-calc libreoffice-gtk3
  libatspi2.0-dev libdbus-1-dev libx11-dev libxtst-dev libxfixes-dev libxi-dev libxres-dev libxrandr-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
