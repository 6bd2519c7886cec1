#!/usr/bin/python3
"""Independent reference for the composite tests.

  psd_composite.py planes FILE.psd
      Writes the stored planes of the image data section, as psd-tools decodes them, to standard output:
      every channel of the header one after the other, each rows x ((columns x depth + 7) / 8) bytes.

  psd_composite.py rgb FILE.psd [--profile CMYK.icc | --embedded] [--intent N] [--bpc] [--optimised]
      Writes the CMYK or Lab planes converted to sRGB by LittleCMS (PIL.ImageCms): three bytes per pixel,
      top row first. 16-bit samples are first reduced to 8 bits (s // 257). CMYK samples are stored as
      inverted inks and are turned back into ink amounts first; without --profile the plain formula
      R = (255 - C)(255 - K) / 255 (and so on) is used. Lab (L = v x 100 / 255, a and b = v - 128) goes
      through the built-in D50 Lab profile. The transform is LittleCMS's full pipeline unless --optimised
      asks for its precalculated approximation. --embedded takes the CMYK profile of the file's own image
      resource 1039, as psd-tools reads it.

Exit status 2 when the file cannot be decoded by psd-tools (the caller decides whether that is a quirk).
"""
import argparse
import struct
import sys

import numpy
from psd_tools.psd import PSD


class SectionWalk:
    """The header and image data of a file whose other sections psd-tools cannot parse (for example
    tagged blocks it does not know): the sections are skipped by their lengths, and the image data is
    decoded by psd-tools' own decompressor."""

    def __init__(self, data):
        from psd_tools.psd.header import FileHeader

        self.header = FileHeader.frombytes(data[:26])
        position = 26
        for _ in range(3):
            (length,) = struct.unpack(">I", data[position:position + 4])
            position += 4 + length
        (compression,) = struct.unpack(">H", data[position:position + 2])
        self.image_data = RawImageData(compression, data[position + 2:])


class RawImageData:
    def __init__(self, compression, data):
        self.compression = compression
        self.data = data

    def get_data(self, header):
        from psd_tools.compression import decompress

        data = decompress(self.data, self.compression, header.width, header.height * header.channels,
                          header.depth, header.version)
        plane = len(data) // header.channels
        return [data[i * plane:(i + 1) * plane] for i in range(header.channels)]


def read_document(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        return PSD.frombytes(data)
    except (AssertionError, ValueError, EOFError, IOError, IndexError, KeyError) as error:
        print("psd-tools cannot parse %s (%s); walking its sections by length" % (path, error), file=sys.stderr)
        return SectionWalk(data)


def stored_planes(psd):
    header = psd.header
    row_bytes = (header.width * header.depth + 7) // 8
    plane_bytes = row_bytes * header.height
    if header.depth == 1 and int(psd.image_data.compression) == 0:
        # psd-tools sizes raw 1-bit data as one byte per pixel; take the rows as stored.
        data = psd.image_data.data[: plane_bytes * header.channels]
        return [data[i * plane_bytes:(i + 1) * plane_bytes] for i in range(header.channels)]
    planes = psd.image_data.get_data(header)
    return [bytes(p[:plane_bytes]) for p in planes]


def to_8bit(plane, depth):
    samples = numpy.frombuffer(plane, dtype=">u2" if depth == 16 else numpy.uint8)
    return (samples // 257 if depth == 16 else samples).astype(numpy.uint8)


def embedded_profile(psd):
    import io

    from psd_tools.constants import Resource

    block = psd.image_resources.get(Resource.ICC_PROFILE)
    if block is None:
        raise SystemExit("--embedded: the file has no ICC profile resource")
    return io.BytesIO(bytes(block.data))


def convert(psd, profile, intent, bpc, optimised):
    from PIL import Image, ImageCms

    header = psd.header
    mode = int(header.color_mode)
    size = (header.width, header.height)
    planes = [to_8bit(p, header.depth) for p in stored_planes(psd)]
    srgb = ImageCms.createProfile("sRGB")
    # By default the full pipeline, not LittleCMS's optimised grid approximation of it.
    flags = (0 if optimised else ImageCms.FLAGS["NOTPRECALC"]) | (ImageCms.FLAGS["BLACKPOINTCOMPENSATION"] if bpc else 0)
    if mode == 4:
        inks = numpy.stack([255 - p for p in planes[:4]], axis=-1)
        if not profile:
            keep = 255 - inks[:, 3:4].astype(numpy.uint32)
            rgb = (255 - inks[:, :3].astype(numpy.uint32)) * keep // 255
            return rgb.astype(numpy.uint8).tobytes()
        image = Image.frombytes("CMYK", size, inks.tobytes())
        source = embedded_profile(psd) if profile == "embedded" else profile
        transform = ImageCms.buildTransform(ImageCms.getOpenProfile(source), srgb, "CMYK", "RGB", intent, flags)
    elif mode == 9:
        # PIL keeps a and b as signed bytes; the file stores them offset by 128.
        lab_bytes = numpy.stack([planes[0], planes[1] ^ 0x80, planes[2] ^ 0x80], axis=-1)
        image = Image.frombytes("LAB", size, lab_bytes.tobytes())
        lab = ImageCms.createProfile("LAB", 5000)
        transform = ImageCms.buildTransform(lab, srgb, "LAB", "RGB", intent, flags)
    else:
        raise SystemExit("rgb: only CMYK and Lab documents are converted")
    return ImageCms.applyTransform(image, transform).tobytes()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["planes", "rgb"])
    parser.add_argument("file")
    parser.add_argument("--profile", default="")
    parser.add_argument("--embedded", action="store_const", const="embedded", dest="profile")
    parser.add_argument("--intent", type=int, default=0)
    parser.add_argument("--bpc", action="store_true")
    parser.add_argument("--optimised", action="store_true")
    args = parser.parse_args()
    try:
        psd = read_document(args.file)
        if args.what == "planes":
            out = b"".join(stored_planes(psd))
        else:
            out = convert(psd, args.profile, args.intent, args.bpc, args.optimised)
    except (AssertionError, ValueError, EOFError, IOError, IndexError, KeyError) as error:
        print("psd-tools cannot decode %s: %s" % (args.file, error), file=sys.stderr)
        return 2
    sys.stdout.buffer.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
