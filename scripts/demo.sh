#!/usr/bin/env bash
# Builds the psdcodec tool, writes the sample document with it (or takes the PSD given as argument),
# shows what the codec reports about it, converts it to PNG and splits it into its layers.
# Usage: scripts/demo.sh [FILE.psd]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target psdcodec-cli
tool="$build/tools/psdcodec"
out="$build/demo"
mkdir -p "$out"

if [ $# -ge 1 ]; then
  psd="$1"
else
  psd="$out/sample.psd"
  "$tool" sample "$psd"
  echo "== psdcodec sample: wrote $psd"
fi

echo "== psdcodec info $psd"
"$tool" info "$psd"

png="$out/$(basename "${psd%.*}").png"
"$tool" convert "$psd" "$png"

layers="$out/$(basename "${psd%.*}")-layers"
count="$("$tool" info "$psd" --json | sed -n 's/.*"layerCount": \([0-9]*\).*/\1/p')"
if [ "${count:-0}" -gt 0 ]; then
  "$tool" layers "$psd" "$layers"
  echo "== psdcodec layers: $count layer(s) and layers.json in $layers"
fi
echo "== psdcodec convert: the composite image is in $png"
