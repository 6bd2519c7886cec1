#!/usr/bin/python3
"""A saved document as psd-tools reads it, for the command-line tests.

usage: psd_planes.py FILE.psd

Prints one JSON object: header (channels, height, width, depth, mode), composite (one hex string per stored
plane, samples as stored: 16-bit ones big-endian), lr16 (true when the layers come from an Lr16 block) and
layers, each with name, bbox [left, top, right, bottom], opacity, blend_mode and channels ({id: hex})."""
import json
import sys
import warnings

warnings.simplefilter("ignore")

from psd_tools import PSDImage  # noqa: E402


def main(path):
    psd = PSDImage.open(path)
    record = psd._record
    header = record.header
    info = record._get_layer_info()
    out = {
        "header": {"channels": header.channels, "height": header.height, "width": header.width,
                   "depth": header.depth, "mode": int(header.color_mode)},
        "composite": [plane.hex() for plane in record.image_data.get_data(header)],
        "lr16": info is not record.layer_and_mask_information.layer_info,
        "layers": [],
    }
    records = [] if info is None or info.layer_records is None else list(info.layer_records)
    by_record = {id(layer._record): layer for layer in psd.descendants(include_clip=True)}
    for index, layer in enumerate(records):
        api = by_record.get(id(layer))
        width, height = layer.right - layer.left, layer.bottom - layer.top
        channels = {}
        for channel_info, data in zip(layer.channel_info, info.channel_image_data[index]):
            channels[str(int(channel_info.id))] = data.get_data(width, height, header.depth, header.version).hex()
        out["layers"].append({"name": api.name if api is not None else None,
                              "bbox": [layer.left, layer.top, layer.right, layer.bottom],
                              "opacity": layer.opacity, "blend_mode": layer.blend_mode.value.decode("latin-1"),
                              "channels": channels})
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
