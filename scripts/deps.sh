#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12 (run as root).
# fonts-liberation2: the station's faces (Liberation Serif/Sans; DejaVu is the fallback).
# qt6-translations-l10n: Qt's own dialogs in Portuguese. qt6-base-private-dev: tests that post
# window-system events. man-db, groff-base: the manual pages are checked by rendering them.
# libssl-dev: TLS and keys of secure deliveries; openssl, python3: the tests that look at what TLS offers.
# libzstd-dev: a secure delivery's archive packed on a slow link.
# iproute2: ss for the benchmarks, and ip and tc for the delivery benchmark's shaped link (--shaped).
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config qt6-base-dev qt6-base-private-dev libgl-dev zlib1g-dev libdeflate-dev libgtest-dev
      libgmock-dev xvfb xauth fonts-dejavu-core fonts-liberation2 qt6-translations-l10n clang pigz
      netcat-openbsd time attr zstd strace bc iproute2 man-db groff-base libssl-dev openssl python3 libzstd-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "Missing packages: ${missing[*]}; run this as root (or install them) first." >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
