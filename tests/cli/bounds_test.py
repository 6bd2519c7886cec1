#!/usr/bin/env python3
"""Memory and work of every psdcodec command on damaged files.

Builds the damaged files of the issue this guards (a real RGBA document whose height says 2^31 - 1, a tiny
bitmap-mode PackBits document whose width says 2^31 - 1, a 30000 x 30000 PackBits document whose row counts
are all 0) and mutates the header and section fields of a few real documents one by one. Every command that
reads a PSD (info, info --layer, info --channel, convert, convert --layer, convert --channel, layers) runs on
each; each must end with exit status 0 or 1, without a sanitizer report, with a peak resident memory of at
most 64 MB + 70 bytes per byte of the file (the bound psdcodec keeps: PackBits makes at most 64 bytes of a
byte, ZIP data 1032, so ZIP files get 1100 a byte). Under --asan the tool runs with
allocator_may_return_null=0 and the bound as max_allocation_size_mb, so any attempt to allocate more than
the bound at once fails the run; the resident figure is then AddressSanitizer's and is not compared.

    bounds_test.py --tool build/tools/psdcodec --work DIR [--corpus DIR] [--asan]

Prints the figures of the three damaged files (time and peak resident memory of each command).
"""

import argparse
import concurrent.futures
import os
import shutil
import struct
import subprocess
import sys
import time

MB = 1 << 20
BASE_BYTES = 64 * MB

# Real documents of several modes, depths and compressions (small, so that the check stays fast).
MUTATED = [
    "colormodes/4x4_1bit_bitmap.psd",
    "colormodes/4x4_8bit_grayscale.psd",
    "colormodes/4x4_16bit_grayscale.psd",
    "colormodes/4x4_8bit_index_color.psd",
    "colormodes/4x4_8bit_rgba.psd",
    "colormodes/4x4_16bit_rgb.psd",
    "colormodes/4x4_8bit_lab.psd",
    "colormodes/4x4_8bit_duotone.psd",
    "32bit5x5.psd",
    "1layer.psd",
    "transparentbg-gimp.psd",
]


def commands(path, work):
    out = os.path.join(work, "out")
    return [
        ["info", path],
        ["info", path, "--layer", "0"],
        ["info", path, "--channel", "0"],
        ["convert", path, out + ".png"],
        ["convert", path, out + ".pam", "--layer", "0"],
        ["convert", path, out + ".png", "--channel", "0"],
        ["layers", path, out + "-layers"],
    ]


def bound(data):
    compression = compression_of(data)
    per_byte = 1100 if compression in (2, 3) else 70
    return BASE_BYTES + per_byte * len(data)


def compression_of(data):
    try:
        at = 26
        at += 4 + struct.unpack_from(">I", data, at)[0]
        at += 4 + struct.unpack_from(">I", data, at)[0]
        at += 4 + struct.unpack_from(">I", data, at)[0]
        return struct.unpack_from(">H", data, at)[0]
    except struct.error:
        return 0


def run(tool, args, work, limit, asan):
    """Runs one command; returns (exit status, peak resident bytes, seconds, stderr text)."""
    env = dict(os.environ)
    env.pop("PSDCODEC_MEMORY_LIMIT_MB", None)
    if asan:
        env["ASAN_OPTIONS"] = "allocator_may_return_null=0:max_allocation_size_mb=%d:detect_leaks=1" % (
            (limit + MB - 1) // MB)
        env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1"
    os.makedirs(work, exist_ok=True)
    err_path = os.path.join(work, "stderr.txt")
    start = time.monotonic()
    with open(err_path, "wb") as err:
        child = subprocess.Popen([tool, "-q"] + args, stdout=subprocess.DEVNULL, stderr=err, env=env, cwd=work)
        _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    with open(err_path, "rb") as err:
        text = err.read().decode("utf-8", "replace")
    code = os.waitstatus_to_exitcode(status)
    return code, usage.ru_maxrss * 1024, seconds, text


def check(tool, name, data, work, asan):
    """Every command on one file; returns a list of failure messages."""
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "input.psd")
    with open(path, "wb") as f:
        f.write(data)
    limit = bound(data)
    failures = []
    figures = []
    for args in commands(path, work):
        code, rss, seconds, err = run(tool, args, work, limit, asan)
        what = "%s: psdcodec %s" % (name, " ".join(a if a != path else "FILE" for a in args))
        figures.append((what, code, rss, seconds))
        if code not in (0, 1):
            failures.append("%s: exit status %d\n%s" % (what, code, err[-2000:]))
        elif "Sanitizer" in err or "runtime error" in err:
            failures.append("%s: sanitizer report\n%s" % (what, err[-2000:]))
        elif not asan and rss > limit:
            failures.append("%s: peak resident %.1f MB above the bound %.1f MB" % (what, rss / MB, limit / MB))
    shutil.rmtree(work, ignore_errors=True)
    return failures, figures


# ---------------------------------------------------------------------------------------------------
# The files
# ---------------------------------------------------------------------------------------------------

def header(channels, rows, columns, depth, mode):
    return b"8BPS" + struct.pack(">H6xhIIhH", 1, channels, rows, columns, depth, mode)


def tiny_bitmap_packbits():
    """A 3 x 5 bitmap-mode document with a PackBits composite, as a small writer makes it."""
    rows, columns = 3, 5
    body = header(1, rows, columns, 1, 0) + struct.pack(">III", 0, 0, 0) + struct.pack(">H", 1)
    body += struct.pack(">" + "H" * rows, *([2] * rows))
    body += bytes([0x00, 0xA8]) * rows
    return body


def zero_counts_30000():
    """30000 x 30000 RGB PackBits, the row count table all zeros and no rows."""
    rows = columns = 30000
    return (header(3, rows, columns, 8, 3) + struct.pack(">III", 0, 0, 0) + struct.pack(">H", 1) +
            bytes(2 * rows * 3))


def with_field(data, offset, width, value):
    data = bytearray(data)
    data[offset:offset + width] = value.to_bytes(width, "big")
    return bytes(data)


def size_fields(data):
    """(name, offset, width) of the header and section fields that declare sizes."""
    fields = [("channels", 12, 2), ("rows", 14, 4), ("columns", 18, 4), ("depth", 22, 2),
              ("colour mode data length", 26, 4)]
    resources = 30 + struct.unpack_from(">I", data, 26)[0]
    fields.append(("resources length", resources, 4))
    section = resources + 4 + struct.unpack_from(">I", data, resources)[0]
    fields.append(("layer section length", section, 4))
    if struct.unpack_from(">I", data, section)[0] >= 10:
        fields.append(("layer count", section + 8, 2))
        fields.append(("first layer bottom", section + 10 + 8, 4))
        fields.append(("first layer right", section + 10 + 12, 4))
    return fields


def extremes(width):
    return [0, 0x7FFF, 0xFFFF] if width == 2 else [0, 30000, 0x7FFFFFFF, 0xFFFFFFFF]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--corpus", default="")
    parser.add_argument("--asan", action="store_true")
    options = parser.parse_args()
    tool = os.path.abspath(options.tool)
    work = os.path.abspath(options.work)
    shutil.rmtree(work, ignore_errors=True)
    corpus = os.environ.get("PSD_CORPUS_DIR") or options.corpus
    base = os.path.join(corpus, "psd-tools") if corpus else ""
    have_corpus = bool(base) and os.path.isdir(base)

    cases = [("bitmap PackBits 3 x 5, width 2^31 - 1", with_field(tiny_bitmap_packbits(), 18, 4, 0x7FFFFFFF)),
             ("30000 x 30000 PackBits, row counts 0", zero_counts_30000())]
    if have_corpus:
        with open(os.path.join(base, "colormodes/4x4_8bit_rgba.psd"), "rb") as f:
            rgba = f.read()
        cases.insert(0, ("RGBA with two layers, height 2^31 - 1", with_field(rgba, 14, 4, 0x7FFFFFFF)))
    examples = len(cases)
    mutations = 0
    if have_corpus:
        for name in MUTATED:
            with open(os.path.join(base, name), "rb") as f:
                data = f.read()
            for field, offset, width in size_fields(data):
                for value in extremes(width):
                    if int.from_bytes(data[offset:offset + width], "big") != value:
                        cases.append(("%s, %s = %d" % (name, field, value), with_field(data, offset, width, value)))
                        mutations += 1
    else:
        print("note: real-file corpus not found: the damaged real documents are not checked")

    failures = []
    figures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(6, os.cpu_count() or 1))) as pool:
        jobs = [pool.submit(check, tool, name, data, os.path.join(work, str(i)), options.asan)
                for i, (name, data) in enumerate(cases)]
        for i, job in enumerate(jobs):
            found, measured = job.result()
            failures += found
            if i < examples:
                figures += measured
    for what, code, rss, seconds in figures:
        print("%-90s exit %d  %7.3f s  %7.1f MB" % (what, code, seconds, rss / MB))
    runs = len(cases) * len(commands("", ""))
    print("%d damaged files (%d mutated real documents), %d runs, %d failures" %
          (len(cases), mutations, runs, len(failures)))
    for failure in failures:
        print("FAIL " + failure)
    shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
