#!/usr/bin/python3
"""Independent reference for the corpus layer tests.

  layers_dump.py CORPUS_DIR OUT.txt OUT.bin FILE...

For every FILE (relative to CORPUS_DIR) writes text lines to OUT.txt; every value is one token, text as hex:

  F path mode depth records oracle            oracle 1 when psd-tools read the file, else 0
  L index top left bottom right maskLength ids   from the record bytes themselves
    opacity clipping flags blendHex nameHex      from psd-tools (name '-' when it offers none, '.' when empty)
    maskTop maskLeft maskBottom maskRight maskDefault
  C id width height fnv offset compression     one per channel of the layer before it, from psd-tools
  R offset                                     Lab layers: their L, a, b planes converted to sRGB by LittleCMS

The layers are those of the layer info or, when it holds none, of the Lr16 block of a 16-bit document or the
Lr32 block of a 32-bit one. fnv is a 64-bit Horner hash (digest below) of the channel's stored samples as
psd-tools decodes them; offset is where the samples were copied into OUT.bin, or -1 when they were not (the
channels of CMYK and Lab layers, of 16- and 32-bit documents and user masks are copied). 16-bit samples are
copied as stored (big-endian); 32-bit floats are copied as their 16-bit encoding, big-endian: clamped to
[0, 1], colour channels through the sRGB transfer curve, transparency and masks linear, round(65535 x v).
The R line holds width x height x 3 bytes at offset, reduced to 8 bits first (s // 257) and converted with
relative colorimetric intent and black point compensation. flags holds bit 0 transparency protected, bit 1
visible, bits 2 and 3 as stored. The name is the Unicode name when the layer has one, else the Pascal name
read as Windows-1252 and cut before any "8BIM".
"""
import struct
import sys
import warnings

import numpy

warnings.simplefilter("ignore")
import logging  # noqa: E402

logging.disable(logging.CRITICAL)

from psd_tools.constants import Tag  # noqa: E402
from psd_tools.psd import PSD  # noqa: E402


PRIME = 0x100000001B3


def digest(data):
    """Horner hash modulo 2**64: h = h * PRIME + byte over the samples, starting from their count."""
    samples = numpy.frombuffer(data, dtype=numpy.uint8).astype(numpy.uint64)
    n = len(samples)
    with numpy.errstate(over="ignore"):
        powers = numpy.cumprod(numpy.full(n + 1, PRIME, dtype=numpy.uint64))  # PRIME ** 1 .. n + 1
        # count * PRIME**n + sum(byte_i * PRIME**(n - 1 - i))
        weights = numpy.concatenate(([numpy.uint64(1)], powers[:n]))[::-1]
        total = numpy.uint64(n) * weights[0] + numpy.sum(samples * weights[1:], dtype=numpy.uint64)
    return "%016x" % int(total)


# Tagged blocks whose length takes 8 bytes in large (version 2) documents.
LONG_KEYS = (b"LMsk", b"Lr16", b"Lr32", b"Layr", b"Mt16", b"Mt32", b"Mtrn", b"Alph", b"FMsk", b"lnk2",
             b"FEid", b"FXid", b"PxSD")


def large(data):
    return struct.unpack(">H", data[4:6])[0] == 2


def length_field(data, p, size):
    return struct.unpack(">Q" if size == 8 else ">I", data[p:p + size])[0]


def layer_info_start(data):
    """Position of the layer count: after the layer info length or, when that is 0, in the Lr16 / Lr32
    block (tagged blocks padded to 4 after the global layer mask information). Large documents keep the
    section and layer info lengths, and those of the long tagged blocks, in 8 bytes."""
    wide = 8 if large(data) else 4
    p = 26
    p += 4 + struct.unpack(">I", data[p:p + 4])[0]
    p += 4 + struct.unpack(">I", data[p:p + 4])[0]
    section = length_field(data, p, wide)
    if section == 0:
        return None
    if length_field(data, p + wide, wide) != 0:
        return p + 2 * wide
    key = {16: b"Lr16", 32: b"Lr32"}.get(struct.unpack(">H", data[22:24])[0])
    end = p + wide + section
    q = p + 2 * wide
    q += 4 + struct.unpack(">I", data[q:q + 4])[0]
    while key and q + 12 <= end and data[q:q + 4] in (b"8BIM", b"8B64"):
        size = 8 if wide == 8 and data[q + 4:q + 8] in LONG_KEYS else 4
        length = length_field(data, q + 8, size)
        if data[q + 4:q + 8] == key:
            return q + 8 + size
        q += 8 + size + (length + 3) // 4 * 4
    return None


def raw_records(data):
    """Rectangles, channel ids and mask data lengths straight from the bytes."""
    start = layer_info_start(data)
    if start is None:
        return []
    count = abs(struct.unpack(">h", data[start:start + 2])[0])
    entry = 10 if large(data) else 6  # channel id and its data length (8 bytes in large documents)
    q = start + 2
    records = []
    for _ in range(count):
        top, left, bottom, right = struct.unpack(">4i", data[q:q + 16])
        n = struct.unpack(">H", data[q + 16:q + 18])[0]
        ids = [struct.unpack(">h", data[q + 18 + entry * k:q + 20 + entry * k])[0] for k in range(n)]
        extra = q + 18 + entry * n + 16
        extra_length = struct.unpack(">I", data[extra - 4:extra])[0]
        mask_length = struct.unpack(">I", data[extra:extra + 4])[0]
        records.append((top, left, bottom, right, mask_length, ids))
        q = extra + extra_length
    return records


def psd_layer_info(psd):
    info = psd.layer_and_mask_information.layer_info
    if info is not None and info.layer_records:
        return info
    blocks = psd.layer_and_mask_information.tagged_blocks
    key = {16: Tag.LAYER_16, 32: Tag.LAYER_32}.get(psd.header.depth)
    if blocks is not None and key is not None and key in blocks:
        return blocks.get_data(key)
    return info


def encode_floats(samples, colour):
    """32-bit floats (big-endian) as the 16-bit values the codec is to deliver, big-endian."""
    v = numpy.nan_to_num(numpy.frombuffer(samples, dtype=">f4").astype(numpy.float64), nan=0.0)
    v = numpy.clip(v, 0.0, 1.0)
    if colour:
        v = numpy.where(v <= 0.0031308, v * 12.92, 1.055 * numpy.power(v, 1.0 / 2.4) - 0.055)
    return numpy.round(v * 65535.0).astype(">u2").tobytes()


def lab_to_rgb(planes, width, height, depth):
    """L, a, b planes to sRGB with LittleCMS, as the composite reference converts Lab."""
    from PIL import Image, ImageCms

    reduced = [numpy.frombuffer(p, dtype=">u2" if depth == 16 else numpy.uint8) for p in planes]
    reduced = [(p // 257 if depth == 16 else p).astype(numpy.uint8) for p in reduced]
    lab_bytes = numpy.stack([reduced[0], reduced[1] ^ 0x80, reduced[2] ^ 0x80], axis=-1)
    image = Image.frombytes("LAB", (width, height), lab_bytes.tobytes())
    flags = ImageCms.FLAGS["NOTPRECALC"] | ImageCms.FLAGS["BLACKPOINTCOMPENSATION"]
    transform = ImageCms.buildTransform(ImageCms.createProfile("LAB", 5000), ImageCms.createProfile("sRGB"),
                                        "LAB", "RGB", 1, flags)
    return ImageCms.applyTransform(image, transform).tobytes()


def expected_name(record):
    unicode_name = record.tagged_blocks.get_data(Tag.UNICODE_LAYER_NAME) if record.tagged_blocks else None
    if unicode_name is not None:
        return unicode_name.split("\x00")[0][:259]
    raw = record.name.encode("latin-1")
    cut = raw.find(b"8BIM")
    if cut == 0 or not raw:
        return None
    if cut > 0:
        raw = raw[:cut]
    try:
        return raw.decode("cp1252").split("\x00")[0]
    except UnicodeDecodeError:
        return None


def main():
    corpus, out_text, out_bin = sys.argv[1:4]
    with open(out_text, "w") as text, open(out_bin, "wb") as blob:
        for path in sys.argv[4:]:
            with open(corpus + "/" + path, "rb") as f:
                data = f.read()
            mode = struct.unpack(">H", data[24:26])[0]
            depth = struct.unpack(">H", data[22:24])[0]
            try:
                records = raw_records(data)
            except Exception:
                records = []
            try:
                with open(corpus + "/" + path, "rb") as f:
                    psd = PSD.read(f, encoding="latin-1")
                info = psd_layer_info(psd)
                layers = list(zip(info.layer_records, info.channel_image_data)) if info else []
                oracle = len(layers) == len(records)
            except Exception:
                layers, oracle = [], False
            text.write("F %s %d %d %d %d\n" % (path, mode, depth, len(records), 1 if oracle else 0))
            for i, (top, left, bottom, right, mask_length, ids) in enumerate(records):
                line = "L %d %d %d %d %d %d %s" % (i, top, left, bottom, right, mask_length,
                                                   ",".join(str(c) for c in ids) or "-")
                if not oracle:
                    text.write(line + " -\n")
                    continue
                record, channels = layers[i]
                flags = record.flags
                flag_bits = (int(flags.transparency_protected) | (int(flags.visible) << 1) |
                             (int(flags.obsolete) << 2) | (int(flags.photoshop_v5_later) << 3))
                name = expected_name(record)
                mask = record.mask_data
                mask_fields = (mask.top, mask.left, mask.bottom, mask.right, mask.background_color) if mask else (
                    0, 0, 0, 0, 0)
                text.write(line + " %d %d %d %s %s %d %d %d %d %d\n" % (
                    (record.opacity, int(record.clipping), flag_bits, record.blend_mode.value.hex(),
                     "-" if name is None else ("." if name == "" else name.encode("utf-16-be", "surrogatepass").hex())) + mask_fields))
                lab = {}
                for (width, height), info_entry, channel in zip(record.channel_sizes, record.channel_info,
                                                                channels):
                    channel_id = int(info_entry.id)
                    compression = int(channel.compression)
                    sample_bytes = {16: 2, 32: 4}.get(depth, 1)
                    try:
                        samples = channel.get_data(width, height, depth, psd.header.version)
                        samples = bytes(samples[:width * height * sample_bytes])
                    except Exception:
                        text.write("C %d %d %d - -1 %d\n" % (channel_id, width, height, compression))
                        continue
                    offset = -1
                    if mode in (4, 9) or depth != 8 or channel_id < -1:
                        offset = blob.tell()
                        colour = 0 <= channel_id <= 3
                        blob.write(encode_floats(samples, colour) if depth == 32 else samples)
                    if mode == 9 and 0 <= channel_id <= 2 and (width, height) == (right - left, bottom - top):
                        lab[channel_id] = samples
                    text.write("C %d %d %d %s %d %d\n" % (channel_id, width, height, digest(samples), offset,
                                                          compression))
                if len(lab) == 3 and right > left and bottom > top:
                    offset = blob.tell()
                    blob.write(lab_to_rgb([lab[0], lab[1], lab[2]], right - left, bottom - top, depth))
                    text.write("R %d\n" % offset)


if __name__ == "__main__":
    main()
