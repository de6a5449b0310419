#!/usr/bin/env bash
# Installs what is missing, builds, installs the station into its own folder, puts kvt and the manual pages
# where the user's shell and `man` find them, and starts the station there.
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

# kvt on the PATH: a link in ~/.local/bin, the XDG place for a user's programs, which Debian's default
# ~/.profile adds to PATH when the folder exists at login.
bin="$HOME/.local/bin"
mkdir -p "$bin"
if [ -x "$prefix/kvt" ]; then
  ln -sfn "$prefix/kvt" "$bin/kvt"
  echo "kvt: $bin/kvt -> $prefix/kvt."
  case ":$PATH:" in
    *":$bin:"*) ;;
    *) echo "  $bin is not on this shell's PATH yet: log in again, or run: export PATH=\"$bin:\$PATH\"" ;;
  esac
fi
# The manual pages where `man` looks for a user's own (~/.local/share/man, found through ~/.local/bin on PATH).
man1="${XDG_DATA_HOME:-$HOME/.local/share}/man/man1"
mkdir -p "$man1"
for page in "$prefix"/share/man/man1/*.1; do
  [ -e "$page" ] || continue
  ln -sfn "$page" "$man1/$(basename "$page")"
done
echo "Manual pages: $man1 (man transmissor, man kvt)."
# kvt's bash completion where bash-completion looks for a user's own; a new bash loads it at the first Tab.
completions="${BASH_COMPLETION_USER_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/bash-completion}/completions"
if [ -e "$prefix/share/bash-completion/completions/kvt" ]; then
  mkdir -p "$completions"
  ln -sfn "$prefix/share/bash-completion/completions/kvt" "$completions/kvt"
  echo "Bash completion: $completions/kvt (new shells complete kvt's commands and options)."
fi

cd "$prefix"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: starting the station under Xvfb (xvfb-run)." >&2
  exec xvfb-run -a ./transmissor "$@"
fi
exec ./transmissor "$@"
