#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test the tool.
# Run as root (or through sudo). Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config clang-format
  # Qt 6: widgets, network, the browser module
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev libgl-dev
  # the PDF engine
  libqpdf-dev libjpeg62-turbo-dev libtiff-dev zlib1g-dev libharfbuzz-dev
  # tests: GoogleTest, PDF tools to make and check fixtures, a display, certificates
  libgtest-dev qpdf poppler-utils mupdf-tools xvfb xauth openssl ca-certificates
  python3 fonts-dejavu-core fonts-urw-base35 libx11-dev
  # a window manager that frames windows, for the tests of window sizes on a desktop
  openbox
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
