#!/bin/sh
# Installs the Debian packages quelmor needs to build, test and benchmark.
# Safe to run again: it installs only what is missing.
set -eu

PACKAGES="cmake g++ make pkg-config libgtest-dev libfaad-dev libavcodec-dev libebur128-dev nlohmann-json3-dev libtag1-dev groff-base
libflac-dev libopusfile-dev libvorbis-dev opus-tools vorbis-tools
lame ffmpeg flac sox espeak-ng strace python3 python3-mutagen loudgain libgtk-3-dev xvfb xauth x11-utils clang
libclang-rt-14-dev gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
python3-pyatspi at-spi2-core dbus imagemagick desktop-file-utils appstream"
if [ "${QUELMOR_BENCH_DEPS:-0}" = 1 ]; then
    PACKAGES="$PACKAGES hyperfine time valgrind bc libavformat-dev"
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
        echo "install-deps: these packages are missing and we are not root:$missing" >&2
        exit 1
    fi
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends $missing
