#!/usr/bin/python3
"""Independent reference for the corpus layer tests.

  layers_dump.py CORPUS_DIR OUT.txt OUT.bin FILE...

For every FILE (relative to CORPUS_DIR) writes text lines to OUT.txt; every value is one token, text as hex:

  F path mode depth records oracle            oracle 1 when psd-tools read the file, else 0
  L index top left bottom right maskLength ids   from the record bytes themselves
    opacity clipping flags blendHex nameHex      from psd-tools (name '-' when it offers none, '.' when empty)
    maskTop maskLeft maskBottom maskRight maskDefault
  C id width height fnv offset                 one per channel of the layer before it, from psd-tools

fnv is a 64-bit Horner hash (digest below) of the channel's stored samples as psd-tools decodes them; offset is where
the samples were copied into OUT.bin, or -1 when they were not (only CMYK layers and user masks are copied).
flags holds bit 0 transparency protected, bit 1 visible, bits 2 and 3 as stored. The name is the Unicode
name when the layer has one, else the Pascal name read as Windows-1252 and cut before any "8BIM".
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


def raw_records(data):
    """Rectangles, channel ids and mask data lengths straight from the bytes."""
    p = 26
    p += 4 + struct.unpack(">I", data[p:p + 4])[0]
    p += 4 + struct.unpack(">I", data[p:p + 4])[0]
    if struct.unpack(">I", data[p:p + 4])[0] == 0:
        return []
    count = abs(struct.unpack(">h", data[p + 8:p + 10])[0])
    q = p + 10
    records = []
    for _ in range(count):
        top, left, bottom, right = struct.unpack(">4i", data[q:q + 16])
        n = struct.unpack(">H", data[q + 16:q + 18])[0]
        ids = [struct.unpack(">h", data[q + 18 + 6 * k:q + 20 + 6 * k])[0] for k in range(n)]
        extra = q + 18 + 6 * n + 16
        extra_length = struct.unpack(">I", data[extra - 4:extra])[0]
        mask_length = struct.unpack(">I", data[extra:extra + 4])[0]
        records.append((top, left, bottom, right, mask_length, ids))
        q = extra + extra_length
    return records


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
                info = psd.layer_and_mask_information.layer_info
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
                for (width, height), info_entry, channel in zip(record.channel_sizes, record.channel_info,
                                                                channels):
                    channel_id = int(info_entry.id)
                    try:
                        samples = channel.get_data(width, height, depth, psd.header.version)
                        samples = bytes(samples[:width * height])
                    except Exception:
                        text.write("C %d %d %d - -1\n" % (channel_id, width, height))
                        continue
                    offset = -1
                    if mode == 4 or channel_id == -2:
                        offset = blob.tell()
                        blob.write(samples)
                    text.write("C %d %d %d %s %d\n" % (channel_id, width, height, digest(samples), offset))


if __name__ == "__main__":
    main()
