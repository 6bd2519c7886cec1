#!/usr/bin/env python3
"""End-to-end tests of the psdcodec command-line tool.

Runs the built program on files the tests make themselves (PNGs written here, the tool's own sample
document, a hand-built PSD with a layer mask) and on a few real files of the shared corpus, and checks
pixels, layer facts and exit codes. Standard library only; ImageMagick serves as an independent reader
where it is installed.

    cli_test.py --tool build/tools/psdcodec --work DIR GROUP...
"""

import argparse
import json
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import traceback
import zlib

TOOL = None
WORK = None
HERE = os.path.dirname(os.path.abspath(__file__))
# The real-file corpus: PSD_CORPUS_DIR in the environment, else --corpus (the build's setting), else
# ../shared/corpus beside the checkout.
CORPUS_ROOT = os.path.normpath(os.path.join(HERE, "..", "..", "..", "shared", "corpus"))
CORPUS = os.path.join(CORPUS_ROOT, "psd-tools")


class CorpusMissing(Exception):
    """A case that needs the real-file corpus, which is not there."""

# ---------------------------------------------------------------------------------------------------
# Running the tool
# ---------------------------------------------------------------------------------------------------


class Result:
    def __init__(self, code, out, err):
        self.code = code
        self.out = out
        self.err = err.decode("utf-8", "replace")


def run(*args, expect=0, cwd=None):
    env = dict(os.environ, PSDCODEC_LEAK_CHECK="1")
    p = subprocess.run([TOOL] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, cwd=cwd, env=env, timeout=240)
    r = Result(p.returncode, p.stdout, p.stderr)
    if expect is not None and r.code != expect:
        raise AssertionError("psdcodec %s: exit %d, expected %d\nstderr: %s" %
                             (" ".join(str(a) for a in args), r.code, expect, r.err))
    return r


def info_json(path, *extra):
    return json.loads(run("info", path, "--json", *extra).out)


# ---------------------------------------------------------------------------------------------------
# PNG and PAM
# ---------------------------------------------------------------------------------------------------

CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


class Png:
    """Decoded PNG: rows of samples (ints), palette [(r,g,b)], trns, phys (x, y, unit)."""

    def __init__(self, data):
        assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
        pos, idat = 8, b""
        self.palette, self.trns, self.phys = None, None, None
        while pos < len(data):
            length, kind = struct.unpack(">I4s", data[pos:pos + 8])
            body = data[pos + 8:pos + 8 + length]
            crc, = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
            assert zlib.crc32(kind + body) & 0xFFFFFFFF == crc, "bad CRC in %s" % kind
            pos += 12 + length
            if kind == b"IHDR":
                (self.width, self.height, self.depth, self.type, _, _, interlace) = struct.unpack(">IIBBBBB", body)
                assert interlace == 0
            elif kind == b"PLTE":
                self.palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
            elif kind == b"tRNS":
                self.trns = body
            elif kind == b"pHYs":
                self.phys = struct.unpack(">IIB", body)
            elif kind == b"IDAT":
                idat += body
            elif kind == b"IEND":
                break
        raw = zlib.decompress(idat)
        channels = CHANNELS[self.type]
        bits = channels * self.depth
        stride = (self.width * bits + 7) // 8
        step = max(1, bits // 8)
        prev = bytearray(stride)
        self.raw_rows = []
        for y in range(self.height):
            f = raw[y * (stride + 1)]
            line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
            for i in range(stride):
                a = line[i - step] if i >= step else 0
                b = prev[i]
                c = prev[i - step] if i >= step else 0
                if f == 1:
                    line[i] = (line[i] + a) & 255
                elif f == 2:
                    line[i] = (line[i] + b) & 255
                elif f == 3:
                    line[i] = (line[i] + (a + b) // 2) & 255
                elif f == 4:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            self.raw_rows.append(bytes(line))
            prev = line
        self.channels = channels

    def samples(self, y):
        """Samples of row y as ints (1-bit: 0/1 per pixel)."""
        row = self.raw_rows[y]
        if self.depth == 8:
            return list(row)
        if self.depth == 16:
            return [row[i] << 8 | row[i + 1] for i in range(0, len(row), 2)]
        if self.depth == 1:
            return [(row[x // 8] >> (7 - x % 8)) & 1 for x in range(self.width * self.channels)]
        raise AssertionError("depth %d" % self.depth)

    def pixels(self):
        """Every pixel as a tuple of samples, row-major."""
        out = []
        for y in range(self.height):
            s = self.samples(y)
            out += [tuple(s[i:i + self.channels]) for i in range(0, self.width * self.channels, self.channels)]
        return out

    def rgba8(self):
        """Every pixel as (r, g, b, a) at 8 bits (palette expanded, 1-bit as 0/255)."""
        out = []
        for p in self.pixels():
            if self.type == 3:
                r, g, b = self.palette[p[0]]
                a = self.trns[p[0]] if self.trns and p[0] < len(self.trns) else 255
                out.append((r, g, b, a))
                continue
            if self.depth == 16:
                p = tuple((v * 255 + 32767) // 65535 for v in p)
            elif self.depth == 1:
                p = tuple(v * 255 for v in p)
            if self.type == 0:
                out.append((p[0], p[0], p[0], 255))
            elif self.type == 4:
                out.append((p[0], p[0], p[0], p[1]))
            elif self.type == 2:
                out.append(p + (255,))
            else:
                out.append(p)
        return out


def inflated(data):
    """The image data of a PNG file: its IDAT chunks inflated as one zlib stream (checksum checked)."""
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    return zlib.decompress(idat)


def read_png(path):
    with open(path, "rb") as f:
        return Png(f.read())


def write_png(path, width, height, ctype, depth, rows, palette=None, trns=None, phys=None):
    """rows: raw bytes per row in PNG layout."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, ctype, 0, 0, 0))
    if palette:
        data += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    if trns:
        data += chunk(b"tRNS", bytes(trns))
    if phys:
        data += chunk(b"pHYs", struct.pack(">IIB", phys, phys, 1))
    data += chunk(b"IDAT", zlib.compress(b"".join(b"\x00" + bytes(r) for r in rows), 1))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def read_pam(data):
    end = data.index(b"ENDHDR\n") + 7
    header = dict(line.split(" ", 1) for line in data[:end].decode().splitlines()[1:-1])
    w, h, d, maxval = (int(header[k]) for k in ("WIDTH", "HEIGHT", "DEPTH", "MAXVAL"))
    body = data[end:]
    size = 2 if maxval > 255 else 1
    assert len(body) == w * h * d * size, "PAM body size"
    if size == 1:
        samples = list(body)
    else:
        samples = [body[i] << 8 | body[i + 1] for i in range(0, len(body), 2)]
    pixels = [tuple(samples[i:i + d]) for i in range(0, len(samples), d)]
    return header["TUPLTYPE"], w, h, maxval, pixels


def rgb_rows(width, height, fn):
    return [bytes(v for x in range(width) for v in fn(x, y)) for y in range(height)]


# ---------------------------------------------------------------------------------------------------
# PSD files made here
# ---------------------------------------------------------------------------------------------------


def raw_composite(path):
    """Header and planes of a PSD whose composite is stored raw (compression 0): an independent reader."""
    with open(path, "rb") as f:
        d = f.read()
    channels, rows, cols, depth, mode = struct.unpack(">HIIHH", d[12:26])
    pos = 26
    cmlen, = struct.unpack(">I", d[pos:pos + 4])
    colour_data = d[pos + 4:pos + 4 + cmlen]
    pos += 4 + cmlen
    for _ in range(2):
        n, = struct.unpack(">I", d[pos:pos + 4])
        pos += 4 + n
    compression, = struct.unpack(">H", d[pos:pos + 2])
    assert compression == 0, "fixture must be raw"
    pos += 2
    plane = (cols * depth + 7) // 8 * rows
    planes = [d[pos + i * plane:pos + (i + 1) * plane] for i in range(channels)]
    return dict(channels=channels, rows=rows, cols=cols, depth=depth, mode=mode, colour_data=colour_data,
                planes=planes)


def masked_psd(path, mask_length=20, mask_flags=0, mask_tail=b""):
    """An 8 x 6 RGB document with one 5 x 4 layer at (2, 1) carrying transparency and a 3 x 2 user mask at
    (3, 2), default colour 40; everything raw. Returns the layer's expected mask (rows of grey).
    The mask data after the rectangle, default colour and mask_flags are mask_tail padded with zeros to
    mask_length."""
    W, H = 8, 6
    top, left, bottom, right = 1, 2, 5, 7
    mtop, mleft, mbottom, mright = 2, 3, 4, 6
    lw, lh, mw, mh = right - left, bottom - top, mright - mleft, mbottom - mtop
    planes = {
        -1: bytes(255 if (x + y) % 2 == 0 else 128 for y in range(lh) for x in range(lw)),
        0: bytes(10 * x + y for y in range(lh) for x in range(lw)),
        1: bytes(100 + x for y in range(lh) for x in range(lw)),
        2: bytes(200 - y for y in range(lh) for x in range(lw)),
        -2: bytes(60 + 10 * (y * mw + x) for y in range(mh) for x in range(mw)),
    }
    order = [-1, 0, 1, 2, -2]
    record = struct.pack(">iiiiH", top, left, bottom, right, len(order))
    for cid in order:
        record += struct.pack(">hI", cid, 2 + len(planes[cid]))
    name = b"\x04mask\x00\x00\x00"
    extra = struct.pack(">I", mask_length) + struct.pack(">iiiiBB", mtop, mleft, mbottom, mright, 40, mask_flags)
    extra += (mask_tail + bytes(mask_length))[:mask_length - 18]
    extra += struct.pack(">I", 0) + name
    record += b"8BIMnorm" + bytes([255, 0, 0, 0]) + struct.pack(">I", len(extra)) + extra
    data = b"".join(b"\x00\x00" + planes[cid] for cid in order)
    layer_info = struct.pack(">h", 1) + record + data
    if len(layer_info) % 2:
        layer_info += b"\x00"
    section = struct.pack(">I", len(layer_info)) + layer_info + struct.pack(">I", 0)
    header = b"8BPS" + struct.pack(">H", 1) + b"\x00" * 6 + struct.pack(">HIIHH", 3, H, W, 8, 3)
    composite = b"\x00\x00" + bytes(range(W * H)) + bytes(W * H) + bytes([90] * (W * H))
    with open(path, "wb") as f:
        f.write(header + struct.pack(">I", 0) + struct.pack(">I", 0) + struct.pack(">I", len(section)) + section +
                composite)
    expected = [[40] * lw for _ in range(lh)]
    for y in range(mh):
        for x in range(mw):
            expected[mtop - top + y][mleft - left + x] = planes[-2][y * mw + x]
    return expected


# ---------------------------------------------------------------------------------------------------
# Test registry
# ---------------------------------------------------------------------------------------------------

GROUPS = {}


def test(group):
    def register(fn):
        GROUPS.setdefault(group, []).append(fn)
        return fn
    return register


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def sample(d):
    path = os.path.join(d, "sample.psd")
    if not os.path.exists(path):
        run("sample", path)
    return path


def corpus(name):
    if not os.path.isfile(os.path.join(CORPUS_ROOT, "manifest.tsv")):
        raise CorpusMissing()
    path = os.path.join(CORPUS, name)
    return path if os.path.exists(path) else None


def leftovers(d):
    """Temporary files the tool left behind in d."""
    return [n for n in os.listdir(d) if n.startswith(".")]


# ---------------------------------------------------------------------------------------------------
# usage
# ---------------------------------------------------------------------------------------------------


@test("usage")
def help_and_version(d):
    r = run("--help")
    check(b"Usage: psdcodec" in r.out and b"Exit status" in r.out, "main help")
    check(run("-h").out == r.out, "-h is --help")
    check(run("--version").out.startswith(b"psdcodec "), "version")
    for command in ("info", "convert", "layers", "save", "sample"):
        out = run(command, "--help").out
        check(out.startswith(b"Usage: psdcodec " + command.encode()), command + " --help")
        check(run("help", command).out == out, "help " + command)
        check(b"-q, --quiet" in out and b"-h, --help" in out and b"Exit status: 0" in out,
              command + " --help lists the common options and the exit status")
    # --help wins over other mistakes on the line
    run("save", "--bogus", "--help")


@test("usage")
def usage_errors_exit_2(d):
    png = os.path.join(d, "in.png")
    write_png(png, 2, 2, 2, 8, rgb_rows(2, 2, lambda x, y: (x, y, 0)))
    cases = [
        [],
        ["bogus"],
        ["--frob"],
        ["info"],
        ["info", "a.psd", "b.psd"],
        ["info", "a.psd", "--frob"],
        ["info", "a.psd", "--layer"],
        ["info", "a.psd", "--layer", "-1"],
        ["info", "a.psd", "--layer", "x"],
        ["info", "a.psd", "--layer", "1", "--channel", "1"],
        ["convert", "a.psd"],
        ["convert", "a.psd", "out.xyz"],
        ["convert", "a.psd", "out.png", "--format", "gif"],
        ["convert", "a.psd", "out.png", "-j", "0"],
        ["convert", "a.psd", "out.png", "--png-level", "10"],
        ["convert", "a.psd", "b.psd", "out.png"],
        ["convert", "--output-dir", "outdir"],
        ["convert", "a/x.psd", "b/x.psd", "--output-dir", "outdir"],
        ["layers", "a.psd"],
        ["save", png],
        ["save", png, "o.psd", "--bpp", "7"],
        ["save", png, "o.psd", "-j", "0"],
        ["save", png, "o.psd", "--bpp", "32"],
        ["save", png, "o.psd", "--name", "x"],
        ["save", png, "o.psd", "--layer", png, "--opacity", "256"],
        ["save", png, "o.psd", "--layer", png, "--at", "1"],
        ["save", png, "o.psd", "--layer", png, "--blend", "toolong"],
        ["save", png, "o.psd", "--layer", png, "--clipping", "-1"],
        ["save", png, "o.psd", "--bpp", "1", "--layer", png],
        ["sample"],
    ]
    for args in cases:
        r = run(*args, expect=2, cwd=d)
        check("--help" in r.err, "usage error names --help: %s" % args)
    check(not os.path.exists(os.path.join(d, "o.psd")), "usage errors write nothing")


# ---------------------------------------------------------------------------------------------------
# info
# ---------------------------------------------------------------------------------------------------


@test("info")
def info_of_sample(d):
    s = sample(d)
    j = info_json(s)
    expected = dict(file=s, width=480, height=320, bitsPerPixel=24, compression="Run Length", xResolution=150,
                    yResolution=150, layerCount=5, colorSpace=0, channelCount=3,
                    memorySize=((24 * 480 + 31) // 32 * 4) * 320, order=0, realMergedImage=True, composite="stored",
                    renderNotes=[], iccProfile=None)
    layers, groups = j.pop("layers"), j.pop("groups")
    check(j == expected, "info --json: %s" % j)
    check([(l["name"], l["left"], l["top"], l["width"], l["height"], l["opacity"]) for l in layers] == SAMPLE_LAYERS,
          "info --json lists the layers: %s" % layers)
    check(all(l["parent"] is None and "file" not in l for l in layers) and groups == [], "no groups, no files")
    text = run("info", s).out.decode()
    for key in ("width", "height", "bitsPerPixel", "compression", "xResolution", "yResolution", "layerCount",
                "colorSpace", "channelCount", "memorySize", "order", "iccProfile"):
        check(any(line.split()[0] == key for line in text.splitlines()), "text info lists " + key)
    check("Run Length" in text, "text info compression")


@test("info")
def info_of_layers_and_channels(d):
    s = sample(d)
    j = info_json(s, "--layer", "1")
    check((j["width"], j["height"], j["left"], j["top"], j["bitsPerPixel"]) == (160, 160, 280, 30, 32),
          "layer 1: %s" % j)
    j = info_json(s, "--layer", "3")
    check((j["left"], j["top"], j["width"]) == (-30, 20, 200), "layer 3 lies partly left of the canvas: %s" % j)
    for n, kind in enumerate(("red", "green", "blue")):
        j = info_json(s, "--channel", str(n))
        check((j["bitsPerPixel"], j["order"], j["typeName"], j["type"], j["name"]) == (8, 2, kind, n + 1, ""),
              "channel %d: %s" % (n, j))
    r = run("info", s, "--layer", "5", expect=1)
    check("no layer 5" in r.err and s in r.err, r.err)
    r = run("info", s, "--channel", "3", expect=1)
    check("no channel 3" in r.err, r.err)


@test("info")
def info_errors_name_file_and_code(d):
    bad = os.path.join(d, "notes.psd")
    with open(bad, "w") as f:
        f.write("these are not the droids you are looking for\n")
    r = run("info", bad, expect=1)
    check(bad in r.err and "RESULT_BAD_FORMAT (-9)" in r.err, r.err)
    r = run("info", os.path.join(d, "missing.psd"), expect=1)
    check("RESULT_OPEN_FAILED" in r.err, r.err)
    cut = os.path.join(d, "cut.psd")
    with open(sample(d), "rb") as f:
        head = f.read(20)
    with open(cut, "wb") as f:
        f.write(head)
    r = run("info", cut, expect=1)
    check("RESULT_READ_FAILED" in r.err, r.err)


@test("info")
def info_of_sixteen_bit_files(d):
    rgb, grey = corpus("16bit5x5.psd"), corpus("colormodes/4x4_16bit_grayscale.psd")
    if not rgb or not grey:
        return "skipped: corpus not found"
    check(info_json(rgb)["bitsPerPixel"] == 48, "16-bit RGB loads at 48")
    j = info_json(grey)
    check((j["bitsPerPixel"], j["order"]) == (16, 2), "16-bit grey: %s" % j)


@test("info")
def info_of_thirty_two_bit_files(d):
    rgb, grey = corpus("colormodes/4x4_32bit_rgb.psd"), corpus("colormodes/4x4_32bit_grayscale.psd")
    if not rgb or not grey:
        return "skipped: corpus not found"
    channels = raw_composite(rgb)["channels"]
    check(info_json(rgb)["bitsPerPixel"] == 16 * min(channels, 4), "32-bit RGB loads at 16 bits per sample")
    j = info_json(grey)
    check((j["bitsPerPixel"], j["order"]) == (16, 2), "32-bit grey loads as 16-bit grey: %s" % j)


# ---------------------------------------------------------------------------------------------------
# convert
# ---------------------------------------------------------------------------------------------------


@test("convert")
def composite_png_pam_and_stdout_agree(d):
    s = sample(d)
    out = os.path.join(d, "s.png")
    run("convert", s, out)
    png = read_png(out)
    check((png.width, png.height, png.type, png.depth) == (480, 320, 2, 8), "RGB 8-bit PNG")
    check(png.phys == (5906, 5906, 1), "pHYs from the resolution resource: %s" % (png.phys,))
    tuple_type, w, h, maxval, pam = read_pam(run("convert", s, "-", "--format", "pam").out)
    check((tuple_type, w, h, maxval) == ("RGB", 480, 320, 255), "PAM header")
    check(pam == png.pixels(), "PAM and PNG pixels agree")
    check(Png(run("convert", s, "-").out).pixels() == png.pixels(), "'-' writes the same PNG")
    run("convert", s, os.path.join(d, "s.pam"))
    with open(os.path.join(d, "s.pam"), "rb") as f:
        check(read_pam(f.read())[4] == pam, "format from the .pam extension")
    check(leftovers(d) == [], "no temporary files: %s" % leftovers(d))


@test("convert")
def composite_matches_imagemagick(d):
    if not shutil.which("convert"):
        return "skipped: ImageMagick not installed"
    s = sample(d)
    ours, theirs = os.path.join(d, "ours.png"), os.path.join(d, "im.png")
    run("convert", s, ours)
    subprocess.run(["convert", s + "[0]", "-depth", "8", "PNG24:" + theirs], check=True, timeout=120)
    a, b = read_png(ours).rgba8(), read_png(theirs).rgba8()
    check(len(a) == len(b) and all(p[:3] == q[:3] for p, q in zip(a, b)), "composite equals ImageMagick's")


@test("convert")
def one_layer_and_one_channel(d):
    s = sample(d)
    run("convert", s, os.path.join(d, "sun.png"), "--layer", "1")
    sun = read_png(os.path.join(d, "sun.png"))
    check((sun.width, sun.height, sun.type, sun.depth) == (160, 160, 6, 8), "layer as RGBA at its own size")
    alphas = {p[3] for p in sun.pixels()}
    check(0 in alphas and 255 in alphas and any(0 < a < 255 for a in alphas), "soft rim keeps partial alpha")
    tuple_type, w, h, _, pam = read_pam(run("convert", s, "-", "--layer", "1", "--format", "pam").out)
    check((tuple_type, w, h) == ("RGB_ALPHA", 160, 160) and pam == sun.pixels(), "layer as PAM")
    run("convert", s, os.path.join(d, "green.png"), "--channel", "1")
    green = read_png(os.path.join(d, "green.png"))
    run("convert", s, os.path.join(d, "all.png"))
    composite = read_png(os.path.join(d, "all.png")).pixels()
    check((green.type, green.depth) == (0, 8), "channel as 8-bit grey")
    check([p[0] for p in green.pixels()] == [p[1] for p in composite], "channel 1 is the composite's green")


@test("convert")
def stored_modes_and_depths(d):
    """Raw corpus files against their stored planes: 16-bit byte order, palettes, bitmap polarity."""
    files = {k: corpus(v) for k, v in dict(rgb16="16bit5x5.psd", grey16="colormodes/4x4_16bit_grayscale.psd",
                                          indexed="colormodes/4x4_8bit_index_color.psd",
                                          bitmap="colormodes/4x4_1bit_bitmap.psd").items()}
    if None in files.values():
        return "skipped: corpus not found"
    for key, path in files.items():
        raw = raw_composite(path)
        out = os.path.join(d, key + ".png")
        run("convert", path, out)
        png = read_png(out)
        n = raw["cols"] * raw["rows"]
        if key == "rgb16":
            check((png.type, png.depth) == (2, 16), "16-bit RGB PNG")
            want = [tuple(int.from_bytes(raw["planes"][c][2 * i:2 * i + 2], "big") for c in range(3)) for i in range(n)]
            check(png.pixels() == want, "16-bit samples are written big-endian, as stored")
            _, _, _, maxval, pam = read_pam(run("convert", path, "-", "--format", "pam").out)
            check(maxval == 65535 and pam == want, "16-bit PAM")
        elif key == "grey16":
            check((png.type, png.depth) == (0, 16), "16-bit grey PNG")
            want = [(int.from_bytes(raw["planes"][0][2 * i:2 * i + 2], "big"),) for i in range(n)]
            check(png.pixels() == want, "16-bit grey samples")
        elif key == "indexed":
            check(png.type == 3, "palette PNG")
            cm = raw["colour_data"]
            want = [(cm[v], cm[256 + v], cm[512 + v], 255) for v in raw["planes"][0]]
            check(png.rgba8() == want, "indexed colours through the palette")
        else:
            check((png.type, png.depth) == (0, 1), "bitmap as 1-bit grey")
            stride = (raw["cols"] + 7) // 8
            want = [(1 - ((raw["planes"][0][y * stride + x // 8] >> (7 - x % 8)) & 1),)
                    for y in range(raw["rows"]) for x in range(raw["cols"])]
            check(png.pixels() == want, "bitmap bit 1 (black) becomes PNG grey 0")


def srgb16(value, colour):
    """round(65535 x v) of a linear float, clamped, sRGB-encoded for colour."""
    v = 0.0 if value != value else min(1.0, max(0.0, value))
    if colour:
        v = 12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055
    return int(65535 * v + 0.5)


@test("convert")
def thirty_two_bit_floats_become_sixteen_bit_srgb(d):
    path = corpus("colormodes/4x4_32bit_grayscale.psd")
    if not path:
        return "skipped: corpus not found"
    raw = raw_composite(path)
    out = os.path.join(d, "grey32.png")
    run("convert", path, out)
    png = read_png(out)
    check((png.type, png.depth) == (0, 16), "32-bit grey becomes a 16-bit grey PNG")
    floats = struct.unpack(">%df" % (raw["cols"] * raw["rows"]), raw["planes"][0])
    want = [(srgb16(f, True),) for f in floats]
    got = png.pixels()
    check(all(abs(a[0] - b[0]) <= 1 for a, b in zip(got, want)) and len(got) == len(want),
          "sRGB-encoded samples: %s against %s" % (got[:4], want[:4]))


@test("convert")
def composite_rendered_when_the_file_has_no_merged_image(d):
    """A file saved without a real merged image converts to its picture, with a note; --stored and --render
    choose either picture, and info says which one convert delivers."""
    f = corpus("layers-minimal/pixel-layer.psd")
    if f is None:
        return "skipped: corpus not found"
    j = info_json(f)
    check((j["realMergedImage"], j["composite"]) == (False, "rendered"), "info: %s" % j)
    check(info_json(f, "--stored")["composite"] == "stored", "info --stored")
    rendered, stored = os.path.join(d, "r.png"), os.path.join(d, "s.png")
    r = run("convert", f, rendered)
    check("rendering the picture from its layers" in r.err and "no real merged image" in r.err, r.err)
    run("convert", f, stored, "--stored")
    placeholder = read_png(stored).rgba8()
    picture = read_png(rendered).rgba8()
    check(len(set(placeholder)) == 1, "the stored image is a uniform placeholder")
    check(len(set(picture)) > 1, "the rendered picture has content")
    check(run("convert", f, "-", "--render").out == run("convert", f, "-").out, "--render is the default here")
    s = sample(d)
    j = info_json(s, "--render")
    check((j["realMergedImage"], j["composite"]) == (True, "rendered"), "info --render of the sample: %s" % j)
    r = run("convert", s, os.path.join(d, "sr.png"), "--render")
    check("rendering the picture from its layers" in r.err and "no real merged image" not in r.err, r.err)
    for bad in (["--render", "--stored"], ["--render", "--layer", "0"], ["--stored", "--channel", "1"]):
        r = run("convert", s, os.path.join(d, "x.png"), *bad, expect=2)
        check("--render" in r.err or "--stored" in r.err, r.err)
    check(leftovers(d) == [], "no temporary files: %s" % leftovers(d))


@test("convert")
def cmyk_and_lab_become_rgb(d):
    files = [corpus("colormodes/4x4_8bit_lab.psd"), corpus("colormodes/4x4_16bit_lab.psd"),
             corpus("adjustments/posterize_16bits_cmyk.psd")]
    if None in files:
        return "skipped: corpus not found"
    for path in files:
        out = os.path.join(d, os.path.basename(path) + ".png")
        run("convert", path, out)
        png = read_png(out)
        j = info_json(path)
        check((png.width, png.height, png.depth) == (j["width"], j["height"], 8) and png.type in (2, 6),
              "%s: RGB(A) 8-bit" % path)


def tall_documents(d):
    """Documents of several blocks of PNG rows: RGB, indexed and bitmap, from PNGs the tool saves."""
    docs = {}
    w, h = 300, 1000
    png = os.path.join(d, "rgb.png")
    write_png(png, w, h, 2, 8, rgb_rows(w, h, lambda x, y: ((x * y) % 251, (x + 3 * y) % 256, (x ^ y) & 255)))
    docs["rgb"] = os.path.join(d, "rgb.psd")
    run("save", png, docs["rgb"])
    png = os.path.join(d, "indexed.png")
    palette = [(i, 255 - i, (7 * i) % 256) for i in range(256)]
    write_png(png, w, h, 3, 8, [bytes((x * x + y) % 256 for x in range(w)) for y in range(h)], palette=palette)
    docs["indexed"] = os.path.join(d, "indexed.psd")
    run("save", png, docs["indexed"])
    bw, bh = 3000, 2200
    png = os.path.join(d, "bitmap.png")
    write_png(png, bw, bh, 0, 1, [bytes(((x * 37 + y) % 256) for x in range(bw // 8)) for y in range(bh)])
    docs["bitmap"] = os.path.join(d, "bitmap.psd")
    run("save", png, docs["bitmap"], "--bpp", "1")
    return docs


@test("convert")
def parallel_deflate_keeps_the_pixels(d):
    """PNG rows deflated in blocks on several threads form one valid zlib stream (Python's zlib checks
    its Adler-32) with the pixels of the one-thread file and of PAM, at every level."""
    for key, psd in tall_documents(d).items():
        _, _, _, _, pam = read_pam(run("convert", psd, "-", "--format", "pam").out)
        one_thread = run("convert", psd, "-", "-j", "1").out
        png = Png(one_thread)
        pixels = png.pixels()
        if key == "bitmap":
            check([(255 if p[0] else 0,) for p in pixels] == [(255 * p[0],) for p in pam], key + ": PAM")
        elif key == "rgb":
            check(pixels == pam, key + ": PNG and PAM pixels agree")
        else:
            check([png.palette[p[0]] for p in pixels] == pam, key + ": palette PNG and PAM agree")
        # The filtered rows do not depend on the threads or the level.
        reference = inflated(one_thread)
        for jobs, level in (("3", "0"), ("16", "9")):
            check(inflated(run("convert", psd, "-", "-j", jobs, "--png-level", level).out) == reference,
                  "%s: -j %s --png-level %s: the same rows" % (key, jobs, level))


def zip_psd(path, width, height, depth, channels=3):
    """An RGB document whose composite is one deflate stream with prediction (compression 3), made here from
    known planes; returns the planes (rows of big-endian samples)."""
    step = depth // 8
    planes = []
    for c in range(channels):
        rows = []
        for y in range(height):
            row = bytearray()
            for x in range(width):
                v = (x * (c + 3) + y * 7 + ((x * y) >> 3)) & (0xFFFF if depth == 16 else 0xFF)
                row += v.to_bytes(step, "big")
            rows.append(bytes(row))
        planes.append(rows)
    stream = bytearray()
    for rows in planes:
        for row in rows:
            samples = [int.from_bytes(row[i:i + step], "big") for i in range(0, len(row), step)]
            mask = (1 << depth) - 1
            stream += b"".join(((samples[i] - (samples[i - 1] if i else 0)) & mask).to_bytes(step, "big")
                               for i in range(len(samples)))
    with open(path, "wb") as f:
        f.write(b"8BPS" + struct.pack(">H6xHIIHH", 1, channels, height, width, depth, 3))
        f.write(struct.pack(">III", 0, 0, 0) + struct.pack(">H", 3) + zlib.compress(bytes(stream), 6))
    return planes


@test("convert")
def zip_composite_the_same_on_every_thread_count(d):
    """A ZIP-with-prediction composite inflates channel by channel on -j threads: the same PAM bytes as
    with one thread, and the planes it was made from."""
    for depth in (8, 16):
        psd = os.path.join(d, "zip%d.psd" % depth)
        planes = zip_psd(psd, 97, 150, depth)
        one = run("convert", psd, "-", "--format", "pam", "-j", "1").out
        _, w, h, _, pixels = read_pam(one)
        step = depth // 8
        expected = [tuple(int.from_bytes(planes[c][y][x * step:(x + 1) * step], "big") for c in range(3))
                    for y in range(h) for x in range(w)]
        check(pixels == expected, "depth %d: the planes" % depth)
        for jobs in ("2", "4", "16"):
            check(run("convert", psd, "-", "--format", "pam", "-j", jobs).out == one,
                  "depth %d, -j %s: the bytes of -j 1" % (depth, jobs))


@test("convert")
def batch_into_a_directory(d):
    docs = tall_documents(d)
    broken = os.path.join(d, "broken.psd")
    with open(docs["rgb"], "rb") as f:
        data = f.read()
    with open(broken, "wb") as f:
        f.write(data[:len(data) // 2])
    out = os.path.join(d, "out")
    inputs = [docs["rgb"], broken, docs["indexed"], docs["bitmap"]]
    r = run("convert", *inputs, "--output-dir", out, "-j", "3", expect=1)
    check(broken in r.err and "1 of 4" in r.err, "the failed file is named and counted: " + r.err)
    check(sorted(os.listdir(out)) == ["bitmap.png", "indexed.png", "rgb.png"], "one PNG per good document")
    for key in ("rgb", "indexed", "bitmap"):
        # Three workers for three jobs deflate each file on one thread, as -j 1 does.
        with open(os.path.join(out, key + ".png"), "rb") as f:
            check(f.read() == run("convert", docs[key], "-", "-j", "1").out, key + ": as converted alone")
    run("convert", docs["rgb"], docs["bitmap"], "--output-dir", out, "--format", "pam")
    with open(os.path.join(out, "rgb.pam"), "rb") as f:
        check(f.read() == run("convert", docs["rgb"], "-", "--format", "pam").out, "--format pam: NAME.pam")


# ---------------------------------------------------------------------------------------------------
# layers
# ---------------------------------------------------------------------------------------------------

SAMPLE_LAYERS = [
    ("Background", 0, 0, 480, 320, 255),
    ("Sun \u2014 Gr\u00fc\u00dfe", 280, 30, 160, 160, 255),
    ("Hills", 0, 180, 480, 140, 255),
    ("Glass \u2600 panel", -30, 20, 200, 90, 200),
    ("Ring", 60, 200, 90, 90, 255),
]


def load_layers(d, psd, name):
    out = os.path.join(d, name)
    run("layers", psd, out)
    with open(os.path.join(out, "layers.json"), encoding="utf-8") as f:
        return out, json.load(f)


@test("layers")
def layers_of_sample(d):
    out, j = load_layers(d, sample(d), "split")
    check((j["width"], j["height"], j["composite"]) == (480, 320, "composite.png"), "document facts")
    check(len(j["layers"]) == 5, "five layers")
    for i, (layer, want) in enumerate(zip(j["layers"], SAMPLE_LAYERS)):
        got = (layer["name"], layer["left"], layer["top"], layer["width"], layer["height"], layer["opacity"])
        check(got == want, "layer %d: %s" % (i, got))
        check((layer["index"], layer["file"], layer["blendKey"], layer["clipping"], layer["mask"]) ==
              (i, "layer-%03d.png" % i, "norm", 0, None), "layer %d record: %s" % (i, layer))
        check(layer["flags"]["visible"] is True, "saved layers are visible")
        png = read_png(os.path.join(out, layer["file"]))
        check((png.width, png.height, png.type) == (want[3], want[4], 6), "layer %d PNG" % i)
    composite = read_png(os.path.join(out, "composite.png")).pixels()
    run("convert", sample(d), os.path.join(d, "c.png"))
    check(composite == read_png(os.path.join(d, "c.png")).pixels(), "composite.png is the composite")


@test("layers")
def layers_round_trip_through_save(d):
    out, j = load_layers(d, sample(d), "first")
    rebuilt = os.path.join(d, "rebuilt.psd")
    run("save", "--from-layers", os.path.join(out, "layers.json"), rebuilt)
    out2, j2 = load_layers(d, rebuilt, "second")
    j.pop("source")
    j2.pop("source")
    check(j == j2, "layers.json of the rebuilt document is the same")
    for name in ["composite.png"] + [layer["file"] for layer in j["layers"]]:
        a, b = read_png(os.path.join(out, name)), read_png(os.path.join(out2, name))
        check(a.pixels() == b.pixels(), name + " is the same after the round trip")


@test("layers")
def layer_masks(d):
    psd = os.path.join(d, "masked.psd")
    expected = masked_psd(psd)
    out, j = load_layers(d, psd, "masked")
    layer = j["layers"][0]
    check((layer["left"], layer["top"], layer["width"], layer["height"], layer["mask"], layer["name"]) ==
          (2, 1, 5, 4, "layer-000-mask.png", "mask"), "masked layer: %s" % layer)
    check(layer["flags"] == {"visible": True, "transparencyProtected": False}, "flags byte 0")
    mask = read_png(os.path.join(out, layer["mask"]))
    check((mask.type, mask.depth, mask.width, mask.height) == (0, 8, 5, 4), "mask is grey at the layer's size")
    check([mask.samples(y) for y in range(4)] == expected, "mask placed inside the layer, default colour around")
    pixels = read_png(os.path.join(out, layer["file"])).pixels()
    check(pixels[0] == (0, 100, 200, 255) and pixels[1] == (10, 101, 200, 128), "layer pixels with alpha")
    # Saved documents cannot hold user masks: --from-layers folds the mask into the transparency.
    rebuilt = os.path.join(d, "rebuilt.psd")
    run("save", "--from-layers", os.path.join(out, "layers.json"), rebuilt)
    out2, j2 = load_layers(d, rebuilt, "rebuilt")
    check(j2["layers"][0]["mask"] is None, "no mask after the save")
    baked = read_png(os.path.join(out2, "layer-000.png")).pixels()
    flat_mask = [v for row in expected for v in row]
    check([p[3] for p in baked] == [(p[3] * m + 127) // 255 for p, m in zip(pixels, flat_mask)],
          "alpha times mask")


@test("layers")
def refused_layer_is_listed_with_its_error(d):
    psd = os.path.join(d, "odd-mask.psd")
    # Mask parameters (flag bit 4) announcing both feathers, which 20 bytes of mask data cannot hold.
    masked_psd(psd, mask_length=20, mask_flags=0x10, mask_tail=b"\x0a")
    out = os.path.join(d, "odd")
    r = run("layers", psd, out, expect=1)
    check("layer 0: RESULT_BAD_FORMAT" in r.err, r.err)
    with open(os.path.join(out, "layers.json"), encoding="utf-8") as f:
        layer = json.load(f)["layers"][0]
    check(layer["file"] is None and layer["error"].startswith("RESULT_BAD_FORMAT"), "error recorded: %s" % layer)
    check(os.path.exists(os.path.join(out, "composite.png")), "the composite is still written")
    again = os.path.join(d, "again.psd")
    r = run("save", "--from-layers", os.path.join(out, "layers.json"), again)
    check("was not exported" in r.err and info_json(again)["layerCount"] == 0, "the refused layer is skipped")


def lr16_psd(path):
    """A 5 x 3 16-bit RGB document whose one 4 x 2 layer at (1, 1), with transparency, is kept in an Lr16 block
    after an empty layer info; raw channels. Returns the layer's channels as lists of 16-bit samples."""
    W, H, top, left, bottom, right = 5, 3, 1, 1, 3, 5
    n = (right - left) * (bottom - top)
    planes = {cid: [(cid + 2) * 9000 + 1234 * i for i in range(n)] for cid in (-1, 0, 1, 2)}
    record = struct.pack(">iiiiH", top, left, bottom, right, 4)
    for cid in (-1, 0, 1, 2):
        record += struct.pack(">hI", cid, 2 + 2 * n)
    extra = struct.pack(">II", 0, 0) + b"\x04deep\x00\x00\x00"
    record += b"8BIMnorm" + bytes([255, 0, 0, 0]) + struct.pack(">I", len(extra)) + extra
    data = b"".join(b"\x00\x00" + struct.pack(">%dH" % n, *planes[cid]) for cid in (-1, 0, 1, 2))
    info = struct.pack(">h", 1) + record + data
    block = b"8BIMLr16" + struct.pack(">I", len(info)) + info
    block += bytes(-len(block) % 4)
    section = struct.pack(">II", 0, 0) + block
    header = b"8BPS" + struct.pack(">H", 1) + b"\x00" * 6 + struct.pack(">HIIHH", 3, H, W, 16, 3)
    composite = b"\x00\x00" + bytes(2 * W * H * 3)
    with open(path, "wb") as f:
        f.write(header + struct.pack(">II", 0, 0) + struct.pack(">I", len(section)) + section + composite)
    return planes


@test("layers")
def layers_of_sixteen_bit_lab_and_duotone_documents(d):
    psd = os.path.join(d, "lr16.psd")
    planes = lr16_psd(psd)
    check(info_json(psd)["layerCount"] == 1, "the layer in the Lr16 block is counted")
    j = info_json(psd, "--layer", "0")
    check((j["width"], j["height"], j["left"], j["top"], j["bitsPerPixel"]) == (4, 2, 1, 1, 64), "layer: %s" % j)
    out, listing = load_layers(d, psd, "deep")
    layer = listing["layers"][0]
    check((layer["name"], layer["file"]) == ("deep", "layer-000.png"), "listed: %s" % layer)
    png = read_png(os.path.join(out, layer["file"]))
    # A 16-bit PNG of the stored 16-bit samples, exactly.
    want = [tuple(planes[c][i] for c in (0, 1, 2, -1)) for i in range(8)]
    check(png.depth == 16 and png.pixels() == want, "layer samples: %s" % png.pixels()[:2])
    lab, duotone = corpus("colormodes/4x4_8bit_lab.psd"), corpus("colormodes/4x4_8bit_duotone.psd")
    if not lab or not duotone:
        return "skipped the corpus files: corpus not found"
    for path in (lab, duotone):
        out, listing = load_layers(d, path, os.path.basename(path))
        files = [x["file"] for x in listing["layers"]]
        check(files and None not in files, "%s: every layer written: %s" % (path, listing["layers"]))
        run("convert", path, os.path.join(d, "one.png"), "--layer", "0")
        check(read_png(os.path.join(d, "one.png")).pixels() == read_png(os.path.join(out, files[0])).pixels(),
              "%s: convert --layer 0 is the layer" % path)


@test("layers")
def document_without_layers(d):
    png = os.path.join(d, "flat.png")
    write_png(png, 3, 2, 2, 8, rgb_rows(3, 2, lambda x, y: (x * 80, y * 80, 7)))
    psd = os.path.join(d, "flat.psd")
    run("save", png, psd)
    out, j = load_layers(d, psd, "flat")
    check(j["layers"] == [] and os.path.exists(os.path.join(out, "composite.png")), "no layers, a composite")


# ---------------------------------------------------------------------------------------------------
# save
# ---------------------------------------------------------------------------------------------------


def save_and_back(d, png, *options, name="out"):
    psd = os.path.join(d, name + ".psd")
    r = run("save", png, psd, *options)
    back = os.path.join(d, name + "-back.png")
    run("convert", psd, back)
    return psd, read_png(back), r


def write_pnm(path, magic, width, height, rows, depth=None, maxval=255, tuple_type=None):
    """rows: raw bytes per row; magic P5, P6 (header with a comment) or P7."""
    if magic == "P7":
        header = "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\n%sENDHDR\n" % (
            width, height, depth, maxval, "TUPLTYPE %s\n" % tuple_type if tuple_type else "")
    else:
        header = "%s\n# made by the test\n%d %d\n%d\n" % (magic, width, height, maxval)
    with open(path, "wb") as f:
        f.write(header.encode() + b"".join(bytes(r) for r in rows))


@test("save")
def netpbm_input_saves_as_its_png_would(d):
    """PAM, PPM and PGM input (read a row at a time) gives the bytes of a PNG of the same pixels."""
    w, h = 37, 23
    rgb = rgb_rows(w, h, lambda x, y: (x * 7 % 256, y * 11 % 256, (x * y) % 256))
    grey = [bytes((x * 5 + y * 3) % 256 for x in range(w)) for y in range(h)]
    wide = [b"".join(struct.pack(">H", (x * 1800 + y * 700) % 65536) for x in range(w)) for y in range(h)]
    rgba = [bytes(v for x in range(w) for v in (x * 7 % 256, y * 11 % 256, 9, 255 if x % 3 else 128))
            for y in range(h)]
    bits = [bytes((x + y) % 3 == 0 for x in range(w)) for y in range(h)]
    packed = [bytes(sum(((x + y) % 3 == 0) << (7 - i) for i, x in enumerate(range(b, min(b + 8, w))))
                    for b in range(0, w, 8)) for y in range(h)]
    cases = [  # name, netpbm (magic, rows, depth, maxval, tuple), png (type, depth, rows), expected document depth
        ("ppm", ("P6", rgb, None, 255, None), (2, 8, rgb), 24),
        ("pam-rgb", ("P7", rgb, 3, 255, "RGB"), (2, 8, rgb), 24),
        ("pam-rgba", ("P7", rgba, 4, 255, "RGB_ALPHA"), (6, 8, rgba), 24),
        ("pgm", ("P5", grey, None, 255, None), (0, 8, grey), 8),
        ("pgm16", ("P5", wide, None, 65535, None), (0, 16, wide), 16),
        ("pam-bw", ("P7", bits, 1, 1, "BLACKANDWHITE"), (0, 1, packed), 1),
    ]
    for name, (magic, rows, depth, maxval, tuple_type), (ctype, pdepth, prows), bpp in cases:
        pnm, png = os.path.join(d, name + ".pnm"), os.path.join(d, name + ".png")
        write_pnm(pnm, magic, w, h, rows, depth, maxval, tuple_type)
        write_png(png, w, h, ctype, pdepth, prows)
        run("save", pnm, os.path.join(d, name + "-pnm.psd"))
        run("save", png, os.path.join(d, name + "-png.psd"))
        run("save", pnm, os.path.join(d, name + "-j1.psd"), "-j", "1")
        with open(os.path.join(d, name + "-pnm.psd"), "rb") as f, open(os.path.join(d, name + "-png.psd"), "rb") as g:
            pnm_bytes = f.read()
            check(pnm_bytes == g.read(), name + ": the same document as from the PNG")
        with open(os.path.join(d, name + "-j1.psd"), "rb") as f:
            check(f.read() == pnm_bytes, name + ": rows packed on one thread or on all give the same document")
        check(info_json(os.path.join(d, name + "-pnm.psd"))["bitsPerPixel"] == bpp, name + ": depth")
    r = run("save", os.path.join(d, "pam-rgba.pnm"), os.path.join(d, "x.psd"))
    check("transparency" in r.err, "lost transparency is noted: " + r.err)
    layered = os.path.join(d, "layered.psd")
    run("save", os.path.join(d, "ppm.pnm"), layered, "--layer", os.path.join(d, "ppm.png"))
    check(info_json(layered)["layerCount"] == 1, "a PPM composite with a layer")


@test("save")
def rgb_round_trip_with_resolution(d):
    png = os.path.join(d, "rgb.png")
    write_png(png, 37, 11, 2, 8, rgb_rows(37, 11, lambda x, y: (x * 7, y * 23, (x * y) % 256)), phys=11811)
    psd, back, _ = save_and_back(d, png)
    j = info_json(psd)
    check((j["bitsPerPixel"], j["xResolution"], j["layerCount"]) == (24, 300, 0), "24-bit, 300 dpi: %s" % j)
    check(back.pixels() == read_png(png).pixels(), "RGB pixels survive")


@test("save")
def depth_round_trips(d):
    w, h = 21, 5
    cases = []
    palette = [(0, 0, 0), (255, 0, 0), (0, 128, 255), (12, 34, 56), (250, 250, 10)]
    cases.append(("palette", 3, 8, [bytes((x + y) % 5 for x in range(w)) for y in range(h)], palette, 8, 3))
    cases.append(("grey", 0, 8, [bytes((x * 12 + y) % 256 for x in range(w)) for y in range(h)], None, 8, 0))
    bits = [[(x * 3 + y) % 5 < 2 for x in range(w)] for y in range(h)]
    rows1 = [bytes(sum(bits[y][x] << (7 - x % 8) for x in range(b * 8, min(w, b * 8 + 8))) for b in range((w + 7) // 8))
             for y in range(h)]
    cases.append(("bilevel", 0, 1, rows1, None, 1, 0))
    for name, ctype, depth, rows, pal, want_bpp, want_type in cases:
        png = os.path.join(d, name + ".png")
        write_png(png, w, h, ctype, depth, rows, palette=pal)
        psd, back, _ = save_and_back(d, png, name=name)
        check(info_json(psd)["bitsPerPixel"] == want_bpp, "%s saves at %d bits" % (name, want_bpp))
        check(back.type == want_type, "%s converts back to PNG type %d, not %d" % (name, want_type, back.type))
        check(back.rgba8() == read_png(png).rgba8(), "%s pixels survive" % name)
    # 16-bit grey: a 16-bit document, or with --bpp 8 reduced to 8 bits, rounded
    rows16 = [b"".join(struct.pack(">H", (x * 3001 + y * 7) % 65536) for x in range(w)) for y in range(h)]
    png = os.path.join(d, "grey16.png")
    write_png(png, w, h, 0, 16, rows16)
    psd, back, r = save_and_back(d, png, name="grey16")
    check(info_json(psd)["bitsPerPixel"] == 16 and "16-bit" not in r.err, "16-bit grey stays 16-bit")
    check(back.depth == 16 and back.pixels() == read_png(png).pixels(), "16-bit grey samples survive")
    _, back, r = save_and_back(d, png, "--bpp", "8", name="grey16-8")
    check("16-bit" in r.err, "16-bit reduction is noted")
    check(back.rgba8() == read_png(png).rgba8(), "16-bit grey reduced with rounding")
    # two colours that are not black and white, saved as a bitmap
    png = os.path.join(d, "two.png")
    write_png(png, w, h, 2, 8, rgb_rows(w, h, lambda x, y: (200, 10, 10) if x % 3 else (20, 20, 90)))
    _, back, r = save_and_back(d, png, "--bpp", "1", name="two")
    check((back.type, back.depth) == (0, 1), "1-bit")
    check([p[0] for p in back.pixels()] == [0 if x % 3 == 0 else 1 for y in range(h) for x in range(w)],
          "the darker colour becomes black")
    # RGBA without layers: saved at 24 bits, the transparency dropped with a note
    png = os.path.join(d, "rgba.png")
    write_png(png, w, h, 6, 8, rgb_rows(w, h, lambda x, y: (x * 9, y * 40, 3, 255 if x % 2 else 100)))
    _, back, r = save_and_back(d, png, name="rgba")
    check("transparency" in r.err and back.type == 2, "RGBA without layers: RGB, with a note")
    check([p[:3] for p in back.rgba8()] == [p[:3] for p in read_png(png).rgba8()], "colour kept")


@test("save")
def layer_options(d):
    w, h = 30, 20
    comp = os.path.join(d, "comp.png")
    write_png(comp, w, h, 6, 8, rgb_rows(w, h, lambda x, y: (x * 8, y * 12, 77, 255 if x < 20 else 90)))
    top = os.path.join(d, "top.png")
    write_png(top, 9, 4, 6, 8, rgb_rows(9, 4, lambda x, y: (x * 20, 200, y * 50, (x * 30) % 256)))
    second = os.path.join(d, "second.png")
    write_png(second, 5, 6, 2, 8, rgb_rows(5, 6, lambda x, y: (9, x * 40, y * 40)))
    mask = os.path.join(d, "m.png")
    write_png(mask, 5, 6, 0, 8, [bytes((x * 50 + y * 5) % 256 for x in range(5)) for y in range(6)])
    psd = os.path.join(d, "layered.psd")
    run("save", comp, psd, "--layer", top, "--name", "\u00dcn\u00ef \u2600", "--at", "-5,7", "--opacity", "128",
        "--blend", "mul", "--clipping", "1", "--layer", second, "--mask", mask, "--at", "20,3")
    j = info_json(psd)
    check((j["bitsPerPixel"], j["layerCount"], j["channelCount"]) == (32, 2, 4),
          "a composite with transparency and layers saves at 32 bits: %s" % j)
    out, lj = load_layers(d, psd, "split")
    a, b = lj["layers"]
    check((a["name"], a["left"], a["top"], a["opacity"], a["blendKey"], a["clipping"]) ==
          ("\u00dcn\u00ef \u2600", -5, 7, 128, "mul ", 1), "first layer: %s" % a)
    check((b["name"], b["left"], b["top"], b["width"], b["height"]) == ("second", 20, 3, 5, 6),
          "second layer, named after its file: %s" % b)
    check(read_png(os.path.join(out, a["file"])).rgba8() == read_png(top).rgba8(), "RGBA layer pixels")
    got = read_png(os.path.join(out, b["file"])).rgba8()
    want = [p[:3] + (m[0],) for p, m in zip(read_png(second).rgba8(), read_png(mask).pixels())]
    check(got == want, "--mask becomes the layer's transparency")
    back = os.path.join(d, "back.png")
    run("convert", psd, back)
    check(read_png(back).rgba8() == read_png(comp).rgba8(), "32-bit composite keeps its alpha")


@test("save")
def indexed_document_with_a_layer(d):
    pal = [(10, 20, 30), (200, 100, 0), (0, 255, 0)]
    comp, layer = os.path.join(d, "c.png"), os.path.join(d, "l.png")
    write_png(comp, 8, 8, 3, 8, [bytes((x + y) % 3 for x in range(8)) for y in range(8)], palette=pal)
    write_png(layer, 4, 4, 3, 8, [bytes((x * y) % 3 for x in range(4)) for y in range(4)], palette=pal)
    psd = os.path.join(d, "i.psd")
    run("save", comp, psd, "--bpp", "8", "--layer", layer)
    j = info_json(psd)
    check((j["bitsPerPixel"], j["layerCount"]) == (8, 1), "8-bit document with one layer: %s" % j)
    back = os.path.join(d, "back.png")
    run("convert", psd, back)
    check(read_png(back).rgba8() == read_png(comp).rgba8(), "indexed composite")


PSD_PLANES_ORACLE = os.path.join(HERE, "..", "oracles", "psd_planes.py")


def psd_tools_planes(path):
    """The header, stored planes and layer channels psd-tools reads (tests/oracles/psd_planes.py)."""
    out = subprocess.run(["/usr/bin/python3", PSD_PLANES_ORACLE, path], stdout=subprocess.PIPE, check=True,
                         timeout=120).stdout
    return json.loads(out)


PSB_ORACLE = r"""
import json, sys
from psd_tools import PSDImage
psd = PSDImage.open(sys.argv[1])
h = psd._record.header
out = {"version": h.version, "size": [h.width, h.height], "composite": psd.topil().convert("RGB").tobytes().hex(),
       "layers": [{"name": l.name, "bbox": list(l.bbox), "rgba": l.topil().convert("RGBA").tobytes().hex()}
                  for l in psd.descendants()]}
print(json.dumps(out))
"""


def psd_tools_view(path):
    out = subprocess.run(["/usr/bin/python3", "-c", PSB_ORACLE, path], stdout=subprocess.PIPE, check=True,
                         timeout=120).stdout
    return json.loads(out)


def be16(values):
    return b"".join(struct.pack(">H", v) for v in values)


def imagemagick_rgb16(path):
    """The composite as ImageMagick decodes it: RGB samples, 16-bit, in order."""
    r = subprocess.run(["convert", path + "[0]", "-depth", "16", "-endian", "MSB", "rgb:-"],
                       stdout=subprocess.PIPE, check=True, timeout=120)
    return list(struct.unpack(">%dH" % (len(r.stdout) // 2), r.stdout))


def deep_rows(w, h, channels, value):
    """Rows of 16-bit samples value(x, y, c), big-endian, for PNG and Netpbm alike."""
    return [be16(value(x, y, c) for x in range(w) for c in range(channels)) for y in range(h)]


def deep_sample(x, y, c):
    # The last channel of grey+alpha and RGBA images: mostly opaque, some pixels not.
    return (x * 4099 + y * 1237 + c * 20011) % 65536


@test("save")
def sixteen_bit_inputs_make_sixteen_bit_documents(d):
    """16-bit PNG, PGM and PAM input saves at 16 bits per sample: psd-tools reads the stored planes,
    ImageMagick the composite and our own reader the samples unchanged; --bpp 24 reduces them as before."""
    w, h = 13, 6
    magick = shutil.which("convert")

    def value(channels):
        def v(x, y, c):
            if c == channels - 1 and channels in (2, 4):
                return 65535 if (x + y) % 3 else (x * 977) % 65536
            return deep_sample(x, y, c)
        return v

    cases = [  # name, channels, PNG colour type, Netpbm (magic, depth, tuple type), document depth, mode
        ("grey", 1, 0, ("P5", None, None), 16, 1),
        ("grey-alpha", 2, 4, ("P7", 2, "GRAYSCALE_ALPHA"), 16, 1),
        ("rgb", 3, 2, ("P7", 3, "RGB"), 48, 3),
        ("rgba", 4, 6, ("P7", 4, "RGB_ALPHA"), 48, 3),
    ]
    for name, channels, ctype, (magic, depth, tuple_type), bpp, mode in cases:
        rows = deep_rows(w, h, channels, value(channels))
        png, pnm = os.path.join(d, name + ".png"), os.path.join(d, name + ".pnm")
        write_png(png, w, h, ctype, 16, rows)
        write_pnm(pnm, magic, w, h, rows, depth, 65535, tuple_type)
        psd = os.path.join(d, name + ".psd")
        r = run("save", png, psd)
        check(("transparency" in r.err) == (channels in (2, 4)), name + ": lost transparency noted: " + r.err)
        run("save", pnm, os.path.join(d, name + "-pnm.psd"))
        with open(psd, "rb") as f, open(os.path.join(d, name + "-pnm.psd"), "rb") as g:
            check(f.read() == g.read(), name + ": the PAM/PGM gives the document of the PNG")
        check(info_json(psd)["bitsPerPixel"] == bpp, name + ": %d bits per pixel" % bpp)
        colours = 1 if channels <= 2 else 3
        planes = [be16(value(channels)(x, y, c) for y in range(h) for x in range(w)).hex() for c in range(colours)]
        got = psd_tools_planes(psd)
        check(got["header"] == {"channels": colours, "height": h, "width": w, "depth": 16, "mode": mode},
              name + ": header as psd-tools reads it: %s" % got["header"])
        check(got["composite"] == planes and not got["layers"], name + ": psd-tools reads the stored planes")
        want = [value(channels)(x, y, 0 if colours == 1 else c) for y in range(h) for x in range(w)
                for c in range(3)]
        if magick:
            check(imagemagick_rgb16(psd) == want, name + ": ImageMagick reads the composite")
        back = os.path.join(d, name + "-back.png")
        run("convert", psd, back)
        back = read_png(back)
        check(back.depth == 16 and [p[:colours] for p in back.pixels()] ==
              [p[:colours] for p in read_png(png).pixels()], name + ": our reader gives the samples back")
    # The reduction to 8 bits, as saves did before, when a depth of 8 bits per channel is asked for.
    psd, back, r = save_and_back(d, os.path.join(d, "rgb.png"), "--bpp", "24", name="rgb-24")
    check(info_json(psd)["bitsPerPixel"] == 24 and "16-bit samples reduced" in r.err, "--bpp 24 reduces: " + r.err)
    check(back.rgba8() == read_png(os.path.join(d, "rgb.png")).rgba8(), "--bpp 24: samples rounded to 8 bits")
    run("save", os.path.join(d, "rgb.png"), os.path.join(d, "x.psd"), "--bpp", "64", expect=2)
    r = run("save", os.path.join(d, "rgb.png"), os.path.join(d, "x.psd"), "--bpp", "16", expect=1)
    check("greyscale" in r.err, "a grey 16 save of colours is refused: " + r.err)
    # 16,256 samples of 2 bytes pack past version 1's row counts: refused with the way out, which works.
    wide = os.path.join(d, "wide.png")
    write_png(wide, 16256, 1, 0, 16, deep_rows(16256, 1, 1, lambda x, y, c: x * 4099 % 65536))
    r = run("save", wide, os.path.join(d, "wide.psd"), expect=1)
    check("--psb" in r.err, "a 16-bit row too wide for version 1 names --psb: " + r.err)
    run("save", wide, os.path.join(d, "wide.psb"), "--psb")
    back = os.path.join(d, "wide-back.png")
    run("convert", os.path.join(d, "wide.psb"), back)
    check(read_png(back).pixels() == read_png(wide).pixels(), "the wide 16-bit row in a large document")


@test("save")
def sixteen_bit_layers_go_into_an_lr16_block(d):
    """Layers from 16-bit PNGs: a 64-bit document whose layers psd-tools reads from the Lr16 block,
    samples exactly; 8-bit layers and masks widened; --from-layers and grey 16 documents the same way."""
    w, h = 11, 7
    comp = os.path.join(d, "comp.png")
    write_png(comp, w, h, 6, 16, deep_rows(w, h, 4, lambda x, y, c: 40000 if c == 3 and x < 3 else
                                           65535 if c == 3 else deep_sample(x, y, c)))
    a, b, c8, m = (os.path.join(d, n + ".png") for n in ("a", "b", "c8", "m"))
    write_png(a, 5, 4, 6, 16, deep_rows(5, 4, 4, lambda x, y, c: deep_sample(x + 3, y, c)))
    write_png(b, 4, 3, 0, 16, deep_rows(4, 3, 1, lambda x, y, c: deep_sample(x, y + 5, c)))
    write_png(c8, 3, 2, 2, 8, [bytes((x * 70 + k * 9 + y) % 256 for x in range(3) for k in range(3)) for y in range(2)])
    write_png(m, 4, 3, 0, 8, [bytes((x * 60 + y * 20) % 256 for x in range(4)) for y in range(3)])
    psd = os.path.join(d, "layered.psd")
    run("save", comp, psd, "--layer", a, "--at", "2,1", "--opacity", "200", "--layer", b, "--mask", m,
        "--layer", c8, "--at", "-1,5")
    j = info_json(psd)
    check((j["bitsPerPixel"], j["layerCount"], j["channelCount"]) == (64, 3, 4), "64-bit, 3 layers: %s" % j)
    got = psd_tools_planes(psd)
    check(got["header"]["depth"] == 16 and got["lr16"], "psd-tools finds the layers in an Lr16 block")
    A = read_png(a).pixels()
    B = [p[0] for p in read_png(b).pixels()]
    C = read_png(c8).pixels()
    M = [p[0] for p in read_png(m).pixels()]
    want = [
        ("a", [2, 1, 7, 5], 200, {"-1": [p[3] for p in A], "0": [p[0] for p in A], "1": [p[1] for p in A],
                                  "2": [p[2] for p in A]}),
        ("b", [0, 0, 4, 3], 255, {"-1": [v * 257 for v in M], "0": B, "1": B, "2": B}),
        ("c8", [-1, 5, 2, 7], 255, {"-1": [65535] * 6, "0": [p[0] * 257 for p in C], "1": [p[1] * 257 for p in C],
                                    "2": [p[2] * 257 for p in C]}),
    ]
    check(len(got["layers"]) == 3, "three layer records")
    for layer, (name, bbox, opacity, channels) in zip(got["layers"], want):
        check((layer["name"], layer["bbox"], layer["opacity"]) == (name, bbox, opacity), "layer %s: %s" % (name, layer))
        check(layer["channels"] == {k: be16(v).hex() for k, v in channels.items()},
              "layer %s: psd-tools reads its 16-bit channels" % name)
    large = os.path.join(d, "layered.psb")
    run("save", comp, large, "--psb", "--layer", a, "--at", "2,1", "--opacity", "200", "--layer", b, "--mask", m,
        "--layer", c8, "--at", "-1,5")
    read = psd_tools_planes(large)
    check(read["lr16"] and (read["composite"], read["layers"]) == (got["composite"], got["layers"]),
          "--psb: psd-tools reads the same planes and 16-bit layers from the large document")
    out, lj = load_layers(d, psd, "split")
    check(read_png(os.path.join(out, lj["layers"][2]["file"])).rgba8() == read_png(c8).rgba8(),
          "our reader gives the 8-bit layer back")
    again = os.path.join(d, "again.psd")
    run("save", again, "--from-layers", os.path.join(out, "layers.json"))
    j, got = info_json(again), psd_tools_planes(again)
    check(j["bitsPerPixel"] in (48, 64) and got["lr16"] and len(got["layers"]) == 3,
          "--from-layers of a 16-bit document writes one again: %s" % j)
    # A grey 16 document: transparency and one grey channel per layer.
    grey, gl = os.path.join(d, "grey.png"), os.path.join(d, "gl.png")
    write_png(grey, w, h, 0, 16, deep_rows(w, h, 1, deep_sample))
    write_png(gl, 3, 3, 4, 16, deep_rows(3, 3, 2, lambda x, y, c: 30000 + x if c == 1 else deep_sample(x, y, 1)))
    gpsd = os.path.join(d, "grey.psd")
    run("save", grey, gpsd, "--bpp", "16", "--layer", gl)
    got = psd_tools_planes(gpsd)
    G = read_png(gl).pixels()
    check(got["header"]["mode"] == 1 and got["header"]["channels"] == 1 and got["lr16"], "grey 16 document")
    check(got["layers"][0]["channels"] == {"-1": be16(p[1] for p in G).hex(), "0": be16(p[0] for p in G).hex()},
          "grey 16 layer: its transparency and grey samples")
    r = run("save", grey, os.path.join(d, "x.psd"), "--bpp", "16", "--layer", a, expect=1)
    check("grey" in r.err, "a colour layer in a grey document is refused: " + r.err)


def file_version(path):
    with open(path, "rb") as f:
        head = f.read(6)
    return struct.unpack(">H", head[4:6])[0]


@test("save")
def large_documents_open_in_the_peers(d):
    """--psb writes version 2 at any size, an image wider than 30000 is written as one without it; psd-tools
    (header, composite, layer records and pixels), ImageMagick (composite) and our reader read them back;
    a version 2 file named .psd is written with a warning."""
    w, h = 23, 9
    comp = os.path.join(d, "c.png")
    write_png(comp, w, h, 2, 8, rgb_rows(w, h, lambda x, y: (x * 11 % 256, y * 29 % 256, (x ^ y) * 7 % 256)))
    layer = os.path.join(d, "l.png")
    write_png(layer, 5, 4, 6, 8, [bytes(v for x in range(5) for v in (x * 50, y * 60, 200, 255 if x else 90))
                                  for y in range(4)])
    flat, layered = os.path.join(d, "flat.psb"), os.path.join(d, "layered.psb")
    r = run("save", comp, flat, "--psb")
    check("warning" not in r.err, "no warning for a .psb name: " + r.err)
    run("save", comp, layered, "--psb", "--layer", layer, "--name", "sun \u00e9", "--at", "3,2")
    small = os.path.join(d, "small.psd")
    r = run("save", comp, small)
    check(file_version(small) == 1 and "warning" not in r.err, "a small save without --psb stays version 1")
    expected = bytes(v for p in read_png(comp).rgba8() for v in p)
    for path in (flat, layered):
        check(file_version(path) == 2, "%s: version 2 header" % path)
        back = os.path.join(d, "back.png")
        run("convert", path, back)
        check(read_png(back).rgba8() == read_png(comp).rgba8(), "%s: our reader gives the composite back" % path)
        seen = psd_tools_view(path)
        check(seen["version"] == 2 and seen["size"] == [w, h], "%s: psd-tools header %s" % (path, seen["size"]))
        check(bytes.fromhex(seen["composite"]) == bytes(v for i, v in enumerate(expected) if i % 4 != 3),
              "%s: psd-tools composite" % path)
        if shutil.which("convert"):
            im = subprocess.run(["convert", path + "[0]", "-depth", "8", "rgba:-"], stdout=subprocess.PIPE,
                                check=True, timeout=120).stdout
            check(im == expected, "%s: ImageMagick composite" % path)
    seen = psd_tools_view(layered)["layers"]
    ours = os.path.join(d, "layer0.png")
    run("convert", layered, ours, "--layer", "0")
    check(len(seen) == 1 and seen[0]["name"] == "sun \u00e9" and seen[0]["bbox"] == [3, 2, 8, 6],
          "psd-tools layer record: %s" % [(l["name"], l["bbox"]) for l in seen])
    check(bytes.fromhex(seen[0]["rgba"]) == bytes(v for p in read_png(layer).rgba8() for v in p),
          "layer pixels as psd-tools reads them")
    check(read_png(ours).rgba8() == read_png(layer).rgba8(), "layer pixels as our reader gives them")

    # Past 30000 pixels the save is version 2 by itself.
    wide = os.path.join(d, "wide.pgm")
    rows = [bytes((x * 7 + y * 100) % 256 for x in range(30001)) for y in range(2)]
    write_pnm(wide, "P5", 30001, 2, rows)
    wide_psb = os.path.join(d, "wide.psb")
    run("save", wide, wide_psb)
    check(file_version(wide_psb) == 2, "30001 x 2: version 2")
    _, _, _, _, pam = read_pam(run("convert", wide_psb, "-", "--format", "pam").out)
    check(bytes(p[0] for p in pam) == b"".join(rows), "30001 x 2: our reader gives the rows back")
    # (ImageMagick's default resource policy refuses images this wide: psd-tools is the peer here.)
    seen = psd_tools_view(wide_psb)
    check(seen["version"] == 2 and seen["size"] == [30001, 2], "psd-tools sees 30001 x 2: %s" % seen["size"])
    check(bytes.fromhex(seen["composite"])[::3] == b"".join(rows), "psd-tools reads the 30001 x 2 rows")

    # Named .psd: written, with a warning (also with --quiet).
    for name, options in (("asked.psd", ["--psb"]), ("WIDE.PSD", ["-q"])):
        target = os.path.join(d, name)
        r = run("save", comp if options == ["--psb"] else wide, target, *options)
        check("warning" in r.err and ".psb" in r.err, "%s: warned: %r" % (name, r.err))
        check(file_version(target) == 2, "%s: written as version 2" % name)
    check(leftovers(d) == [], "no temporary files: %s" % leftovers(d))
    check(b"--psb" in run("save", "--help").out, "save --help describes --psb")


@test("save")
def imagemagick_reads_what_we_write(d):
    if not shutil.which("identify"):
        return "skipped: ImageMagick not installed"
    s = sample(d)
    r = subprocess.run(["identify", "-format", "%w %h\n", s], stdout=subprocess.PIPE, check=True, timeout=120)
    check(r.stdout.decode().split("\n")[0] == "480 320", "ImageMagick sees the sample: %r" % r.stdout)


# ---------------------------------------------------------------------------------------------------
# errors
# ---------------------------------------------------------------------------------------------------


def keep_file(d, name):
    path = os.path.join(d, name)
    with open(path, "wb") as f:
        f.write(b"precious bytes")
    return path


def untouched(path):
    with open(path, "rb") as f:
        return f.read() == b"precious bytes"


def pnm(d, name, header, body_bytes):
    path = os.path.join(d, name)
    with open(path, "wb") as f:
        f.write(header.encode() + bytes(body_bytes))
    return path


@test("errors")
def failed_saves_keep_the_target(d):
    rgb = os.path.join(d, "rgb.png")
    write_png(rgb, 4, 4, 2, 8, rgb_rows(4, 4, lambda x, y: (x * 60, y * 60, 9)))
    three = os.path.join(d, "three.png")
    write_png(three, 3, 1, 2, 8, [bytes([0, 0, 0, 255, 255, 255, 255, 0, 0])])
    target = keep_file(d, "keep.psd")
    cases = [
        (["save", rgb, target, "--bpp", "8"], "palette or greyscale"),
        (["save", three, target, "--bpp", "1"], "two colours"),
        (["save", os.path.join(d, "missing.png"), target], "missing.png"),
        (["save", target, target], "not a PNG"),
        (["save", pnm(d, "short.pam", "P7\nWIDTH 4\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nENDHDR\n", 40), target], "shorter"),
        (["save", pnm(d, "maxval.ppm", "P6 4 4 7\n", 48), target], "maxval 7"),
        (["save", pnm(d, "tuple.pam", "P7\nWIDTH 4\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n", 48),
          target], "tuple type"),
        (["save", pnm(d, "huge.pgm", "P5 400000 1 255\n", 0), target], "size"),
    ]
    for args, message in cases:
        r = run(*args, expect=1)
        check(message in r.err, "%s: %s" % (args, r.err))
        check(untouched(target), "%s left the existing target alone" % args)
        check(leftovers(d) == [], "no temporary files after %s: %s" % (args, leftovers(d)))


@test("errors")
def layer_errors(d):
    comp = os.path.join(d, "c.png")
    write_png(comp, 8, 8, 3, 8, [bytes(8)] * 8, palette=[(1, 2, 3), (4, 5, 6)])
    other = os.path.join(d, "other.png")
    write_png(other, 2, 2, 3, 8, [bytes([0, 1])] * 2, palette=[(1, 2, 3), (9, 9, 9)])
    rgb = os.path.join(d, "rgb.png")
    write_png(rgb, 2, 2, 2, 8, rgb_rows(2, 2, lambda x, y: (x * 99, 0, y * 99)))
    small = os.path.join(d, "small.png")
    write_png(small, 1, 1, 0, 8, [bytes([3])])
    target = keep_file(d, "keep.psd")
    for args, message in [
        (["--bpp", "8", "--layer", other], "palette"),
        (["--bpp", "8", "--layer", rgb], "palette or greyscale"),
        (["--bpp", "24", "--layer", rgb, "--mask", small], "mask is 1 x 1"),
        (["--bpp", "24", "--layer", rgb, "--mask", rgb], "greyscale"),
    ]:
        r = run("save", comp, target, *args, expect=1)
        check(message in r.err, "%s: %s" % (args, r.err))
        check(untouched(target) and leftovers(d) == [], "target kept after %s" % args)


@test("errors")
def refused_documents(d):
    files = [corpus(n) for n in ("colormodes/4x4_16bit_multichannel.psd",)]
    if None in files:
        return "skipped: corpus not found"
    for path, code in zip(files, ("RESULT_UNSUPPORTED_MODE",)):
        r = run("convert", path, os.path.join(d, "x.png"), expect=1)
        check(path in r.err and code in r.err, r.err)
    check(os.listdir(d) == [], "nothing written")


@test("errors")
def failed_conversions_leave_no_output(d):
    s = sample(d)
    with open(s, "rb") as f:
        data = f.read()
    cut = os.path.join(d, "cut.psd")
    with open(cut, "wb") as f:
        f.write(data[:len(data) - 5000])
    target = keep_file(d, "keep.png")
    r = run("convert", cut, target, expect=1)
    check(cut in r.err and "RESULT_" in r.err, r.err)
    check(untouched(target) and leftovers(d) == [], "a failed conversion changes nothing")
    r = run("convert", s, os.path.join(d, "no", "such", "dir.png"), expect=1)
    check("dir.png" in r.err, r.err)
    r = run("info", "x" * 300 + ".psd", expect=1)
    check("too long" in r.err, "paths the codec cannot take are refused by name: " + r.err)


# ---------------------------------------------------------------------------------------------------
# progress
# ---------------------------------------------------------------------------------------------------


def run_with_tty_stderr(*args):
    master, slave = pty.openpty()
    env = dict(os.environ, PSDCODEC_LEAK_CHECK="1")
    p = subprocess.Popen([TOOL] + list(args), stdout=subprocess.DEVNULL, stderr=slave, stdin=subprocess.DEVNULL,
                         env=env)
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    return p.wait(timeout=240), b"".join(chunks).decode("utf-8", "replace")


@test("progress")
def progress_only_on_a_terminal(d):
    w, h = 1100, 1000
    png = os.path.join(d, "big.png")
    write_png(png, w, h, 2, 8, [bytes((x + y) % 256 for x in range(w)) * 3 for y in range(h)])
    psd = os.path.join(d, "big.psd")
    run("save", png, psd)
    code, err = run_with_tty_stderr("convert", psd, os.path.join(d, "big-tty.png"))
    check(code == 0 and "100%" in err, "progress on a terminal: %r" % err[-200:])
    r = run("convert", psd, os.path.join(d, "big-pipe.png"))
    check("%" not in r.err, "no progress when piped: %r" % r.err)
    code, err = run_with_tty_stderr("--quiet", "convert", psd, os.path.join(d, "big-quiet.png"))
    check(code == 0 and "%" not in err, "--quiet: no progress")


# ---------------------------------------------------------------------------------------------------
# tree: layer groups out (layers, info) and back in (save --from-layers), against psd-tools
# ---------------------------------------------------------------------------------------------------

LAYER_TREE_ORACLE = os.path.join(HERE, "..", "oracles", "layer_tree.py")


def psd_tools_trees(paths):
    """psd-tools' group tree of each path (tests/oracles/layer_tree.py), by path."""
    out = subprocess.run(["/usr/bin/python3", LAYER_TREE_ORACLE] + list(paths), stdout=subprocess.PIPE,
                         check=True, timeout=600).stdout
    return {j["file"]: j for j in map(json.loads, out.splitlines())}


def our_groups(j):
    return sorted([g["id"], g["name"], g["parent"], g["opacity"], g["blendKey"], g["visible"], g["open"]]
                  for g in j["groups"])


def nested(groups, layers, keep=None):
    """The tree as nested lists, bottom first, without record numbers: groups with their facts, layers by
    name (only the records in keep, when given). An empty layer name is saved as the codec's default name
    (VEXA and the layer's index): both read as None."""
    def name(n):
        return None if n == "" or re.fullmatch(r"VEXA *[0-9]+", n) else n

    def children(parent):
        items = [(g[0], ["group", g[1], g[3], g[4], g[5], g[6], children(g[0])]) for g in groups if g[2] == parent]
        items += [(r, ["layer", name(n)]) for r, n, p in layers if p == parent and (keep is None or r in keep)]
        return [item for _, item in sorted(items, key=lambda i: i[0])]
    return children(None)


@test("tree")
def corpus_trees_match_psd_tools_and_survive_a_round_trip(d):
    corpus("group.psd")  # raises CorpusMissing without the corpus
    with open(os.path.join(CORPUS_ROOT, "manifest.tsv")) as f:
        rows = [line.split("\t") for line in f.read().splitlines()]
    column = rows[0].index("layers")
    refused = {os.path.join(CORPUS_ROOT, r[0]) for r in rows[1:] if r[column] == "refuse"}
    paths = [os.path.join(CORPUS_ROOT, r[0]) for r in rows[1:] if r[0].endswith(".psd")]
    theirs = psd_tools_trees(paths)
    documents = groups = kept = lr_only = refusals = 0
    rebuilt_paths = {}
    for n, path in enumerate(paths):
        oracle = theirs[path]
        if not oracle["ok"]:
            continue
        if not oracle["groups"]:
            r = run("info", path, "--json", expect=None)
            check(r.code != 0 or json.loads(r.out)["groups"] == [], "%s: no groups for psd-tools, none here" % path)
            continue
        out, j = os.path.join(d, "doc%d" % n), None
        r = run("-q", "layers", path, out, expect=None)
        if not os.path.exists(os.path.join(out, "layers.json")):
            check(path in refused, "%s: layers failed: %s" % (path, r.err))
            refusals += 1  # a document the codec refuses as a whole (the manifest says so)
            continue
        with open(os.path.join(out, "layers.json"), encoding="utf-8") as f:
            j = json.load(f)
        if not j["layers"] and not j["groups"]:
            lr_only += 1  # layers only in an Lr16/Lr32 block, which this directory does not read
            continue
        documents += 1
        groups += len(j["groups"])
        check(j["version"] == 2, "layers.json version 2")
        check(our_groups(j) == oracle["groups"], "%s: groups\n ours %s\n psd-tools %s" %
              (path, our_groups(j), oracle["groups"]))
        parents = {r: p for r, _, p in oracle["layers"]}
        parents.update({g[0]: g[2] for g in oracle["groups"]})
        for layer in j["layers"]:
            check(parents.get(layer["recordIndex"], "missing") == layer["parent"],
                  "%s: layer %d under group %s, psd-tools says %s" %
                  (path, layer["index"], layer["parent"], parents.get(layer["recordIndex"])))
        info = json.loads(run("info", path, "--json").out)
        check(info["groups"] == j["groups"] and [l["parent"] for l in info["layers"]] ==
              [l["parent"] for l in j["layers"]], "%s: info --json lists the same tree" % path)
        rebuilt = os.path.join(d, "doc%d.psd" % n)
        run("-q", "save", "--from-layers", os.path.join(out, "layers.json"), rebuilt)
        exported = {l["recordIndex"] for l in j["layers"] if l["file"]}
        rebuilt_paths[rebuilt] = nested(oracle["groups"], oracle["layers"], exported)
    again = psd_tools_trees(rebuilt_paths)
    for rebuilt, want in rebuilt_paths.items():
        got = nested(again[rebuilt]["groups"], again[rebuilt]["layers"]) if again[rebuilt]["ok"] else None
        check(got == want, "%s: tree after save --from-layers\n got  %s\n want %s" % (rebuilt, got, want))
        kept += 1
    check(documents > 0, "the corpus has documents with groups")
    return "%d documents with %d groups as psd-tools shows them, %d rebuilt with the same tree; left out: %d " \
           "with layers only in Lr16/Lr32 blocks, %d the codec refuses" % (documents, groups, kept, lr_only, refusals)


def group_psd(path, records):
    """A 4 x 4 RGB document of the given records, bottom first: (name, kind) with kind None for a 1 x 1 layer,
    else the section divider type of an empty record (1 open, 2 closed, 3 closing record)."""
    body = b""
    data = b""
    for name, kind in records:
        rect = (0, 0, 1, 1) if kind is None else (0, 0, 0, 0)
        record = struct.pack(">iiiiH", *rect, 4)
        size = 1 if kind is None else 0
        for cid in (-1, 0, 1, 2):
            record += struct.pack(">hI", cid, 2 + size)
            data += b"\x00\x00" + bytes([200] * size)
        raw = name.encode("latin-1")
        pascal = bytes([len(raw)]) + raw
        pascal += bytes(-len(pascal) % 4)
        extra = struct.pack(">II", 0, 0) + pascal
        if kind is not None:
            extra += b"8BIMlsct" + struct.pack(">II", 12, kind) + b"8BIMpass"
        record += b"8BIMnorm" + bytes([255, 0, 8, 0]) + struct.pack(">I", len(extra)) + extra
        body += record
    layer_info = struct.pack(">h", len(records)) + body + data
    layer_info += bytes(len(layer_info) % 2)
    section = struct.pack(">I", len(layer_info)) + layer_info + struct.pack(">I", 0)
    header = b"8BPS" + struct.pack(">H", 1) + b"\x00" * 6 + struct.pack(">HIIHH", 3, 4, 4, 8, 3)
    with open(path, "wb") as f:
        f.write(header + struct.pack(">II", 0, 0) + struct.pack(">I", len(section)) + section + b"\x00\x00" +
                bytes(48))


@test("tree")
def hand_built_trees_and_damaged_nesting(d):
    END = ("</Layer group>", 3)
    cases = [
        # what, records bottom first, (group id, parent) pairs, parent of each layer by index, notes
        ("nested groups, an empty group, a group at the top",
          [("a", None), END, END, ("b", None), ("inner", 2), END, ("empty", 1), ("outer", 1), END, ("c", None),
          ("top", 1)],
         [(4, 7), (6, 7), (7, None), (10, None)], [None, 4, 10], []),
        ("a closing record without its group", [("a", None), END, ("b", None)], [], [None, None],
         ["closing record(s) without a group"]),
        ("a group without its closing record", [("a", None), ("g", 1), ("b", None)], [(1, None)], [1, None],
         ["without a closing record"]),
    ]
    for n, (what, records, want_groups, want_parents, notes) in enumerate(cases):
        psd = os.path.join(d, "case%d.psd" % n)
        group_psd(psd, records)
        out, j = os.path.join(d, "case%d" % n), None
        r = run("layers", psd, out)
        with open(os.path.join(out, "layers.json"), encoding="utf-8") as f:
            j = json.load(f)
        check([(g["id"], g["parent"]) for g in j["groups"]] == want_groups, "%s: groups %s" % (what, j["groups"]))
        check([l["parent"] for l in j["layers"]] == want_parents, "%s: layer parents %s" % (what, j["layers"]))
        for note in notes:
            check(note in r.err, "%s: noted (%s)" % (what, r.err))
        # Back in: the document psd-tools reads has the same tree.
        rebuilt = os.path.join(d, "case%d-rebuilt.psd" % n)
        run("save", "--from-layers", os.path.join(out, "layers.json"), rebuilt)
        again = psd_tools_trees([rebuilt])[rebuilt]
        ours = sorted([g["id"], g["name"], g["parent"], g["opacity"], g["blendKey"], g["visible"], g["open"]]
                      for g in j["groups"])
        want = nested(ours, [(l["recordIndex"], l["name"], l["parent"]) for l in j["layers"]])
        check(again["ok"] and nested(again["groups"], again["layers"]) == want,
              "%s: rebuilt tree %s, want %s" % (what, again, want))
    # Plain info prints the tree indented, top first.
    text = run("info", os.path.join(d, "case0.psd")).out.decode()
    tree = text[text.index("layers          (top first)"):].splitlines()[1:]
    check([line.split('"')[0] + line.split('"')[1] for line in tree] ==
          ["  group 10 top", "    layer 2 c", "  group 7 outer", "    group 6 empty", "    group 4 inner",
           "      layer 1 b", "  layer 0 a"], "indented tree: %s" % tree)


@test("tree")
def malformed_layers_json_is_refused_with_its_place(d):
    out = os.path.join(d, "split")
    psd = os.path.join(d, "g.psd")
    group_psd(psd, [("</Layer group>", 3), ("a", None), ("g", 1), ("b", None)])
    run("layers", psd, out)
    with open(os.path.join(out, "layers.json"), encoding="utf-8") as f:
        good = f.read()
    j = json.loads(good)

    def edit(fn):
        k = json.loads(good)
        fn(k)
        return json.dumps(k, indent=2)

    cases = [
        ("bad syntax", good.replace('"groups": [', '"groups": [,', 1), "syntax error"),
        ("a parent that does not exist", edit(lambda k: k["layers"][0].update(parent=7)), "layers[0].parent"),
        ("a cycle of parents",
         edit(lambda k: k["groups"].append(dict(k["groups"][0], id=9, parent=2)) or k["groups"][0].update(parent=9)),
         "inside itself"),
        ("a duplicate id", edit(lambda k: k["groups"].append(dict(k["groups"][0]))), "groups[1].id"),
        ("a field of the wrong type", edit(lambda k: k["groups"][0].update(opacity="full")), "groups[0].opacity"),
        ("a version this tool does not know", edit(lambda k: k.update(version=3)), "version"),
    ]
    for n, (what, text, fault) in enumerate(cases):
        path = os.path.join(out, "bad%d.json" % n)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        target = os.path.join(d, "bad%d.psd" % n)
        r = run("save", "--from-layers", path, target, expect=1)
        check(fault in r.err and "line " in r.err and ", column " in r.err, "%s: %s" % (what, r.err))
        check(not os.path.exists(target) and not leftovers(d), "%s: nothing written" % what)
    # Version 1 (no groups, no parents) is still read.
    v1 = dict(j, version=1)
    v1.pop("groups")
    for layer in v1["layers"]:
        layer.pop("parent")
    path = os.path.join(out, "v1.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(v1, f)
    run("save", "--from-layers", path, os.path.join(d, "v1.psd"))
    check(info_json(os.path.join(d, "v1.psd"))["groups"] == [], "a version 1 file gives a document without groups")


# ---------------------------------------------------------------------------------------------------


def main():
    global TOOL, WORK, CORPUS_ROOT, CORPUS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--corpus", default=CORPUS_ROOT, help="the real-file corpus (PSD_CORPUS_DIR overrides)")
    parser.add_argument("groups", nargs="*", help="groups to run (default: all): " + ", ".join(GROUPS))
    a = parser.parse_args()
    TOOL = os.path.abspath(a.tool)
    WORK = os.path.abspath(a.work)
    CORPUS_ROOT = os.path.abspath(os.environ.get("PSD_CORPUS_DIR") or a.corpus)
    CORPUS = os.path.join(CORPUS_ROOT, "psd-tools")
    required = os.environ.get("CI") == "true"
    missing = "real-file corpus not found at %s (set PSD_CORPUS_DIR)" % CORPUS_ROOT
    groups = a.groups or list(GROUPS)
    failures = 0
    for group in groups:
        # Cases skipped for want of the corpus, listed for scripts/test.sh's closing line.
        skipped_list = os.path.join(WORK, "skipped-%s.txt" % group)
        if os.path.exists(skipped_list):
            os.remove(skipped_list)
        if group not in GROUPS:
            print("unknown group " + group)
            return 2
        for fn in GROUPS[group]:
            d = os.path.join(WORK, group, fn.__name__)
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
            try:
                note = fn(d)
                print("ok   %s.%s%s" % (group, fn.__name__, " (%s)" % note if note else ""))
            except CorpusMissing:
                if required:
                    failures += 1
                    print("FAIL %s.%s: %s" % (group, fn.__name__, missing))
                else:
                    print("skip %s.%s: %s" % (group, fn.__name__, missing))
                    with open(skipped_list, "a") as f:
                        f.write("cli.%s\n" % group)
            except Exception:
                failures += 1
                print("FAIL %s.%s\n%s" % (group, fn.__name__, traceback.format_exc()))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
