#!/usr/bin/env bash
# Installs, from Debian packages, what the benchmark comparison scripts in bench/ use
# beyond the build's own dependencies (scripts/install-deps.sh): pomegranate for
# bench/hmm_pomegranate_compare.py, and the Orfeo ToolBox command-line
# applications (otb-bin) for bench/label_timing.sh. Neither scripts/test.sh nor scripts/demo.sh runs
# it, so CI never pulls these. Only what is missing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

packages=(
  python3-pomegranate
  otb-bin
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
