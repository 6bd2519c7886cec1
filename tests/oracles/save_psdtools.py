#!/usr/bin/python3
"""Checks a saved PSD file against what the saver meant to write, as psd-tools reads it.

usage: save_psdtools.py EXPECTED.json FILE.psd

EXPECTED holds: header (version, channels, height, width, depth, mode), resolution [x, unit, y, unit], lr16 (true
when the layers are to be found in an Lr16 block),
composite (one hex string per stored plane), optionally color_mode_data (hex) and composite_rgba (hex,
the stored composite as psd-tools renders it), and layers, each with name, bbox [left, top, right,
bottom], opacity, blend_mode (the four-character key), clipping, channels ({id: hex}) and rgba (hex,
the layer as psd-tools renders it). Prints one line per difference; exits 1 when there is any."""
import json
import sys

from psd_tools import PSDImage
from psd_tools.constants import Resource, Tag


def short(value):
    text = repr(value)
    return text if len(text) <= 120 else text[:117] + '...'


def main(expected_path, psd_path):
    with open(expected_path, encoding='utf-8') as f:
        expected = json.load(f)
    problems = []

    def check(what, got, want):
        if got != want:
            problems.append('%s: psd-tools read %s, expected %s' % (what, short(got), short(want)))

    psd = PSDImage.open(psd_path)
    record = psd._record
    header = record.header
    want = expected['header']
    check('version', header.version, want.get('version', 1))
    check('channels', header.channels, want['channels'])
    check('height', header.height, want['height'])
    check('width', header.width, want['width'])
    check('depth', header.depth, want['depth'])
    check('mode', int(header.color_mode), want['mode'])
    if 'resolution' in expected:
        info = record.image_resources.get_data(Resource.RESOLUTION_INFO)
        got = None if info is None else [info.horizontal >> 16, info.horizontal_unit, info.vertical >> 16,
                                         info.vertical_unit]
        check('resolution', got, expected['resolution'])
    if 'color_mode_data' in expected:
        check('colour mode data', (record.color_mode_data.value or b'').hex(), expected['color_mode_data'])
    planes = [plane.hex() for plane in record.image_data.get_data(header)]
    check('composite plane count', len(planes), len(expected['composite']))
    for index, (got, plane) in enumerate(zip(planes, expected['composite'])):
        check('composite plane %d' % index, got, plane)
    if 'composite_rgba' in expected:
        check('composite as rendered', psd.topil().convert('RGBA').tobytes().hex(), expected['composite_rgba'])

    # 16-bit documents keep their layers in the Lr16 block, which psd-tools finds itself.
    info = record._get_layer_info()
    check('layers in an Lr16 block', info is not record.layer_and_mask_information.layer_info,
          expected.get('lr16', False))
    records = [] if info is None or info.layer_records is None else list(info.layer_records)
    # Clipped layers follow their base in the API's order: match API layers to records instead.
    by_record = {id(layer._record): layer for layer in psd.descendants(include_clip=True)}
    check('layer count', len(records), len(expected['layers']))
    for index, want in enumerate(expected['layers']):
        if index >= len(records):
            break
        layer = records[index]
        api = by_record.get(id(layer))
        if api is None:
            problems.append('layer %d: psd-tools offers no layer for the record' % index)
            continue
        where = 'layer %d ' % index
        check(where + 'name', api.name, want['name'])
        check(where + 'unicode block', layer.tagged_blocks.get_data(Tag.UNICODE_LAYER_NAME), want['name'])
        check(where + 'bbox', list(api.bbox), want['bbox'])
        check(where + 'record rectangle', [layer.left, layer.top, layer.right, layer.bottom], want['bbox'])
        check(where + 'opacity', api.opacity, want['opacity'])
        check(where + 'blend key', layer.blend_mode.value.decode('latin-1'), want['blend_mode'])
        check(where + 'clipping', int(layer.clipping.value), want['clipping'])
        check(where + 'visible', api.visible, True)
        width, height = layer.right - layer.left, layer.bottom - layer.top
        channels = {}
        for channel_info, data in zip(layer.channel_info, info.channel_image_data[index]):
            channels[str(int(channel_info.id))] = data.get_data(width, height, header.depth, header.version).hex()
        check(where + 'channel ids', sorted(channels), sorted(want['channels']))
        for key, plane in want['channels'].items():
            check(where + 'channel %s' % key, channels.get(key), plane)
        if 'rgba' in want:
            check(where + 'as rendered', api.topil().convert('RGBA').tobytes().hex(), want['rgba'])

    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2]))
