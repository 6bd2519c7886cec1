#!/usr/bin/env bash
# Builds the benchmark in Release mode and runs it in two parts (a third on request):
#   codec  psd-bench: the codec's load and save paths against their limits. Extra arguments go to it
#          (--size N, --height H, --runs R, --case NAME[,NAME...], --dir DIR, --checksum, --keep).
#   tool   psdcodec on generated documents (noise and a photo-like pattern), each job beside the same job
#          done by the peers when they are installed (stb_image from libstb-dev, ImageMagick's convert):
#          best wall time and peak resident memory (/usr/bin/time) of PSD_BENCH_RUNS runs, inputs read
#          once first so that the page cache is warm; ZIP composites beside a plain inflate of their stream.
#   large  (opt-in: scripts/bench.sh --large, or "large" in PSD_BENCH_PARTS) large documents saved and
#          loaded back by psdcodec: a 100,000 x 1,000 RGB document and a 40,000 x 40,000 flat one of noise (a
#          4.8 GB PAM and a file past 4 GiB: about 10 GB of disk in the work directory, deleted as it goes), each
#          saved from a generated PAM read a row at a time and converted back to PAM, with wall time and
#          peak resident memory beside those of an 8,000 x 8,000 load, and whether the rows came back.
# Environment: PSD_BENCH_PARTS (default "codec tool"), PSD_BENCH_SIZE (tool documents' width and height,
# default 8000), PSD_BENCH_RUNS (tool runs per job, default 2), PSD_BENCH_DIR (default a new directory
# under /tmp, removed at the end).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
parts="${PSD_BENCH_PARTS:-codec tool}"
if [ "${1:-}" = "--large" ]; then
  parts="large"
  shift
fi
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DPSD_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build-release" -j "$(nproc)" --target psd-bench psdcodec-cli >/dev/null
bench="$root/build-release/bench/psd-bench"
tool="$root/build-release/tools/psdcodec"

if [[ " $parts " == *" codec "* ]]; then
  "$bench" "$@"
fi
[[ " $parts " == *" tool "* || " $parts " == *" large "* ]] || exit 0

size="${PSD_BENCH_SIZE:-8000}"
runs="${PSD_BENCH_RUNS:-2}"
if [ -n "${PSD_BENCH_DIR:-}" ]; then
  work="$PSD_BENCH_DIR"
  mkdir -p "$work"
else
  work="$(mktemp -d /tmp/psd-bench-tool.XXXXXX)"
  trap 'rm -rf "$work"' EXIT
fi
magick=""
for c in /usr/bin/convert-im6.q16 /usr/bin/convert; do
  if [ -x "$c" ]; then magick="$c"; break; fi
done

# ---- Helpers compiled in the work directory: the input generator and the stb_image reader. ----
cat >"$work/gen.c" <<'EOF'
/* gen W H noise|pattern OUT.pam: an RGB PAM. noise: every byte random. pattern: what photographs and
   screenshots look like to a compressor: smooth gradients with a little sensor noise, flat panels and
   hard-edged stripes. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static uint32_t hash(uint32_t x, uint32_t y, uint32_t c) {
  uint32_t h = x * 0x9E3779B1u ^ (y + 1) * 0x85EBCA77u ^ (c + 1) * 0xC2B2AE3Du;
  h ^= h >> 15; h *= 0x2C1B3C6Du; h ^= h >> 13; return h;
}
int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const uint32_t w = (uint32_t)atoi(argv[1]), h = (uint32_t)atoi(argv[2]);
  const int noise = strcmp(argv[3], "noise") == 0;
  FILE* f = fopen(argv[4], "wb");
  if (!f) return 1;
  fprintf(f, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", w, h);
  uint8_t* row = malloc(3 * (size_t)w);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < 3; ++c) {
        uint8_t* s = row + 3 * (size_t)x + c;
        if (noise) {
          state ^= state << 13; state ^= state >> 7; state ^= state << 17;
          *s = (uint8_t)(state >> 24);
          continue;
        }
        const uint32_t bx = x / 640, by = y / 480, cell = (bx * 7 + by * 13) % 6;
        if (cell == 0) { /* flat panel */
          *s = (uint8_t)(40 + 50 * c + 20 * bx);
        } else if (cell == 1) { /* hard-edged stripes, like text or line art */
          *s = ((x / 3 + y / 11) % 5 < 2) ? 20 : 235;
        } else { /* gradient with noise of a few levels */
          int v = (int)((x * (60 + 40 * c)) / w + (y * (150 - 30 * c)) / h) + (int)(hash(x, y, c) % 7) - 3;
          *s = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
      }
    fwrite(row, 1, 3 * (size_t)w, f);
  }
  free(row);
  return fclose(f) == 0 ? 0 : 1;
}
EOF
cc -O2 -o "$work/gen" "$work/gen.c"
stb=""
if [ -f /usr/include/stb/stb_image.h ]; then
  cat >"$work/stbread.c" <<'EOF'
/* stbread IN.psd: the composite through stb_image, written as PAM to standard output. */
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PSD
#include <stb/stb_image.h>
#include <stdio.h>
int main(int argc, char** argv) {
  int w, h, n;
  if (argc != 2) return 2;
  unsigned char* p = stbi_load(argv[1], &w, &h, &n, 0);
  if (!p) return 1;
  printf("P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", w, h, n,
         n == 4 ? "RGB_ALPHA" : n == 3 ? "RGB" : "GRAYSCALE");
  fwrite(p, 1, (size_t)w * h * n, stdout);
  stbi_image_free(p);
  return 0;
}
EOF
  cc -O2 -o "$work/stbread" "$work/stbread.c" -lm && stb="$work/stbread"
fi

# inflate IN.psd: a plain zlib inflate of the document's image data stream (ZIP composites), read from the
# file and inflated a megabyte at a time, the output dropped: what one inflate of the stream costs.
cat >"$work/inflate.c" <<'EOF'
#include <stdint.h>
#include <stdio.h>
#include <zlib.h>
static uint32_t be(FILE* f, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | (uint32_t)fgetc(f);
  return v;
}
int main(int argc, char** argv) {
  static unsigned char in[1 << 20], out[1 << 20];
  FILE* f = argc == 2 ? fopen(argv[1], "rb") : NULL;
  if (!f) return 2;
  fseek(f, 26, SEEK_SET);
  for (int section = 0; section < 3; ++section) fseek(f, be(f, 4), SEEK_CUR);
  if (be(f, 2) < 2) return 3;
  z_stream z = {0};
  if (inflateInit(&z) != Z_OK) return 4;
  int status = Z_OK;
  while (status == Z_OK) {
    if (z.avail_in == 0) {
      z.avail_in = (uInt)fread(in, 1, sizeof in, f);
      z.next_in = in;
      if (z.avail_in == 0) break;
    }
    z.next_out = out;
    z.avail_out = sizeof out;
    status = inflate(&z, Z_NO_FLUSH);
  }
  inflateEnd(&z);
  return status == Z_STREAM_END ? 0 : 1;
}
EOF
cc -O2 -o "$work/inflate" "$work/inflate.c" -lz

# ---- Large documents (opt-in). ----
# large_case NAME W H KIND: saves a generated W x H PAM (noise or pattern), loads it back as PAM; prints one
# table row.
large_case() {
  local name="$1" w="$2" h="$3" kind="$4" in="$work/large.pam" psd="$work/large.psb"
  "$work/gen" "$w" "$h" "$kind" "$in"
  local want version same save load
  want="$(md5sum <"$in" | cut -c1-32)"
  /usr/bin/time -f "%e %M" -o "$work/time" "$tool" -q save "$in" "$psd"
  save="$(tail -n 1 "$work/time")"
  rm -f "$in"
  version="$(od -An -tu1 -j5 -N1 "$psd" | tr -d ' ')"
  /usr/bin/time -f "%e %M" -o "$work/time" "$tool" -q convert "$psd" - --format pam >/dev/null
  load="$(tail -n 1 "$work/time")"
  same="no"
  [ "$("$tool" -q convert "$psd" - --format pam | md5sum | cut -c1-32)" = "$want" ] && same="yes"
  printf '| %-24s | %7s | %9s | %15s | %15s | %s\n' "$name" "$version" \
    "$(awk -v b="$(stat -c %s "$psd")" 'BEGIN { printf "%.2f GB", b / 1e9 }')" \
    "$(awk -v t="${save% *}" -v k="${save#* }" 'BEGIN { printf "%.1f s %.0f MB", t, k / 1024 }')" \
    "$(awk -v t="${load% *}" -v k="${load#* }" 'BEGIN { printf "%.1f s %.0f MB", t, k / 1024 }')" "$same"
  rm -f "$psd"
}
if [[ " $parts " == *" large "* ]]; then
  echo
  echo "large documents in $work: save from a generated PAM, load back as PAM (one run each)"
  printf '| %-24s | %7s | %9s | %15s | %15s | %s\n' document version file save load "rows back"
  large_case "8,000 x 8,000 pattern" 8000 8000 pattern
  large_case "8,000 x 8,000 noise" 8000 8000 noise
  large_case "100,000 x 1,000 pattern" 100000 1000 pattern
  # Noise does not pack: the file passes 4 GiB, and its rows are found through 64-bit positions.
  large_case "40,000 x 40,000 noise" 40000 40000 noise
fi
[[ " $parts " == *" tool "* ]] || exit 0

# ---- Inputs. ----
echo
echo "tool: ${size} x ${size} documents in $work, best of $runs runs, page cache warm"
for kind in noise pattern; do
  "$work/gen" "$size" "$size" "$kind" "$work/$kind.pam"
  "$tool" -q save "$work/$kind.pam" "$work/$kind.psd"
  "$tool" -q convert "$work/$kind.psd" "$work/$kind.png"
done
# The same bench pattern as an RGB and as a CMYK document, and as ZIP-with-prediction RGB composites of 8
# and 16 bits (psd-bench writes them).
"$bench" --size "$size" --runs 1 --case rgb8-rle,cmyk8-rle,rgb8-zip,rgb16-zip --dir "$work" --keep >/dev/null

# run NAME COMMAND...: best "seconds MB" of $runs runs into the variable NAME; "-" when it failed.
run() {
  local name="$1" best="" line
  shift
  for ((i = 0; i < runs; ++i)); do
    if ! /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr"; then
      best="-"
      break
    fi
    line="$(tail -n 1 "$work/time")"
    if [ -z "$best" ] || awk -v a="${line% *}" -v b="${best% *}" 'BEGIN { exit !(a < b) }'; then
      best="${line% *} $(awk -v k="${line#* }" 'BEGIN { printf "%.0f", k / 1024 }')"
    fi
  done
  printf -v "$name" '%s' "$best"
}
# row JOB OURS PEER PEER_NAME TARGET: one line of the table, with the ratio of the times.
row() {
  local ratio="-"
  if [ "$2" != "-" ] && [ -n "$3" ] && [ "$3" != "-" ]; then
    ratio="$(awk -v a="${2% *}" -v b="${3% *}" 'BEGIN { printf "%.2f x", (b > 0 ? a / b : 0) }')"
  fi
  local ours="-" peer="${4:-not installed}"
  [ "$2" != "-" ] && ours="${2% *} s ${2#* } MB"
  [ -n "$3" ] && [ "$3" != "-" ] && peer="$4 ${3% *} s ${3#* } MB"
  [ "$3" = "-" ] && peer="$4 failed"
  printf '| %-34s | %-16s | %-34s | %-8s | %s\n' "$1" "$ours" "$peer" "$ratio" "$5"
}
warm() { cat "$@" >/dev/null; }

printf '| %-34s | %-16s | %-34s | %-8s | %s\n' job psdcodec peer ratio target
for kind in noise pattern; do
  in="$work/$kind"
  warm "$in.psd" "$in.pam" "$in.png"
  run ours "$tool" -q convert "$in.psd" - --format pam
  peer=""
  [ -n "$stb" ] && run peer "$stb" "$in.psd"
  row "$kind: convert to PAM" "$ours" "$peer" stb_image "<= 0.25 x, < 64 MB"
  run ours "$tool" -q convert "$in.psd" "$work/out.png"
  peer=""
  [ -n "$magick" ] && run peer "$magick" "$in.psd[0]" "$work/im.png"
  row "$kind: convert to PNG" "$ours" "$peer" ImageMagick "<= 0.2 x, < 64 MB"
  run ours "$tool" -q save "$in.pam" "$work/out.psd"
  peer=""
  [ -n "$magick" ] && run peer "$magick" "$in.pam" "$work/im.psd"
  row "$kind: save from PAM" "$ours" "$peer" ImageMagick "<= 0.2 x, < 64 MB"
  run ours "$tool" -q save "$in.png" "$work/out.psd"
  peer=""
  [ -n "$magick" ] && run peer "$magick" "$in.png" "$work/im.psd"
  row "$kind: save from PNG" "$ours" "$peer" ImageMagick "<= 0.3 x, one image copy"
done
rm -f "$work/out.png" "$work/out.psd" "$work/im.png" "$work/im.psd"

warm "$work/rgb8-rle.psd" "$work/cmyk8-rle.psd"
run rgb "$tool" -q convert "$work/rgb8-rle.psd" - --format pam
run cmyk "$tool" -q convert "$work/cmyk8-rle.psd" - --format pam
row "CMYK convert to PAM vs RGB" "$cmyk" "$rgb" "psdcodec RGB" "<= 2 x, < 64 MB"
PSD_EXACT_COLOR=1 run exact "$tool" -q convert "$work/cmyk8-rle.psd" - --format pam
row "CMYK exact (PSD_EXACT_COLOR=1)" "$exact" "$rgb" "psdcodec RGB" "(the exact pipeline)"
if [ "$cmyk" != "-" ]; then
  awk -v s="$size" -v t="${cmyk% *}" 'BEGIN { printf "| %-34s | %-16s | %-34s | %-8s | %s\n", "CMYK ink bytes per second", \
    sprintf("%.2f GB/s", t > 0 ? s * s * 4 / t / 1e9 : 0), "", "", ">= 1 GB/s" }'
fi

# Batch: eight documents at once against the same eight conversions one after another.
mkdir -p "$work/batch" "$work/out"
for i in 1 2 3 4 5 6 7 8; do ln -sf "$work/pattern.psd" "$work/batch/doc$i.psd"; done
warm "$work/pattern.psd"
run ours "$tool" -q convert "$work"/batch/doc?.psd --output-dir "$work/out"
run peer bash -c 'for f in "${@:2}"; do "$1" -q convert "$f" "${f%.psd}.png" || exit 1; done' _ "$tool" \
  "$work"/batch/doc?.psd
row "batch of 8 (pattern, PNG)" "$ours" "$peer" "one after another" "<= 0.35 x"
run peer bash -c 'for f in "${@:2}"; do "$1" -q convert "$f" "${f%.psd}.png" -j 1 || exit 1; done' _ "$tool" \
  "$work"/batch/doc?.psd
row "batch of 8 (pattern, PNG)" "$ours" "$peer" "one after another, -j 1" "<= 0.35 x"
rm -rf "$work/out" "$work/batch"

# ZIP with prediction: one zlib stream over the channels. With -j 4 the first pass finds where each channel
# starts and the channels are then inflated side by side; the peer is one plain inflate of the same stream.
for zip in rgb8-zip rgb16-zip; do
  warm "$work/$zip.psd"
  run plain "$work/inflate" "$work/$zip.psd"
  run ours "$tool" -q convert "$work/$zip.psd" - --format pam -j 4
  row "$zip: convert -j 4 to PAM" "$ours" "$plain" "plain inflate" "<= 1.5 x, < 64 MB"
  run ours "$tool" -q convert "$work/$zip.psd" - --format pam -j 1
  row "$zip: convert -j 1 to PAM" "$ours" "$plain" "plain inflate" "(one thread)"
done
