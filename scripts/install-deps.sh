#!/usr/bin/env bash
# Installs, from Debian packages, every library and tool the suite builds and links with.
# Only what is missing is installed; when everything is there it prints nothing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libmagick++-6.q16-dev imagemagick fonts-dejavu-core ghostscript
  libdb5.3++-dev
  libbz2-dev
  libexpat1-dev
  libsqlite3-dev
  libfann-dev
  libfftw3-dev
  libtclap-dev
  libgtest-dev googletest
  libbenchmark-dev
  python3-numpy python3-skimage python3-sklearn
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
