#!/usr/bin/env bash
# Installs the packages that building and testing need, when any is missing.
# Quick when everything is present: it only asks dpkg.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev googletest
      libbenchmark-dev zlib1g-dev libxml2-dev libssl-dev openssl iproute2 nftables
      procps libcrypt-dev clang libclang-rt-14-dev ccache python3 clang-format
      mold curl libxml2-utils chromium chromium-driver python3-selenium nginx apache2-utils tcpdump
      tshark libpgm-dev libcjson-dev redis-server nats-server openjdk-17-jdk-headless junit5)
# One dpkg-query for all of them: one per package took 12 s on a loaded
# machine, and CI runs this before each build.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null |
  awk '/ install ok installed$/ { print $1 }' || true)
missing=()
for p in "${pkgs[@]}"; do
  grep -qx -- "$p" <<<"$installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  # tshark reads the PGM tests' captures as root: no setuid dumpcap wanted.
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    $sudo_cmd debconf-set-selections
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
