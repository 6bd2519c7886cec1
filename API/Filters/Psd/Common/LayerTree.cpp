// The layer tree: each record's kind from its section divider block, and the group that encloses it.
#include "Layer.h"
#include "PsdLoad.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

bool IsKey(const uint8_t* p, const char* key) {
    return p[0] == uint8_t(key[0]) && p[1] == uint8_t(key[1]) && p[2] == uint8_t(key[2]) &&
           p[3] == uint8_t(key[3]);
}

// What the tagged blocks of one record say about it.
struct RecordBlocks {
    bool HasDivider = false; // lsct, or lsdk when there is no lsct
    bool DividerFromLsct = false;
    uint32_t DividerType = 0;
    bool DividerHasKey = false;
    char DividerKey[4] = {0, 0, 0, 0};
    bool HasUnicodeName = false;
};

// Takes a section divider block's type and blend key. lsct wins over lsdk, which some files carry alone.
int32_t ReadDivider(REDIRECTED_HANDLE file, int64_t data, uint32_t length, bool isLsct,
                    RecordBlocks* blocks) {
    if (length < 4 || (blocks->HasDivider && (blocks->DividerFromLsct || !isLsct)))
        return RESULT_SUCCESS;
    uint8_t bytes[12];
    const uint32_t wanted = length >= 12 ? 12 : 4;
    int32_t result = SeekTo(file, data);
    if (result == RESULT_SUCCESS)
        result = ReadExact(file, bytes, wanted);
    if (result != RESULT_SUCCESS)
        return result;
    blocks->HasDivider = true;
    blocks->DividerFromLsct = isLsct;
    blocks->DividerType = GetBE32(bytes);
    blocks->DividerHasKey = wanted == 12 && IsKey(bytes + 4, "8BIM");
    for (int i = 0; i < 4; ++i)
        blocks->DividerKey[i] = blocks->DividerHasKey ? char(bytes[8 + i]) : 0;
    return RESULT_SUCCESS;
}

// The Unicode name, at most the field's 259 units.
int32_t ReadUnicodeName(REDIRECTED_HANDLE file, int64_t data, uint32_t length, _LAYERTREEINFO* entry,
                        RecordBlocks* blocks) {
    if (length < 4 || blocks->HasUnicodeName)
        return RESULT_SUCCESS;
    uint8_t bytes[2 * (LAYER_NAME_UNITS - 1)];
    uint32_t count = 0;
    int32_t result = SeekTo(file, data);
    if (result == RESULT_SUCCESS)
        result = ReadBE32(file, &count);
    uint64_t units = (length - 4) / 2;
    if (count < units)
        units = count;
    if (units > uint64_t(LAYER_NAME_UNITS - 1))
        units = LAYER_NAME_UNITS - 1;
    if (result == RESULT_SUCCESS && units > 0)
        result = ReadExact(file, bytes, uint32_t(2 * units));
    if (result != RESULT_SUCCESS)
        return result;
    for (uint64_t u = 0; u < units; ++u)
        entry->Name[u] = char16_t(GetBE16(bytes + 2 * u));
    entry->Name[units] = 0;
    blocks->HasUnicodeName = true;
    return RESULT_SUCCESS;
}

// Walks the tagged blocks from start to end by their lengths. A block that does not carry the signature or
// does not fit ends the walk: what was found before it stands.
int32_t WalkRecordBlocks(REDIRECTED_HANDLE file, int64_t start, int64_t end, uint16_t version,
                         _LAYERTREEINFO* entry, RecordBlocks* blocks) {
    int64_t position = start;
    while (end - position >= 12) {
        uint8_t head[16];
        int32_t result = SeekTo(file, position);
        if (result == RESULT_SUCCESS)
            result = ReadExact(file, head, 12);
        if (result != RESULT_SUCCESS)
            return result;
        if (!IsKey(head, "8BIM") && !IsKey(head, "8B64"))
            return RESULT_SUCCESS;
        // Large documents give some keys 8-byte lengths.
        const uint32_t lengthBytes = TaggedBlockLengthBytes(head + 4, version);
        if (lengthBytes == 8) {
            if (end - position < 16)
                return RESULT_SUCCESS;
            result = ReadExact(file, head + 12, 4);
            if (result != RESULT_SUCCESS)
                return result;
        }
        const uint64_t stored = GetBEField(head + 8, lengthBytes);
        const int64_t data = position + 8 + int64_t(lengthBytes);
        if (stored > uint64_t(end - data))
            return RESULT_SUCCESS;
        const uint32_t length = uint32_t(stored);
        if (IsKey(head + 4, "lsct") || IsKey(head + 4, "lsdk"))
            result = ReadDivider(file, data, length, IsKey(head + 4, "lsct"), blocks);
        else if (IsKey(head + 4, "luni"))
            result = ReadUnicodeName(file, data, length, entry, blocks);
        if (result != RESULT_SUCCESS)
            return result;
        position = data + length;
    }
    return RESULT_SUCCESS;
}

// Blend record, name and divider of one record.
int32_t ReadTreeEntry(REDIRECTED_HANDLE file, const _LayerRecordStruct& record, uint16_t version,
                      _LAYERTREEINFO* entry) {
    V_MemorySet(entry, 0, sizeof *entry);
    entry->Parent = LAYER_PARENT_NONE;
    entry->Flags = record.Flags;
    const int64_t blendPosition = BlendRecordPosition(record, version);
    uint8_t blend[20];
    int32_t result = SeekTo(file, blendPosition);
    if (result == RESULT_SUCCESS)
        result = ReadExact(file, blend, 20); // blend record and mask data length
    if (result != RESULT_SUCCESS)
        return result;
    for (int i = 0; i < 4; ++i)
        entry->BlendKey[i] = char(blend[4 + i]);
    entry->Opacity = blend[8];
    entry->Clipping = blend[9];
    const int64_t extraStart = blendPosition + 16;
    const int64_t extraEnd = extraStart + GetBE32(blend + 12);
    const uint32_t maskLength = GetBE32(blend + 16);

    uint32_t rangesLength = 0;
    result = SeekTo(file, extraStart + 4 + int64_t(maskLength));
    if (result == RESULT_SUCCESS)
        result = ReadBE32(file, &rangesLength);
    const int64_t namePosition = extraStart + 8 + int64_t(maskLength) + rangesLength;
    char nameBytes[256];
    V_MemorySet(nameBytes, 0, sizeof nameBytes);
    uint8_t nameLength = 0;
    if (result == RESULT_SUCCESS)
        result = SeekTo(file, namePosition);
    if (result == RESULT_SUCCESS)
        result = ReadExact(file, &nameLength, 1);
    if (result == RESULT_SUCCESS)
        result = ReadExact(file, nameBytes, nameLength);
    if (result != RESULT_SUCCESS)
        return result;

    RecordBlocks blocks;
    result = WalkRecordBlocks(file, namePosition + (int64_t(nameLength) + 1 + 3) / 4 * 4, extraEnd, version,
                              entry, &blocks);
    if (result != RESULT_SUCCESS)
        return result;
    if (!blocks.HasUnicodeName)
        AnsiLayerName(entry->Name, nameBytes);
    if (blocks.HasDivider && blocks.DividerType >= LAYER_KIND_OPEN_GROUP &&
        blocks.DividerType <= LAYER_KIND_GROUP_END) {
        entry->Kind = blocks.DividerType;
        if (blocks.DividerHasKey && entry->Kind != LAYER_KIND_GROUP_END)
            V_MemoryCopy(entry->BlendKey, blocks.DividerKey, 4);
    }
    return RESULT_SUCCESS;
}

} // namespace

int32_t ReadLayerTree(REDIRECTED_HANDLE file, const _PSDLayerInfoStruct* directory, _LAYERTREEINFO* tree,
                      int32_t* unclosedGroups, int32_t* strayGroupEnds) {
    *unclosedGroups = 0;
    *strayGroupEnds = 0;
    const uint32_t count = directory->LayerCount;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t result = ReadTreeEntry(file, directory->Records[i], directory->Version, &tree[i]);
        if (result != RESULT_SUCCESS)
            return result;
    }
    if (count == 0)
        return RESULT_SUCCESS;
    // From the top down a group record opens a level and its closing record ends it. The open groups are
    // kept as a chain through the records' Parent fields, so no stack is needed.
    int32_t open = LAYER_PARENT_NONE;
    for (uint32_t k = count; k-- > 0;) {
        _LAYERTREEINFO& entry = tree[k];
        entry.Parent = open;
        if (entry.Kind == LAYER_KIND_OPEN_GROUP || entry.Kind == LAYER_KIND_CLOSED_GROUP) {
            open = int32_t(k);
        } else if (entry.Kind == LAYER_KIND_GROUP_END) {
            // The closing record belongs to the group it closes; one without a group stays where it is.
            if (open == LAYER_PARENT_NONE)
                ++*strayGroupEnds;
            else
                open = tree[open].Parent;
        }
    }
    // Groups still open reach down to the bottom of the stack.
    for (; open != LAYER_PARENT_NONE; open = tree[open].Parent)
        ++*unclosedGroups;
    return RESULT_SUCCESS;
}

int32_t fltLayerTree(_LAYERTREEDISPATCH* request) {
    if (request == nullptr)
        return RESULT_BAD_FORMAT;
    request->RecordCount = 0;
    request->UnclosedGroups = 0;
    request->StrayGroupEnds = 0;
    const REDIRECTED_HANDLE file = request->FileHandle;
    PSDHeaderStruct header;
    int32_t result = ReadCheckedPsdHeader(file, &header);
    _PSDLayerInfoStruct directory = {0, 0, nullptr};
    if (result == RESULT_SUCCESS)
        result = ReadLayerDirectory(file, &directory, nullptr);
    if (result != RESULT_SUCCESS)
        return result;
    request->RecordCount = directory.LayerCount;
    if (request->Records == nullptr || request->RecordCapacity < int32_t(directory.LayerCount) ||
        directory.LayerCount == 0)
        return RESULT_SUCCESS;
    directory.Records =
        static_cast<_LayerRecordStruct*>(LAYER_ALLOC(directory.LayerCount, sizeof(_LayerRecordStruct)));
    if (directory.Records == nullptr)
        return RESULT_NO_MEMORY;
    V_MemorySet(directory.Records, 0, uint64_t(directory.LayerCount) * sizeof(_LayerRecordStruct));
    uint32_t nonEmpty = 0;
    result = ReadLayerDirectory(file, &directory, &nonEmpty);
    if (result == RESULT_SUCCESS)
        result = ReadLayerTree(file, &directory, request->Records, &request->UnclosedGroups,
                               &request->StrayGroupEnds);
    LAYER_FREE(directory.Records);
    return result;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
