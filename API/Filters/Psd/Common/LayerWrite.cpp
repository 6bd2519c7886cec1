// The layer and mask section of a saved file: placeholders for the two lengths, the layer count, one
// record per layer bitmap, the channel image data, the pad byte and the patched lengths.
#include "Layer.h"
#include "PsdSave.h"

#include "../Host/WindowsServices.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr int32_t SLOTS_PER_LAYER = 6;
constexpr uint32_t PASCAL_NAME_BYTES = 255; // the Pascal length byte's reach
constexpr uint8_t LAYER_FLAGS_WRITTEN = 0x09;
// Group and closing records: their pixel data do not matter to the picture (bit 4, with bit 3 that says the
// bit is in use); bit 1 hides.
constexpr uint8_t DIVIDER_FLAGS_WRITTEN = 0x19;
constexpr uint8_t LAYER_FLAG_HIDDEN = 0x02;
// The section divider block: "8BIMlsct", length 12, type, "8BIM", blend key.
constexpr uint32_t DIVIDER_BLOCK_BYTES = 24;
constexpr uint32_t BLENDING_RANGES_BYTES = 40;
// A record is at most 18 + 10 * 4 + 16 + 48 + 256 + 12 + 4 + 2 * 260 + 24 bytes.
constexpr uint32_t RECORD_STAGE_BYTES = 1024;

bool SwapsExtent(int32_t viewPerspective) {
    return viewPerspective >= 5 && viewPerspective <= 8;
}

// Width and height as shown: view perspectives 5 to 8 store the image turned.
void DisplayedExtent(const _BITMAPHANDLE& bitmap, int64_t* width, int64_t* height) {
    const bool swap = SwapsExtent(bitmap.ViewPerspective);
    *width = swap ? bitmap.Height : bitmap.Width;
    *height = swap ? bitmap.Width : bitmap.Height;
}

bool FitsInt32(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

// Fills record from the layer's bitmap and description. Everything that would make the section
// inconsistent is refused here, before the first byte of the section is written.
int32_t PrepareRecord(const _BITMAPHANDLE& bitmap, const _LAYERINFO& info, uint16_t channelCount,
                      int32_t sampleBytes, uint16_t version, _LayerRecordStruct* record) {
    const int64_t maxSide = MaxSaveSide(version);
    if (bitmap.Width < 0 || bitmap.Height < 0 || bitmap.Width > maxSide || bitmap.Height > maxSide)
        return RESULT_BAD_LAYER_SETUP;
    int64_t width = 0, height = 0;
    DisplayedExtent(bitmap, &width, &height);
    const int64_t bottom = int64_t(info.Top) + height, right = int64_t(info.Left) + width;
    if (!FitsInt32(bottom) || !FitsInt32(right))
        return RESULT_BAD_LAYER_SETUP;
    const bool hasPixels = bitmap.Width > 0 && bitmap.Height > 0;
    // Rows of 16-bit samples are twice as long: their packed worst case must fit the row counts too.
    if (hasPixels && !PackedRowFits(width * sampleBytes, version))
        return RESULT_BAD_LAYER_SETUP;
    // A layer that is not 8 bits in an indexed save is refused by the channel writer, once every record
    // is down: its record is as sound as any other.
    const _BITMAPHANDLE* mask = info.MaskBitmap;
    if (hasPixels && mask != nullptr && (mask->Flags & BITMAP_ALLOCATED)) {
        if (mask->BitsPerPixel != 1 && mask->BitsPerPixel != 8)
            return RESULT_BAD_LAYER_SETUP;
        int64_t maskWidth = 0, maskHeight = 0;
        DisplayedExtent(*mask, &maskWidth, &maskHeight);
        if (maskWidth != width || maskHeight != height)
            return RESULT_BAD_LAYER_SETUP;
    }
    V_MemorySet(record, 0, sizeof *record);
    record->Top = info.Top;
    record->Left = info.Left;
    record->Bottom = int32_t(bottom);
    record->Right = int32_t(right);
    record->ChannelCount = channelCount;
    return RESULT_SUCCESS;
}

// The name as written: Pascal bytes in the ANSI code page (at most 255, unrepresentable characters
// as '?') and the full name as UTF-16 units for the luni block.
struct LayerName {
    char Narrow[PASCAL_NAME_BYTES + 1];
    uint32_t NarrowBytes;
    char16_t Wide[LAYER_NAME_UNITS + 1];
    uint32_t WideUnits;
};

void MakeLayerName(const _LAYERINFO& info, int32_t index, LayerName* name) {
    V_MemorySet(name, 0, sizeof *name);
    uint32_t units = 0;
    while (units < uint32_t(LAYER_NAME_UNITS) && info.Name[units] != 0)
        ++units;
    if (units == 0) {
        sprintf_s(name->Narrow, sizeof name->Narrow, "VEXA%3d", index);
        while (name->NarrowBytes < PASCAL_NAME_BYTES && name->Narrow[name->NarrowBytes] != 0)
            ++name->NarrowBytes;
        const int32_t wide = name->NarrowBytes == 0
                                 ? 0
                                 : MultiByteToWideChar(CP_ACP, 0, name->Narrow, int32_t(name->NarrowBytes),
                                                       name->Wide, LAYER_NAME_UNITS);
        name->WideUnits = wide > 0 ? uint32_t(wide) : 0;
        return;
    }
    V_MemoryCopy(name->Wide, info.Name, units * sizeof(char16_t));
    name->Wide[units] = 0;
    name->WideUnits = units;
    size_t converted = 0;
    // Stops before a character that would pass 255 bytes; a failure leaves the Pascal name empty.
    wcstombs_s(&converted, name->Narrow, sizeof name->Narrow, name->Wide, PASCAL_NAME_BYTES);
    while (name->NarrowBytes < PASCAL_NAME_BYTES && name->Narrow[name->NarrowBytes] != 0)
        ++name->NarrowBytes;
}

uint32_t PaddedPascalBytes(uint32_t textBytes) {
    return (textBytes + 1 + 3) & ~3u;
}

// Extra data: mask length, ranges length and ranges, padded Pascal name, the luni block, and the divider
// block of a group's records.
uint32_t ExtraLength(const LayerName& name, uint32_t kind) {
    return 4 + 4 + BLENDING_RANGES_BYTES + PaddedPascalBytes(name.NarrowBytes) + 12 + 4 + 2 * name.WideUnits +
           (kind == LAYER_KIND_LAYER ? 0 : DIVIDER_BLOCK_BYTES);
}

uint32_t LayerKind(const _SAVEDISPATCH& save, int32_t index) {
    return save.LayerKinds == nullptr ? LAYER_KIND_LAYER : save.LayerKinds[index];
}

// Every group record needs its closing record below it, and every closing record a group above it.
bool GroupsNest(const _SAVEDISPATCH& save, int32_t count) {
    int32_t depth = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t kind = LayerKind(save, i);
        if (kind == LAYER_KIND_GROUP_END)
            ++depth;
        else if (kind == LAYER_KIND_OPEN_GROUP || kind == LAYER_KIND_CLOSED_GROUP)
            --depth;
        else if (kind != LAYER_KIND_LAYER)
            return false;
        if (depth < 0)
            return false;
    }
    return depth == 0;
}

// A group's blend mode lives in its divider block; the record itself says norm for a pass-through group.
void StageDivider(uint32_t kind, const char blendKey[4], uint8_t* p) {
    V_MemoryCopy(p, "8BIMlsct", 8);
    PutBE32(p + 8, 12);
    PutBE32(p + 12, kind);
    V_MemoryCopy(p + 16, "8BIM", 4);
    V_MemoryCopy(p + 20, blendKey, 4);
}

bool IsPassThrough(const char key[4]) {
    return key[0] == 'p' && key[1] == 'a' && key[2] == 's' && key[3] == 's';
}

// Stages one record; *size receives its length.
void StageRecord(const _LayerRecordStruct& record, const _LAYERINFO& info, const LayerName& name,
                 uint32_t kind, uint16_t version, uint8_t* out, uint32_t* size) {
    uint8_t* p = out;
    PutBE32(p, uint32_t(record.Top));
    PutBE32(p + 4, uint32_t(record.Left));
    PutBE32(p + 8, uint32_t(record.Bottom));
    PutBE32(p + 12, uint32_t(record.Right));
    PutBE16(p + 16, record.ChannelCount);
    p += 18;
    // Raw length with its compression word; the channel writer patches packed channels.
    const uint64_t rawLength =
        uint64_t(int64_t(record.Right - record.Left) * int64_t(record.Bottom - record.Top) + 2);
    const uint32_t lengthBytes = LengthFieldBytes(version);
    for (int32_t c = 0; c < record.ChannelCount; ++c, p += ChannelEntryBytes(version)) {
        PutBE16(p, uint16_t(int16_t(c - 1)));
        PutBEField(p + 2, lengthBytes, rawLength);
    }
    _LayerRec blend;
    V_MemoryCopy(blend.Signature, "8BIM", 4);
    const bool passThrough = kind != LAYER_KIND_LAYER && IsPassThrough(info.BlendKey);
    V_MemoryCopy(blend.BlendKey, passThrough ? "norm" : info.BlendKey, 4);
    blend.Opacity = info.Opacity;
    blend.Clipping = info.Clipping;
    blend.Flags = LAYER_FLAGS_WRITTEN;
    if (kind != LAYER_KIND_LAYER)
        blend.Flags = uint8_t(DIVIDER_FLAGS_WRITTEN | ((info.Flags & 0x2) ? 0 : LAYER_FLAG_HIDDEN));
    blend.Filler = 0;
    blend.ExtraLength = ExtraLength(name, kind);
    V_MemoryCopy(p, blend.Signature, 4);
    V_MemoryCopy(p + 4, blend.BlendKey, 4);
    p[8] = blend.Opacity;
    p[9] = blend.Clipping;
    p[10] = blend.Flags;
    p[11] = blend.Filler;
    PutBE32(p + 12, blend.ExtraLength);
    p += 16;
    PutBE32(p, 0); // no mask data
    PutBE32(p + 4, BLENDING_RANGES_BYTES);
    p += 8;
    for (uint32_t i = 0; i < BLENDING_RANGES_BYTES; i += 4, p += 4)
        PutBE32(p, 0x0000FFFF);
    const uint32_t pascal = PaddedPascalBytes(name.NarrowBytes);
    V_MemorySet(p, 0, pascal);
    p[0] = uint8_t(name.NarrowBytes);
    V_MemoryCopy(p + 1, name.Narrow, name.NarrowBytes);
    p += pascal;
    V_MemoryCopy(p, "8BIMluni", 8);
    PutBE32(p + 8, 4 + 2 * name.WideUnits);
    PutBE32(p + 12, name.WideUnits);
    p += 16;
    for (uint32_t i = 0; i < name.WideUnits; ++i, p += 2)
        PutBE16(p, uint16_t(name.Wide[i]));
    if (kind != LAYER_KIND_LAYER) {
        StageDivider(kind, info.BlendKey, p);
        p += DIVIDER_BLOCK_BYTES;
    }
    *size = uint32_t(p - out);
}

struct SectionTables {
    _LayerRecordStruct* Records = nullptr;
    uint64_t* Positions = nullptr;
    ~SectionTables() {
        if (Records)
            LAYER_FREE(Records);
        if (Positions)
            LAYER_FREE(Positions);
    }
};

} // namespace

int32_t WriteLayerSection(REDIRECTED_HANDLE file, _SAVEDISPATCH* save, uint16_t version) {
    const int64_t start = TellPosition(file);
    if (start < 0)
        return RESULT_SEEK_FAILED;
    int32_t count = 0;
    int32_t result = V_GetBitmapListCount(save->BitmapList, &count);
    if (result != RESULT_SUCCESS)
        return result;
    const int32_t bitsPerPixel = save->BitsPerPixel;
    const bool deep = IsDeepSave(bitsPerPixel);
    if (count != save->LayerCount || (bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32 && !deep))
        return RESULT_BAD_LAYER_SETUP;
    // The count field is signed 16-bit; the descriptions must be there.
    if (count <= 0 || count > INT16_MAX || save->LayerInfos == nullptr || !GroupsNest(*save, count))
        return RESULT_BAD_LAYER_SETUP;
    // Transparency and the colour channels: grey or indexed documents have one colour channel.
    const uint16_t channelCount = bitsPerPixel == 8 || bitsPerPixel == 16 ? 2 : 4;

    SectionTables tables;
    tables.Records =
        static_cast<_LayerRecordStruct*>(LAYER_ALLOC(uint64_t(count), sizeof(_LayerRecordStruct)));
    tables.Positions =
        static_cast<uint64_t*>(LAYER_ALLOC(uint64_t(count) * SLOTS_PER_LAYER, sizeof(uint64_t)));
    if (tables.Records == nullptr || tables.Positions == nullptr)
        return RESULT_NO_MEMORY;
    V_MemorySet(tables.Positions, 0, uint64_t(count) * SLOTS_PER_LAYER * sizeof(uint64_t));

    for (int32_t i = 0; i < count; ++i) {
        // The list hands out its own copy: only the size is wanted here.
        _BITMAPHANDLE bitmap;
        V_MemorySet(&bitmap, 0, sizeof bitmap);
        result = V_GetBitmapListItem(save->BitmapList, i, &bitmap, sizeof bitmap);
        if (result == RESULT_SUCCESS)
            result = PrepareRecord(bitmap, save->LayerInfos[i], channelCount, SavedSampleBytes(bitsPerPixel),
                                   version, &tables.Records[i]);
        V_FreeBitmap(&bitmap);
        if (result != RESULT_SUCCESS)
            return result;
    }

    // Section length, layer info length (both patched) and count; layers of 16-bit documents go into
    // an Lr16 block instead, after an empty layer info and an empty global layer mask information. The
    // lengths are 8 bytes in a large document, the Lr16 block's too; sectionBytes counts what follows the
    // section length.
    const uint32_t lengthBytes = LengthFieldBytes(version);
    const uint32_t blockAt = 2 * lengthBytes + 4 + 8; // the Lr16 block's length field
    const uint32_t head = deep ? blockAt + lengthBytes + 2 : 2 * lengthBytes + 2;
    uint8_t stage[RECORD_STAGE_BYTES];
    V_MemorySet(stage, 0, head);
    if (deep)
        V_MemoryCopy(stage + 2 * lengthBytes + 4, "8BIMLr16", 8);
    PutBE16(stage + head - 2, uint16_t(count));
    result = WriteExact(file, stage, head);
    if (result != RESULT_SUCCESS)
        return result;
    uint64_t sectionBytes = head - lengthBytes;

    for (int32_t i = 0; i < count; ++i) {
        LayerName name;
        MakeLayerName(save->LayerInfos[i], i, &name);
        uint32_t size = 0;
        StageRecord(tables.Records[i], save->LayerInfos[i], name, LayerKind(*save, i), version, stage, &size);
        // Channel entry c's data length stands 18 + c entries + 2 bytes into the record.
        const uint64_t recordStart = uint64_t(start) + lengthBytes + sectionBytes;
        for (int32_t c = 0; c < channelCount; ++c)
            tables.Positions[i * SLOTS_PER_LAYER + c] = recordStart + 18 + ChannelEntryBytes(version) * c + 2;
        result = WriteExact(file, stage, size);
        if (result != RESULT_SUCCESS)
            return result;
        sectionBytes += size;
    }

    result =
        deep ? WriteDeepLayerChannelData(file, save, channelCount, version, tables.Positions, &sectionBytes)
             : WriteLayerChannelData(file, save, channelCount, version, tables.Positions, &sectionBytes);
    if (result != RESULT_SUCCESS)
        return result;

    // The section ends on an even byte; an Lr16 block's contents (from its count) on a multiple of 4.
    const uint32_t alignment = deep ? 4 : 2;
    const uint64_t contentBytes = sectionBytes - (head - 2 - lengthBytes);
    const uint32_t padBytes = uint32_t((alignment - contentBytes % alignment) % alignment);
    if (padBytes != 0) {
        const uint8_t pad[4] = {0, 0, 0, 0};
        result = WriteExact(file, pad, padBytes);
        if (result != RESULT_SUCCESS)
            return result;
        sectionBytes += padBytes;
    }

    const int64_t end = TellPosition(file);
    if (end < 0)
        return RESULT_SEEK_FAILED;
    result = SeekTo(file, start);
    if (result != RESULT_SUCCESS)
        return result;
    // Version 1 lengths stay within 2 GiB: every position of the file does.
    uint8_t lengths[16];
    PutBEField(lengths, lengthBytes, sectionBytes);
    PutBEField(lengths + lengthBytes, lengthBytes, deep ? 0 : sectionBytes - lengthBytes);
    result = WriteExact(file, lengths, 2 * lengthBytes);
    if (result == RESULT_SUCCESS && deep) {
        // The Lr16 block's length: everything after its length field.
        result = SeekTo(file, start + blockAt);
        if (result == RESULT_SUCCESS)
            result = WriteBEField(file, lengthBytes, sectionBytes - blockAt);
    }
    if (result != RESULT_SUCCESS)
        return result;
    return SeekTo(file, end);
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
