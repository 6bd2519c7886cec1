#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, then builds an outside project against the installed
# package twice (CMake package and pkg-config) and runs it.
set -euo pipefail
build="$1"; source="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/psdcodec"
cmake -S "$source/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$work/cmake.psd"
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" c++ -std=c++17 "$source/tests/install/consumer/consumer.cpp" \
  -o "$work/consumer-pc" $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs psdcodec)
"$work/consumer-pc" "$work/pkgconfig.psd"
echo "install package: 1 passed, 0 failed"
