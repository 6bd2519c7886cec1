#!/usr/bin/python3
"""End-to-end tests of colour profiles in psdcodec, against LittleCMS through another binding.

Pillow's ImageCms (Debian python3-pil) is the oracle for conversions; the profiles are taken from the
files by a reader of the resource section written here. Runs on the real-file corpus and on files made
here; same harness and options as cli_test.py:

    colour_test.py --tool build/tools/psdcodec --work DIR [--corpus DIR] colour
"""

import collections
import io
import json
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_test as base  # noqa: E402
from cli_test import check, run, test  # noqa: E402

MODES = {1: "grey", 2: "indexed", 3: "RGB", 4: "CMYK", 9: "Lab"}


def document_profile(path):
    """(mode, depth, profile bytes or None) from the header and the image resource section."""
    with open(path, "rb") as f:
        d = f.read()
    if d[:4] != b"8BPS" or struct.unpack(">H", d[4:6])[0] != 1:
        return None
    depth, mode = struct.unpack(">HH", d[22:26])
    pos = 30 + struct.unpack(">I", d[26:30])[0]
    length, = struct.unpack(">I", d[pos:pos + 4])
    pos += 4
    end = pos + length
    while pos + 12 <= end:
        signature, rid, n = d[pos:pos + 4], struct.unpack(">H", d[pos + 4:pos + 6])[0], d[pos + 6]
        pos += 7 + (n + 1 if n % 2 == 0 else n)
        size, = struct.unpack(">I", d[pos:pos + 4])
        pos += 4
        if signature == b"8BIM" and rid == 1039:
            return mode, depth, d[pos:pos + size]
        pos += size + (size & 1)
    return mode, depth, None


def png_chunks(path):
    with open(path, "rb") as f:
        d = f.read()
    pos, chunks = 8, collections.defaultdict(list)
    while pos < len(d):
        n, = struct.unpack(">I", d[pos:pos + 4])
        chunks[d[pos + 4:pos + 8]].append(d[pos + 8:pos + 8 + n])
        pos += 12 + n
    return chunks


def png_profile(path):
    chunks = png_chunks(path)
    if b"iCCP" not in chunks:
        return None
    body = chunks[b"iCCP"][0]
    return zlib.decompress(body[body.index(b"\0") + 2:])


def cms():
    from PIL import ImageCms
    return ImageCms


def to_srgb_reference(png, profile):
    """(the PNG's colour samples, Pillow's conversion of them from profile to sRGB), both 8-bit (16-bit
    samples rounded to 8 bits), relative colorimetric with black point compensation; grey compares with
    the red of Pillow's RGB result."""
    from PIL import Image
    ImageCms = cms()
    grey = png.type in (0, 4)
    colour = 1 if grey else 3
    got = [v for p in png.rgba8() for v in p[:colour]]
    image = Image.frombytes("L" if grey else "RGB", (png.width, png.height), bytes(got))
    transform = ImageCms.buildTransform(ImageCms.ImageCmsProfile(io.BytesIO(profile)), ImageCms.createProfile("sRGB"),
                                        "L" if grey else "RGB", "RGB", 1,
                                        ImageCms.FLAGS["BLACKPOINTCOMPENSATION"])
    out = ImageCms.applyTransform(image, transform).tobytes()
    ref = [out[3 * i + k] for i in range(png.width * png.height) for k in range(colour)]
    return got, ref


def worst(a, b):
    return max((abs(x - y) for x, y in zip(a, b)), default=0)


@test("colour")
def corpus_profiles_reach_the_pngs(d):
    """Every corpus document with a profile: info reports it, its PNG carries it (grey, indexed, RGB) or sRGB
    (CMYK, Lab), and --to-srgb converts exactly the documents not in sRGB, matching LittleCMS within 2."""
    if not os.path.isfile(os.path.join(base.CORPUS_ROOT, "manifest.tsv")):
        raise base.CorpusMissing()
    ImageCms = cms()
    with open(os.path.join(base.CORPUS_ROOT, "manifest.tsv")) as f:
        paths = [line.split("\t")[0] for line in f.read().splitlines()[1:]]
    have, carried, converted = collections.Counter(), collections.Counter(), collections.Counter()
    passed = set()
    for rel in paths:
        path = os.path.join(base.CORPUS_ROOT, rel)
        facts = document_profile(path)
        if facts is None or facts[2] is None:
            continue
        mode, depth, profile = facts
        kind = "%s %d-bit" % (MODES.get(mode, "mode %d" % mode), depth)
        have[kind] += 1
        j = base.info_json(path)["iccProfile"]
        check(j is not None and j["size"] == len(profile), "%s: info reports the profile: %s" % (rel, j))
        description = ImageCms.getProfileDescription(ImageCms.ImageCmsProfile(io.BytesIO(profile))).strip()
        check(j["description"] == description, "%s: description %r, LittleCMS says %r" % (rel, j, description))
        out = os.path.join(d, "out.png")
        if run("convert", path, out, expect=None).code != 0:
            continue  # a document the codec does not load
        chunks = png_chunks(out)
        if mode in (1, 2, 3) and depth != 32:
            check(png_profile(out) == profile, "%s: the PNG carries the document's profile" % rel)
            carried[kind] += 1
            if profile in passed:
                continue  # a profile already seen to pass unchanged
            srgb_out = os.path.join(d, "srgb.png")
            run("convert", path, srgb_out, "--to-srgb")
            after = base.read_png(srgb_out)
            if b"sRGB" in png_chunks(srgb_out):
                check(png_profile(srgb_out) is None, "%s: sRGB output carries no iCCP" % rel)
                check(after.type == base.read_png(out).type, "%s: --to-srgb keeps the PNG's kind" % rel)
                got, ref = to_srgb_reference(base.read_png(out), profile)
                got = to_srgb_reference(after, profile)[0]
                check(worst(got, ref) <= 2, "%s: --to-srgb %d levels from LittleCMS" % (rel, worst(got, ref)))
                converted[kind] += 1
            else:
                # Passed unchanged: the profile must be sRGB in effect.
                check(png_profile(srgb_out) == profile, "%s: unchanged output keeps its profile" % rel)
                got, ref = to_srgb_reference(after, profile)
                check(worst(got, ref) <= 2, "%s: left unchanged but %d levels from sRGB" % (rel, worst(got, ref)))
                passed.add(profile)
        else:
            check(b"sRGB" in chunks and b"iCCP" not in chunks, "%s: converted to sRGB, tagged sRGB" % rel)
            carried[kind] += 1
    check(sum(have.values()) > 0, "the corpus has documents with profiles")
    return "; ".join("%s: %d with a profile, %d out with it, %d converted by --to-srgb" %
                     (k, have[k], carried[k], converted[k]) for k in sorted(have))


def first_with(mode, depth, layered=False, exclude=b"sRGB IEC61966-2.1"):
    if not os.path.isfile(os.path.join(base.CORPUS_ROOT, "manifest.tsv")):
        raise base.CorpusMissing()
    with open(os.path.join(base.CORPUS_ROOT, "manifest.tsv")) as f:
        rows = [line.split("\t") for line in f.read().splitlines()[1:]]
    for row in rows:
        if int(row[3]) != mode or int(row[4]) != depth or (layered and int(row[9]) <= 0):
            continue
        path = os.path.join(base.CORPUS_ROOT, row[0])
        facts = document_profile(path)
        if facts and facts[2] and exclude not in facts[2]:
            return path, facts[2]
    return None, None


@test("colour")
def profile_bytes_round_trip_through_convert_and_save(d):
    if not os.path.isfile(os.path.join(base.CORPUS_ROOT, "manifest.tsv")):
        raise base.CorpusMissing()
    for layered in (False, True):
        path, profile = first_with(3, 8, layered=layered, exclude=b"\0\0no")
        check(path is not None, "an RGB corpus document with a profile")
        png, psd = os.path.join(d, "c.png"), os.path.join(d, "c.psd")
        run("convert", path, png)
        run("save", png, psd)
        check(document_profile(psd)[2] == profile, "%s: convert then save keeps the bytes" % path)
        if layered:
            out = os.path.join(d, "layers")
            run("layers", path, out)
            for name in os.listdir(out):
                if name.endswith(".png") and "mask" not in name:
                    check(png_profile(os.path.join(out, name)) == profile, "%s carries the profile" % name)
            rebuilt = os.path.join(d, "rebuilt.psd")
            run("save", "--from-layers", os.path.join(out, "layers.json"), rebuilt)
            check(document_profile(rebuilt)[2] == profile, "layers then save --from-layers keeps the profile")
            with open(os.path.join(out, "layers.json")) as f:
                listing = json.load(f)
            del listing["composite"]
            with open(os.path.join(out, "layers.json"), "w") as f:
                json.dump(listing, f)
            run("save", "--from-layers", os.path.join(out, "layers.json"), rebuilt)
            check(document_profile(rebuilt)[2] == profile, "without composite.png: the first layer's profile")


def made_profile():
    """An RGB profile written by LittleCMS (its sRGB)."""
    ImageCms = cms()
    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


@test("colour")
def save_takes_fitting_profiles_only(d):
    """An RGB PNG's profile goes into an RGB document; --icc attaches one and refuses what does not fit; a
    grey PNG saved as indexed keeps none, with a note; PAM output says the profile is not carried."""
    rgb_profile = made_profile()
    icc = os.path.join(d, "rgb.icc")
    with open(icc, "wb") as f:
        f.write(rgb_profile)
    png = os.path.join(d, "plain.png")
    base.write_png(png, 3, 2, 2, 8, base.rgb_rows(3, 2, lambda x, y: (x * 80, y * 100, 7)))
    psd = os.path.join(d, "plain.psd")
    run("save", png, psd)
    check(document_profile(psd)[2] is None, "no profile, none embedded")
    run("save", png, psd, "--icc", icc)
    check(document_profile(psd)[2] == rgb_profile, "--icc embeds the file's bytes")
    j = base.info_json(psd)["iccProfile"]
    check(j and j["size"] == len(rgb_profile) and "ignored" not in j, "info: %s" % j)
    # The profile comes back out byte for byte, and PAM says it cannot carry it.
    back = os.path.join(d, "back.png")
    run("convert", psd, back)
    check(png_profile(back) == rgb_profile, "convert carries the embedded profile")
    r = run("convert", psd, os.path.join(d, "back.pam"))
    check("PAM has no place for a colour profile" in r.err, "PAM note: %s" % r.err)

    grey_path, grey_profile = first_with(1, 8, exclude=b"\0\0no")
    if grey_path:
        grey_icc = os.path.join(d, "grey.icc")
        with open(grey_icc, "wb") as f:
            f.write(grey_profile)
        r = run("save", png, psd, "--icc", grey_icc, expect=1)
        check("not an RGB profile" in r.err, "--icc with a grey profile in an RGB document: %s" % r.err)
        grey_png = os.path.join(d, "grey.png")
        run("convert", grey_path, grey_png)
        check(png_profile(grey_png) == grey_profile, "grey PNG with its grey profile")
        indexed = os.path.join(d, "indexed.psd")
        r = run("save", grey_png, indexed)
        check(document_profile(indexed)[2] is None and "takes no profile" in r.err,
              "grey PNG saved as indexed: no profile, a note: %s" % r.err)


def hostile_document(path, resource):
    """A 2 x 1 RGB document, raw composite, with the given resource section blocks."""
    header = b"8BPS" + struct.pack(">H", 1) + b"\x00" * 6 + struct.pack(">HIIHH", 3, 1, 2, 8, 3)
    body = header + struct.pack(">I", 0) + struct.pack(">I", len(resource)) + resource + struct.pack(">I", 0)
    body += b"\x00\x00" + bytes([10, 20, 30, 40, 50, 60])
    with open(path, "wb") as f:
        f.write(body)


def block(rid, data):
    return b"8BIM" + struct.pack(">HBBI", rid, 0, 0, len(data)) + data + (b"\x00" if len(data) % 2 else b"")


@test("colour")
def damaged_profiles_are_ignored_with_a_note(d):
    rgb_profile = made_profile()
    cases = [
        ("garbage", block(1039, b"not a profile at all"), "LittleCMS cannot open it"),
        # After a resolution block, which the query's walk stops at: a cut block there fails the query.
        ("cut", block(1005, struct.pack(">HHHHHHHH", 72, 0, 1, 1, 72, 0, 1, 1)) + block(1039, rgb_profile)[:-40],
         "runs past the end"),
    ]
    grey_path, grey_profile = first_with(1, 8, exclude=b"\0\0no")
    if grey_path:
        cases.append(("wrong colour space", block(1039, grey_profile), "does not fit"))
    for name, resource, why in cases:
        path = os.path.join(d, name.replace(" ", "-") + ".psd")
        hostile_document(path, resource)
        j = base.info_json(path)["iccProfile"]
        check(j is not None and why in j.get("ignored", ""), "%s: info says why: %s" % (name, j))
        out = os.path.join(d, "out.png")
        run("convert", path, out)
        check(png_profile(out) is None, "%s: nothing carried" % name)
        check(base.read_png(out).pixels() == [(10, 30, 50), (20, 40, 60)], "%s: pixels unchanged" % name)


if __name__ == "__main__":
    sys.exit(base.main())
