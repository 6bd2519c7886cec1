// The layer tree a render draws: every layer record's blending parameters (blend key, opacity, clipping,
// visibility, fill opacity `iOpa`, user masks), in the groups of the layer tree (ReadLayerTree: section
// dividers `lsct`, `lsdk`). Records are stored bottom first; a group's own record lies above its children
// and carries the group's mode, opacity and mask; its closing record below them draws nothing.
#include "Render.h"

#include "../PsdDescriptor.h"

#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// Groups nested deeper than this are refused: the render keeps a row per level.
constexpr uint32_t NESTING_LIMIT = 64;

int32_t SignedBE32(const uint8_t* p) {
    return int32_t(GetBE32(p));
}

int32_t ReadAt(REDIRECTED_HANDLE file, uint64_t position, void* bytes, uint32_t count) {
    const int32_t result = SeekTo(file, int64_t(position));
    return result == RESULT_SUCCESS ? ReadExact(file, bytes, count) : result;
}

bool KeyIs(const uint8_t* key, const char* text) {
    return std::memcmp(key, text, 4) == 0;
}

bool KeyIn(const uint8_t* key, const char* const* keys) {
    for (; *keys != nullptr; ++keys)
        if (KeyIs(key, *keys))
            return true;
    return false;
}

const char* const ADJUSTMENT_KEYS[] = {"levl", "curv", "brit", "blnc", "hue2", "hue ", "selc",
                                       "mixr", "grdm", "phfl", "expA", "vibA", "thrs", "post",
                                       "nvrt", "blwh", "clrL", "CgEd", nullptr};
// Effects whose settings are not read (lfx2, the descriptor of the effects, is).
const char* const EFFECT_KEYS[] = {"lrFX", "lmfx", nullptr};
// Text, gradient and pattern fills, vector stroke content and smart objects are drawn from their stored
// pixels; solid colour fills and vector masks are drawn from their data.
const char* const STORED_PIXEL_KEYS[] = {"TySh", "tySh", "GdFl", "PtFl", "vscg",
                                         "SoLd", "SoLE", "PlLd", "plLd", nullptr};
const char* const FILL_KEYS[] = {"GdFl", "PtFl", "vscg", nullptr};

// What one record says beyond the directory.
struct RecordFacts {
    char BlendKey[4];
    uint8_t Opacity;
    uint8_t Fill;
    uint8_t Clipping;
    uint8_t StoredFlags;
    uint32_t Notes;
    RenderMask Masks[2];
    bool HasFillColour;   // a solid colour fill (SoCo) whose colour was read
    bool HasFill;         // a fill block: solid colour, gradient, pattern or vector stroke content
    bool FirstFromVector; // the first mask was rendered from the vector mask
    uint8_t VectorDensity;
    VectorMask Vector;
    float FillColour[4];       // in the document's values
    uint16_t ColorMode;        // the document's
    uint64_t GradientPosition; // a gradient fill block's data, read when the layer stores no pixels
    uint32_t GradientLength;
    uint64_t PatternPosition; // a pattern fill block's data, likewise
    uint32_t PatternLength;
    uint64_t EffectsPosition; // an lfx2 block's data, read for the layers that are drawn
    uint32_t EffectsLength;
    bool OldEffects; // lrFX / lmfx, whose effects are not read
    bool InteriorEffectsAsGroup;
    uint64_t ArtboardPosition; // an artboard block's data
    uint32_t ArtboardLength;
    uint64_t StrokePosition; // a vector stroke block's data
    uint32_t StrokeLength;
};

// The colour of a solid colour fill (version 16, then a descriptor whose "Clr " is a colour object), in the
// document's values. False when the block does not hold one.
bool FindFillColour(const uint8_t* data, uint32_t length, uint16_t colorMode, float* colour,
                    uint32_t* notes) {
    DescriptorValue root{}, member{};
    if (length < 4 || OpenDescriptor(data + 4, length - 4, &root) != RESULT_SUCCESS)
        return false;
    const uint8_t* d = data + 4;
    if (DescriptorMember(d, root, "Clr ", &member) != RESULT_SUCCESS || member.Type != DescriptorType("Objc"))
        return false;
    return ReadDescriptorColour(d, member, colorMode, colour, notes) == RESULT_SUCCESS;
}

// Mask data: rectangle, default colour and flags (bit 1: disabled; bit 3: the mask was rendered from a
// vector mask; bit 4: parameters follow); in records of 36 bytes or more, the real flags, real default colour
// and real rectangle of a user mask that sits beside a vector mask (channel -3); then the parameters: a
// byte of which-follow bits, user mask density (1 byte), user feather (8), vector density (1), vector
// feather (8). Density fades a mask towards no masking; the user feather blurs the user mask
// (MaskFeather.cpp), the vector feather is not applied.
void ParseMaskData(const uint8_t* data, uint32_t length, RecordFacts* facts) {
    if (length < 18)
        return;
    const uint8_t flags = data[17];
    facts->FirstFromVector = (flags & 0x08) != 0;
    RenderMask& first = facts->Masks[0];
    first.Present = (flags & 0x02) == 0;
    first.Top = SignedBE32(data);
    first.Left = SignedBE32(data + 4);
    first.Bottom = SignedBE32(data + 8);
    first.Right = SignedBE32(data + 12);
    first.DefaultColor = data[16];
    first.ChannelId = CHANNEL_ID_USER_MASK;
    first.Density = 255;
    uint32_t at = 18;
    RenderMask& real = facts->Masks[1];
    const bool hasReal = length >= 36;
    if (hasReal) {
        real.Present = (data[18] & 0x02) == 0;
        real.DefaultColor = data[19];
        real.Top = SignedBE32(data + 20);
        real.Left = SignedBE32(data + 24);
        real.Bottom = SignedBE32(data + 28);
        real.Right = SignedBE32(data + 32);
        real.ChannelId = CHANNEL_ID_REAL_USER_MASK;
        real.Density = 255;
        at = 36;
    }
    if ((flags & 0x10) == 0 || at >= length)
        return;
    const uint8_t which = data[at++];
    uint8_t userDensity = 255, vectorDensity = 255;
    if ((which & 0x01) && at < length)
        userDensity = data[at++];
    double userFeather = 0.0;
    if (which & 0x02) {
        if (at + 8 <= length) {
            const uint64_t bits = GetBEField(data + at, 8);
            std::memcpy(&userFeather, &bits, 8);
        }
        at += 8;
    }
    if ((which & 0x04) && at < length)
        vectorDensity = data[at++];
    if (which & 0x08)
        facts->Notes |= COMPOSITE_NOTE_APPROXIMATED;
    // Beside a vector mask the user mask is the real one; alone, the first mask is the user's unless it was
    // rendered from vector data.
    facts->VectorDensity = vectorDensity;
    if (hasReal) {
        real.Density = userDensity;
        real.Feather = userFeather;
        first.Density = vectorDensity;
    } else {
        first.Density = (flags & 0x08) ? vectorDensity : userDensity;
        first.Feather = (flags & 0x08) ? 0.0 : userFeather;
    }
}

// Blending ranges other than the full range for every channel are not applied.
bool RangesAreFull(const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i + 4 <= length; i += 4)
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 0xFF || data[i + 3] != 0xFF)
            return false;
    return true;
}

// Reads a few bytes of a tagged block's data.
int32_t ReadBlockHead(REDIRECTED_HANDLE file, uint64_t position, uint32_t length, uint8_t* bytes,
                      uint32_t wanted, uint32_t* got) {
    *got = length < wanted ? length : wanted;
    return *got == 0 ? RESULT_SUCCESS : ReadAt(file, position, bytes, *got);
}

// The tagged blocks of the additional layer information, walked by their lengths.
int32_t ReadTaggedBlocks(REDIRECTED_HANDLE file, uint64_t position, uint64_t end, uint16_t version,
                         RecordFacts* facts) {
    while (position + 12 <= end) {
        uint8_t head[16];
        int32_t result = ReadAt(file, position, head, 12);
        if (result != RESULT_SUCCESS)
            return result;
        // Anything that is not a block ends the walk: the rest is not read.
        if (!KeyIs(head, "8BIM") && !KeyIs(head, "8B64"))
            return RESULT_SUCCESS;
        const uint8_t* key = head + 4;
        // Large documents give some keys 8-byte lengths.
        const uint32_t lengthBytes = TaggedBlockLengthBytes(key, version);
        if (lengthBytes == 8) {
            if (position + 16 > end)
                return RESULT_SUCCESS;
            result = ReadAt(file, position + 12, head + 12, 4);
            if (result != RESULT_SUCCESS)
                return result;
        }
        const uint64_t stored = GetBEField(head + 8, lengthBytes);
        const uint64_t data = position + 8 + lengthBytes;
        if (stored > end - data)
            return RESULT_SUCCESS;
        const uint32_t length = uint32_t(stored);
        uint8_t bytes[16];
        uint32_t got = 0;
        if (KeyIs(key, "iOpa")) {
            result = ReadBlockHead(file, data, length, bytes, 1, &got);
            if (result != RESULT_SUCCESS)
                return result;
            if (got == 1)
                facts->Fill = bytes[0];
        } else if (KeyIn(key, ADJUSTMENT_KEYS)) {
            facts->Notes |= COMPOSITE_NOTE_ADJUSTMENTS;
        } else if (KeyIs(key, "knko")) {
            // Knockout is not reproduced.
            result = ReadBlockHead(file, data, length, bytes, 1, &got);
            if (result != RESULT_SUCCESS)
                return result;
            if (got == 1 && bytes[0] != 0)
                facts->Notes |= COMPOSITE_NOTE_APPROXIMATED;
        } else if (KeyIs(key, "infx")) {
            result = ReadBlockHead(file, data, length, bytes, 1, &got);
            if (result != RESULT_SUCCESS)
                return result;
            facts->InteriorEffectsAsGroup = got == 1 && bytes[0] != 0;
        } else if (KeyIs(key, "lfx2")) {
            if (facts->EffectsLength == 0) {
                facts->EffectsPosition = data;
                facts->EffectsLength = length;
            }
        } else if (KeyIn(key, EFFECT_KEYS)) {
            facts->OldEffects = true;
        } else if (KeyIn(key, STORED_PIXEL_KEYS)) {
            facts->Notes |= COMPOSITE_NOTE_STORED_PIXELS;
            facts->HasFill = facts->HasFill || KeyIn(key, FILL_KEYS);
            if (KeyIs(key, "GdFl") && facts->GradientLength == 0) {
                facts->GradientPosition = data;
                facts->GradientLength = length;
            }
            if (KeyIs(key, "PtFl") && facts->PatternLength == 0) {
                facts->PatternPosition = data;
                facts->PatternLength = length;
            }
        } else if ((KeyIs(key, "vmsk") || KeyIs(key, "vsms")) && facts->Vector.Length == 0 && length >= 8) {
            // Version and flags; the path records are read when the render sets up.
            result = ReadBlockHead(file, data, length, bytes, 8, &got);
            if (result != RESULT_SUCCESS)
                return result;
            const uint32_t flags = GetBE32(bytes + 4);
            facts->Vector.Position = data;
            facts->Vector.Length = length;
            facts->Vector.Present = (flags & 0x04) == 0;
            facts->Vector.Invert = (flags & 0x01) != 0;
        } else if ((KeyIs(key, "artb") || KeyIs(key, "artd") || KeyIs(key, "abdd")) &&
                   facts->ArtboardLength == 0) {
            facts->ArtboardPosition = data;
            facts->ArtboardLength = length;
        } else if (KeyIs(key, "vstk") && facts->StrokeLength == 0) {
            facts->StrokePosition = data;
            facts->StrokeLength = length;
        } else if (KeyIs(key, "SoCo")) {
            facts->HasFill = true;
            uint8_t descriptor[1024];
            if (length <= sizeof descriptor) {
                result = ReadAt(file, data, descriptor, length);
                if (result != RESULT_SUCCESS)
                    return result;
                facts->HasFillColour =
                    FindFillColour(descriptor, length, facts->ColorMode, facts->FillColour, &facts->Notes);
            }
            if (!facts->HasFillColour)
                facts->Notes |= COMPOSITE_NOTE_STORED_PIXELS;
        }
        position = data + length;
    }
    return RESULT_SUCCESS;
}

// Everything of record i past the directory: channel entries, blend record, mask data, blending ranges and
// tagged blocks. Channels are allocated for the node.
int32_t ReadRecordFacts(REDIRECTED_HANDLE file, const _LayerRecordStruct& record, uint16_t version,
                        uint64_t fileEnd, RenderNode* node, RecordFacts* facts) {
    const uint32_t n = record.ChannelCount;
    const uint32_t entryBytes = ChannelEntryBytes(version);
    const uint64_t entries = uint64_t(record.RecordOffset) + 18;
    const uint64_t blend = uint64_t(BlendRecordPosition(record, version));
    if (blend + 16 > fileEnd)
        return RESULT_READ_FAILED;
    if (n != 0) {
        node->Channels = static_cast<RenderChannel*>(RENDER_ALLOC(n, sizeof(RenderChannel)));
        if (node->Channels == nullptr)
            return RESULT_NO_MEMORY;
        V_MemorySet(node->Channels, 0, uint64_t(n) * sizeof(RenderChannel));
        node->ChannelCount = uint16_t(n);
        uint8_t chunk[10 * 256];
        for (uint32_t c = 0; c < n; c += 256) {
            const uint32_t take = n - c < 256 ? n - c : 256;
            const int32_t result = ReadAt(file, entries + entryBytes * uint64_t(c), chunk, entryBytes * take);
            if (result != RESULT_SUCCESS)
                return result;
            for (uint32_t i = 0; i < take; ++i) {
                node->Channels[c + i].Id = int16_t(GetBE16(chunk + entryBytes * i));
                node->Channels[c + i].DataLength = GetBEField(chunk + entryBytes * i + 2, entryBytes - 2);
            }
        }
    }
    uint8_t bytes[20];
    int32_t result = ReadAt(file, blend, bytes, 20);
    if (result != RESULT_SUCCESS)
        return result;
    std::memcpy(facts->BlendKey, bytes + 4, 4);
    facts->Opacity = bytes[8];
    facts->Clipping = bytes[9];
    facts->StoredFlags = bytes[10];
    const uint64_t extraLength = GetBE32(bytes + 12);
    const uint64_t extra = blend + 16;
    const uint64_t extraEnd = extra + extraLength;
    const uint32_t maskLength = GetBE32(bytes + 16);
    if (extraEnd > fileEnd || uint64_t(maskLength) + 8 > extraLength)
        return RESULT_BAD_FORMAT;
    if (maskLength != 0) {
        uint8_t mask[64];
        const uint32_t take = maskLength < sizeof mask ? maskLength : uint32_t(sizeof mask);
        result = ReadAt(file, extra + 4, mask, take);
        if (result != RESULT_SUCCESS)
            return result;
        ParseMaskData(mask, take, facts);
    }
    const uint64_t ranges = extra + 4 + maskLength;
    result = ReadAt(file, ranges, bytes, 4);
    if (result != RESULT_SUCCESS)
        return result;
    const uint32_t rangesLength = GetBE32(bytes);
    if (uint64_t(rangesLength) + 8 + maskLength > extraLength)
        return RESULT_BAD_FORMAT;
    for (uint32_t at = 0; at < rangesLength; at += 16) {
        uint8_t range[16];
        const uint32_t take = rangesLength - at < 16 ? rangesLength - at : 16;
        result = ReadAt(file, ranges + 4 + at, range, take);
        if (result != RESULT_SUCCESS)
            return result;
        if (!RangesAreFull(range, take))
            facts->Notes |= COMPOSITE_NOTE_APPROXIMATED;
    }
    const uint64_t name = ranges + 4 + rangesLength;
    uint8_t nameLength = 0;
    if (name < extraEnd) {
        result = ReadAt(file, name, &nameLength, 1);
        if (result != RESULT_SUCCESS)
            return result;
    }
    const uint64_t blocks = name + (uint64_t(nameLength) + 1 + 3) / 4 * 4;
    return ReadTaggedBlocks(file, blocks, extraEnd, version, facts);
}

// A gradient fill layer without pixels: its settings read into the node. Settings that cannot be read or
// drawn (damaged, too long, noise gradients) leave the layer out, noted.
// A tagged block's data read whole into a new block (freed by the caller, also on failure).
int32_t ReadWholeBlock(REDIRECTED_HANDLE file, uint64_t position, uint32_t length, uint8_t** bytes) {
    *bytes = static_cast<uint8_t*>(RENDER_ALLOC(uint64_t(length) + 1, 1));
    if (*bytes == nullptr)
        return RESULT_NO_MEMORY;
    return ReadAt(file, position, *bytes, length);
}

// The effects of a layer that is drawn: a colour overlay is drawn, others are noted. Effects that cannot be
// read are left out with the note; a render does not fail for them.
int32_t LoadLayerEffects(REDIRECTED_HANDLE file, RecordFacts* facts, uint16_t colorMode, RenderNode* node) {
    if (facts->EffectsLength == 0) {
        if (facts->OldEffects)
            facts->Notes |= COMPOSITE_NOTE_EFFECTS;
        return RESULT_SUCCESS;
    }
    if (facts->EffectsLength > EFFECTS_BLOCK_LIMIT) {
        facts->Notes |= COMPOSITE_NOTE_EFFECTS;
        return RESULT_SUCCESS;
    }
    uint8_t* bytes = nullptr;
    int32_t result = ReadWholeBlock(file, facts->EffectsPosition, facts->EffectsLength, &bytes);
    LayerEffects effects{};
    if (result == RESULT_SUCCESS &&
        ReadLayerEffects(bytes, facts->EffectsLength, colorMode, &effects, &facts->Notes) != RESULT_SUCCESS) {
        effects = LayerEffects{};
        effects.Others = true;
    }
    if (bytes != nullptr)
        RENDER_FREE(bytes);
    if (result != RESULT_SUCCESS)
        return result;
    // Groups' effects are not drawn; fill opacity fades a layer's content and not its effects (not
    // reproduced).
    const bool drawn = node->Kind == RenderNodeKind::Layer;
    if (effects.Others || (effects.Overlay.Present && !drawn))
        facts->Notes |= COMPOSITE_NOTE_EFFECTS;
    if (effects.Overlay.Present && drawn) {
        node->Overlay = effects.Overlay;
        if (node->Fill != 255)
            facts->Notes |= COMPOSITE_NOTE_APPROXIMATED;
    }
    return RESULT_SUCCESS;
}

int32_t LoadGradientFill(REDIRECTED_HANDLE file, const RecordFacts& facts, uint16_t colorMode,
                         RenderNode* node, uint32_t* notes) {
    if (facts.GradientLength > FILL_BLOCK_LIMIT) {
        *notes |= COMPOSITE_NOTE_APPROXIMATED;
        return RESULT_SUCCESS;
    }
    uint8_t* bytes = nullptr;
    int32_t result = ReadWholeBlock(file, facts.GradientPosition, facts.GradientLength, &bytes);
    GradientFill* fill = nullptr;
    if (result == RESULT_SUCCESS) {
        fill = static_cast<GradientFill*>(RENDER_ALLOC(1, sizeof(GradientFill)));
        if (fill == nullptr)
            result = RESULT_NO_MEMORY;
    }
    if (result == RESULT_SUCCESS) {
        if (ReadGradientFill(bytes, facts.GradientLength, colorMode, fill, notes) == RESULT_SUCCESS) {
            node->Gradient = fill;
            fill = nullptr;
        } else {
            *notes |= COMPOSITE_NOTE_APPROXIMATED;
        }
    }
    if (fill != nullptr)
        RENDER_FREE(fill);
    if (bytes != nullptr)
        RENDER_FREE(bytes);
    return result;
}

// A pattern fill layer without pixels: its settings and its pattern's tile into the node. A pattern that
// cannot be read or found leaves the layer out, noted.
int32_t LoadPatternFill(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, const RecordFacts& facts,
                        RenderNode* node, uint64_t* budget, uint32_t* notes) {
    if (facts.PatternLength > FILL_BLOCK_LIMIT) {
        *notes |= COMPOSITE_NOTE_APPROXIMATED;
        return RESULT_SUCCESS;
    }
    uint8_t* bytes = static_cast<uint8_t*>(RENDER_ALLOC(facts.PatternLength + 1, 1));
    PatternFill* fill = static_cast<PatternFill*>(RENDER_ALLOC(1, sizeof(PatternFill)));
    int32_t result = bytes != nullptr && fill != nullptr ? RESULT_SUCCESS : RESULT_NO_MEMORY;
    if (result == RESULT_SUCCESS)
        result = ReadAt(file, facts.PatternPosition, bytes, facts.PatternLength);
    if (result == RESULT_SUCCESS) {
        int32_t read = ReadPatternFill(bytes, facts.PatternLength, fill);
        if (read == RESULT_SUCCESS)
            read = LoadPatternTile(file, header, fill, budget, notes);
        if (read == RESULT_SUCCESS) {
            node->Pattern = fill;
            fill = nullptr;
        } else if (read == RESULT_NO_MEMORY || read == RESULT_READ_FAILED || read == RESULT_SEEK_FAILED) {
            result = read; // the file or the memory failed, not the pattern
        } else {
            *notes |= COMPOSITE_NOTE_APPROXIMATED;
        }
    }
    if (fill != nullptr) {
        FreePatternTile(fill);
        RENDER_FREE(fill);
    }
    if (bytes != nullptr)
        RENDER_FREE(bytes);
    return result;
}

// An artboard group: its rectangle and background. An artboard block that cannot be read leaves the group
// a plain one, noted.
int32_t LoadArtboard(REDIRECTED_HANDLE file, const RecordFacts& facts, uint16_t colorMode, RenderNode* node,
                     uint32_t* notes) {
    if (facts.ArtboardLength > FILL_BLOCK_LIMIT) {
        *notes |= COMPOSITE_NOTE_APPROXIMATED;
        return RESULT_SUCCESS;
    }
    uint8_t* bytes = static_cast<uint8_t*>(RENDER_ALLOC(facts.ArtboardLength + 1, 1));
    if (bytes == nullptr)
        return RESULT_NO_MEMORY;
    const int32_t result = ReadAt(file, facts.ArtboardPosition, bytes, facts.ArtboardLength);
    if (result == RESULT_SUCCESS &&
        ReadArtboard(bytes, facts.ArtboardLength, colorMode, &node->Board, notes) != RESULT_SUCCESS) {
        node->Board.Present = false;
        *notes |= COMPOSITE_NOTE_APPROXIMATED;
    }
    RENDER_FREE(bytes);
    return result;
}

void ApplyFacts(const RecordFacts& facts, const _LayerRecordStruct& record, RenderNode* node,
                uint32_t* notes) {
    BlendMode mode = BlendMode::Normal;
    if (!BlendModeFromKey(facts.BlendKey, &mode) || std::memcmp(facts.BlendKey, "diss", 4) == 0)
        *notes |= COMPOSITE_NOTE_APPROXIMATED;
    // Pass-through belongs to groups; a layer with it blends normally.
    if (mode == BlendMode::PassThrough && node->Kind == RenderNodeKind::Layer)
        mode = BlendMode::Normal;
    node->Mode = mode;
    node->Opacity = facts.Opacity;
    node->Fill = facts.Fill;
    node->Clipped = facts.Clipping != 0;
    node->Visible = (facts.StoredFlags & 0x02) == 0;
    node->Masks[0] = facts.Masks[0];
    node->Masks[1] = facts.Masks[1];
    node->InteriorEffectsAsGroup = facts.InteriorEffectsAsGroup;
    node->Vector = facts.Vector;
    node->Vector.Density = facts.VectorDensity;
    // Beside a vector mask, a mask rendered from it is the same mask again. A shape layer (a fill with a
    // vector mask) that stores pixels holds its shape, as its writer rasterised it with its stroke, in
    // them: neither is applied again. Without pixels it is drawn from its fill through its path.
    const bool noPixels =
        int64_t(record.Right) - record.Left <= 0 || int64_t(record.Bottom) - record.Top <= 0;
    if (node->Vector.Present && facts.FirstFromVector)
        node->Masks[0].Present = false;
    if (node->Vector.Present && facts.HasFill && !noPixels)
        node->Vector.Present = false;
    // A shape layer without pixels draws its stroke from its path.
    if (node->Vector.Present && facts.HasFill && noPixels) {
        node->Stroke.Position = facts.StrokePosition;
        node->Stroke.Length = facts.StrokeLength;
    }
    // A solid colour fill without pixels is its colour through its masks.
    node->SolidFill = facts.HasFillColour && noPixels;
    for (int c = 0; c < 4; ++c)
        node->FillColour[c] = facts.FillColour[c];
    node->Top = record.Top;
    node->Left = record.Left;
    node->Bottom = record.Bottom;
    node->Right = record.Right;
}

// Children lists: every node's parent is known; the lists are laid out parent by parent, each in file
// order (bottom first).
int32_t LayOutChildren(RenderTree* tree, const uint32_t* parents) {
    const uint32_t count = tree->NodeCount;
    const uint32_t root = count; // the parent index that stands for the document
    uint32_t* starts = static_cast<uint32_t*>(RENDER_ALLOC(uint64_t(count) + 2, sizeof(uint32_t)));
    if (starts == nullptr)
        return RESULT_NO_MEMORY;
    V_MemorySet(starts, 0, (uint64_t(count) + 2) * sizeof(uint32_t));
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (parents[i] != UINT32_MAX) {
            ++starts[parents[i] + 1];
            ++used;
        }
    // starts[p] becomes the first slot of parent p's children.
    for (uint32_t p = 1; p <= count + 1; ++p)
        starts[p] += starts[p - 1];
    tree->ChildOrder = static_cast<uint32_t*>(RENDER_ALLOC(used == 0 ? 1 : used, sizeof(uint32_t)));
    if (tree->ChildOrder == nullptr) {
        RENDER_FREE(starts);
        return RESULT_NO_MEMORY;
    }
    for (uint32_t p = 0; p <= count; ++p) {
        const uint32_t first = starts[p], number = starts[p + 1] - starts[p];
        if (p == root) {
            tree->RootFirst = first;
            tree->RootCount = number;
        } else {
            tree->Nodes[p].FirstChild = first;
            tree->Nodes[p].ChildCount = number;
        }
    }
    for (uint32_t i = 0; i < count; ++i)
        if (parents[i] != UINT32_MAX)
            tree->ChildOrder[starts[parents[i]]++] = i;
    RENDER_FREE(starts);
    return RESULT_SUCCESS;
}

// Reads a shape layer's stroke settings, with the tree so that the query reports what is left out. Strokes
// the renderer does not draw (other content than a colour, blocks past STROKE_BLOCK_LIMIT) and settings it
// cannot read are left out with a note, as fill settings are: the rest of the picture is still worth having.
// A failed read of the file fails.
int32_t ReadStrokeSettings(REDIRECTED_HANDLE file, RenderTree* tree, RenderNode* node) {
    VectorStroke& stroke = node->Stroke;
    if (stroke.Length > STROKE_BLOCK_LIMIT) {
        tree->Notes |= COMPOSITE_NOTE_APPROXIMATED;
        return RESULT_SUCCESS;
    }
    uint8_t* bytes = static_cast<uint8_t*>(RENDER_ALLOC(stroke.Length, 1));
    if (bytes == nullptr)
        return RESULT_NO_MEMORY;
    int32_t result = ReadAt(file, stroke.Position, bytes, stroke.Length);
    if (result == RESULT_SUCCESS) {
        result = ReadVectorStroke(bytes, stroke.Length, tree->ColorMode, &stroke, &tree->Notes);
        if (result == RESULT_UNSUPPORTED_MODE || result == RESULT_BAD_FORMAT) {
            tree->Notes |= COMPOSITE_NOTE_APPROXIMATED;
            stroke.Present = false;
            result = RESULT_SUCCESS;
        }
    }
    RENDER_FREE(bytes);
    return result;
}

} // namespace

int32_t ReadRenderTree(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, RenderTree* tree) {
    std::memset(tree, 0, sizeof *tree);
    tree->ColorMode = header.ColorMode;
    tree->Depth = header.Depth;
    tree->Width = header.Columns;
    tree->Height = header.Rows;
    tree->Version = header.Version;
    tree->PatternBudget = PATTERN_TILE_LIMIT;
    _PSDLayerInfoStruct directory = {0, 0, nullptr};
    int32_t result = ReadLayerDirectory(file, &directory, nullptr);
    if (result != RESULT_SUCCESS || directory.LayerCount == 0)
        return result;
    const int64_t fileEnd = RedirectedFileLength(file);
    if (fileEnd < 0)
        return RESULT_SEEK_FAILED;
    // A record takes at least 34 bytes: a count the file cannot hold is not allocated for.
    if (uint64_t(directory.LayerCount) * 34 > uint64_t(fileEnd))
        return RESULT_READ_FAILED;
    const uint32_t count = directory.LayerCount;
    tree->Records = static_cast<_LayerRecordStruct*>(RENDER_ALLOC(count, sizeof(_LayerRecordStruct)));
    if (tree->Records == nullptr)
        return RESULT_NO_MEMORY;
    V_MemorySet(tree->Records, 0, uint64_t(count) * sizeof(_LayerRecordStruct));
    tree->LayerCount = count;
    directory.Records = tree->Records;
    uint32_t nonEmpty = 0;
    result = ReadLayerDirectory(file, &directory, &nonEmpty);
    if (result != RESULT_SUCCESS)
        return result;

    tree->Nodes = static_cast<RenderNode*>(RENDER_ALLOC(count, sizeof(RenderNode)));
    if (tree->Nodes == nullptr)
        return RESULT_NO_MEMORY;
    V_MemorySet(tree->Nodes, 0, uint64_t(count) * sizeof(RenderNode));
    tree->NodeCount = count;
    // The groups are the layer tree's: each record's kind and the group record that encloses it.
    _LAYERTREEINFO* kinds = static_cast<_LAYERTREEINFO*>(RENDER_ALLOC(count, sizeof(_LAYERTREEINFO)));
    uint32_t* parents = static_cast<uint32_t*>(RENDER_ALLOC(count, sizeof(uint32_t)));
    if (parents == nullptr || kinds == nullptr) {
        if (parents != nullptr)
            RENDER_FREE(parents);
        if (kinds != nullptr)
            RENDER_FREE(kinds);
        return RESULT_NO_MEMORY;
    }
    int32_t unclosed = 0, stray = 0;
    result = ReadLayerTree(file, &directory, kinds, &unclosed, &stray);
    for (uint32_t i = 0; i < count && result == RESULT_SUCCESS; ++i) {
        RenderNode& node = tree->Nodes[i];
        parents[i] = UINT32_MAX;
        RecordFacts facts;
        std::memset(&facts, 0, sizeof facts);
        facts.Fill = 255;
        facts.VectorDensity = 255;
        facts.ColorMode = tree->ColorMode;
        result = ReadRecordFacts(file, tree->Records[i], tree->Version, uint64_t(fileEnd), &node, &facts);
        if (result != RESULT_SUCCESS)
            break;
        node.Record = i;
        // Channel -3 is stored at the real mask rectangle.
        _LayerRecordStruct& stored = tree->Records[i];
        stored.RealMaskTop = facts.Masks[1].Top;
        stored.RealMaskLeft = facts.Masks[1].Left;
        stored.RealMaskBottom = facts.Masks[1].Bottom;
        stored.RealMaskRight = facts.Masks[1].Right;
        const _LAYERTREEINFO& kind = kinds[i];
        // A group's own mode, "pass" for pass-through, is the tree's key for it.
        std::memcpy(facts.BlendKey, kind.BlendKey, 4);
        if (kind.Kind == LAYER_KIND_GROUP_END)
            continue; // the closing record draws nothing
        node.Kind = kind.Kind == LAYER_KIND_LAYER ? RenderNodeKind::Layer : RenderNodeKind::Group;
        ApplyFacts(facts, tree->Records[i], &node, &tree->Notes);
        for (RenderMask& mask : node.Masks)
            PlanMaskFeather(&mask, int32_t(tree->Width), &tree->FeatherWork,
                            node.Visible ? &tree->Notes : &facts.Notes);
        const _LayerRecordStruct& record = tree->Records[i];
        const bool noPixels =
            int64_t(record.Right) - record.Left <= 0 || int64_t(record.Bottom) - record.Top <= 0;
        if (node.Kind == RenderNodeKind::Layer && node.Visible && noPixels && facts.GradientLength != 0) {
            result = LoadGradientFill(file, facts, tree->ColorMode, &node, &tree->Notes);
            if (result != RESULT_SUCCESS)
                break;
        }
        if (node.Kind == RenderNodeKind::Group && node.Visible && facts.ArtboardLength != 0) {
            result = LoadArtboard(file, facts, tree->ColorMode, &node, &tree->Notes);
            if (result != RESULT_SUCCESS)
                break;
        }
        if (node.Kind == RenderNodeKind::Layer && node.Visible && noPixels && facts.PatternLength != 0) {
            result = LoadPatternFill(file, header, facts, &node, &tree->PatternBudget, &tree->Notes);
            if (result != RESULT_SUCCESS)
                break;
        }
        if (node.Kind == RenderNodeKind::Layer && node.Visible && node.Stroke.Length != 0) {
            result = ReadStrokeSettings(file, tree, &node);
            if (result != RESULT_SUCCESS)
                break;
        }
        if (node.Visible && result == RESULT_SUCCESS)
            result = LoadLayerEffects(file, &facts, tree->ColorMode, &node);
        if (result != RESULT_SUCCESS)
            break;
        parents[i] = kind.Parent == LAYER_PARENT_NONE ? count : uint32_t(kind.Parent);
        if (node.Kind == RenderNodeKind::Layer && node.Visible)
            tree->Notes |= facts.Notes;
    }
    // Nesting depth, from the top record down: a group record lies above everything it encloses.
    for (uint32_t k = count; k-- > 0 && result == RESULT_SUCCESS;) {
        const int32_t parent = kinds[k].Parent;
        const uint32_t depth = parent == LAYER_PARENT_NONE ? 1 : tree->Nodes[parent].Nesting + 1;
        tree->Nodes[k].Nesting = depth;
        if (tree->Nodes[k].Kind == RenderNodeKind::Group && parents[k] != UINT32_MAX) {
            if (depth > NESTING_LIMIT)
                result = RESULT_BAD_FORMAT;
            if (depth > tree->MaxNesting)
                tree->MaxNesting = depth;
        }
    }
    if (result == RESULT_SUCCESS)
        result = LayOutChildren(tree, parents);
    RENDER_FREE(parents);
    RENDER_FREE(kinds);
    return result;
}

// Flattens the path of a node's stroke whose settings were read with the tree.
int32_t LoadVectorStroke(REDIRECTED_HANDLE file, RenderTree* tree, VectorBudget* budget, RenderNode* node) {
    if (!node->Stroke.Present)
        return RESULT_SUCCESS;
    return OpenVectorStroke(file, node->Vector, tree->Width, tree->Height, budget, &node->Stroke);
}

int32_t OpenRenderVectorMasks(REDIRECTED_HANDLE file, RenderTree* tree) {
    VectorBudget budget = MakeVectorBudget(tree->Width, tree->Height);
    for (uint32_t i = 0; i < tree->NodeCount; ++i) {
        RenderNode& node = tree->Nodes[i];
        if (!node.Visible || !node.Vector.Present)
            continue;
        int32_t result = OpenVectorMask(file, tree->Width, tree->Height, &budget, &node.Vector);
        if (result == RESULT_SUCCESS)
            result = LoadVectorStroke(file, tree, &budget, &node);
        if (result != RESULT_SUCCESS)
            return result;
    }
    return RESULT_SUCCESS;
}

void FreeRenderTree(RenderTree* tree) {
    // The workers end before the cursors they read are closed.
    StopZipReadAhead(tree->ReadAhead);
    tree->ReadAhead = nullptr;
    if (tree->Nodes != nullptr) {
        for (uint32_t i = 0; i < tree->NodeCount; ++i) {
            RenderNode& node = tree->Nodes[i];
            CloseVectorMask(&node.Vector);
            FreeMaskFeather(&node.Masks[0]);
            FreeMaskFeather(&node.Masks[1]);
            CloseVectorStroke(&node.Stroke);
            if (node.Gradient != nullptr)
                RENDER_FREE(node.Gradient);
            if (node.Pattern != nullptr) {
                FreePatternTile(node.Pattern);
                RENDER_FREE(node.Pattern);
            }
            if (node.Channels == nullptr)
                continue;
            for (uint32_t c = 0; c < node.ChannelCount; ++c)
                CloseChannelCursor(&node.Channels[c].Cursor);
            RENDER_FREE(node.Channels);
        }
        RENDER_FREE(tree->Nodes);
    }
    if (tree->ChildOrder != nullptr)
        RENDER_FREE(tree->ChildOrder);
    if (tree->Records != nullptr)
        RENDER_FREE(tree->Records);
    std::memset(tree, 0, sizeof *tree);
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
