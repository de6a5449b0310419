#!/usr/bin/env bash
# Installs what is missing, builds, installs the station into its own folder and starts it there.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
prefix="${KALVO_PREFIX:-$HOME/KalvoTransmissor}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build build --parallel
cmake --install build --prefix "$prefix"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
echo "Installed the station into $prefix (program: $prefix/transmissor)."
echo "Desktop entry: $apps/kalvo-transmissor.desktop (menu: \"Kalvo - Transmissor\")."
cd "$prefix"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: starting the station under Xvfb (xvfb-run)." >&2
  exec xvfb-run -a ./transmissor "$@"
fi
exec ./transmissor "$@"
