#!/usr/bin/env bash
# Installs the Debian packages the build, the tools and the tests need, when any is missing, and the
# benchmark's optional peers (scripts/bench.sh prints their figures beside ours; a failed install of one of
# them only leaves it out).
set -euo pipefail
packages=(cmake g++ make pkg-config libgtest-dev liblcms2-dev libpng-dev zlib1g-dev nlohmann-json3-dev
          libbenchmark-dev clang libclang-rt-14-dev python3 python3-psd-tools python3-numpy python3-pil
          imagemagick libgs-common)
peers=(libstb-dev)
missing=()
missing_peers=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
for p in "${peers[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing_peers+=("$p")
done
if [ ${#missing[@]} -eq 0 ] && [ ${#missing_peers[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# Only the peers missing: a failed update leaves them out, as a failed install would.
$SUDO apt-get update -qq || [ ${#missing[@]} -eq 0 ]
if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ${#missing_peers[@]} -ne 0 ]; then
  echo "Installing benchmark peers: ${missing_peers[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing_peers[@]}" ||
    echo "note: benchmark peers not installed: ${missing_peers[*]}"
fi
