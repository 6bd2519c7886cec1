#!/usr/bin/python3
"""Independent reference for the layer tree tests: the group tree as psd-tools builds it.

  layer_tree.py FILE...

Prints one JSON object per FILE on its own line:

  {"file": FILE, "ok": true, "groups": [[record, name, parent, opacity, blend, visible, open], ...],
   "layers": [[record, name, parent], ...]}

record is the index of the layer record in the file (bottom first; the records of the Lr16 or Lr32 block when
the layer info holds none) and parent that of the innermost group's
record (null at the top level); groups and layers are listed by record. blend is the group's blend mode key
(the divider's, else the record's), visible its own visibility flag, open whether it is an open folder.
"ok" is false, and nothing else is given, when psd-tools cannot read the file.
"""
import json
import logging
import sys
import warnings

warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)

from psd_tools import PSDImage  # noqa: E402
from psd_tools.constants import SectionDivider, Tag  # noqa: E402


def describe(path):
    psd = PSDImage.open(path)
    info = psd._record.layer_and_mask_information
    records = info.layer_info.layer_records if info.layer_info else None
    if not records and info.tagged_blocks:
        for tag in (Tag.LAYER_16, Tag.LAYER_32):
            block = info.tagged_blocks.get_data(tag)
            if block is not None:
                records = block.layer_records
    index = {id(r): i for i, r in enumerate(records or [])}
    groups, layers = [], []

    def walk(group, parent):
        for layer in group:
            record = index[id(layer._record)]
            if layer.is_group():
                blend = layer.blend_mode or layer._record.blend_mode
                setting = layer.tagged_blocks.get_data(Tag.SECTION_DIVIDER_SETTING)
                setting = layer.tagged_blocks.get_data(Tag.NESTED_SECTION_DIVIDER_SETTING, setting)
                groups.append([record, layer.name, parent, layer.opacity, blend.value.decode("latin-1"),
                               layer.visible, setting.kind == SectionDivider.OPEN_FOLDER])
                walk(layer, record)
            else:
                layers.append([record, layer.name, parent])

    walk(psd, None)
    return {"file": path, "ok": True, "groups": sorted(groups), "layers": sorted(layers)}


for path in sys.argv[1:]:
    try:
        answer = describe(path)
    except Exception:
        answer = {"file": path, "ok": False}
    print(json.dumps(answer))
