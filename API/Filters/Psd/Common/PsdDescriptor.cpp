// Reading descriptors in place; see PsdDescriptor.h.
#include "PsdDescriptor.h"

#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// Walks descriptor bytes in place and hands out values as [Start, End) offsets, copying no payload
// until a getter asks for one. The Skip functions share a cursor that each moves past the piece it
// measures, and SkipObject and SkipValue call each other for nested data. OpenDescriptor walks the
// whole tree once, which proves that the lengths inside it fit. DescriptorMember and
// DescriptorListItems then walk one level again to locate values. The number, text, enum and bool
// getters do no bounds checks of their own, so they need values that came from such a walk, with
// the same data pointer.
struct Bytes {
    const uint8_t* Data;
    uint32_t End;
};

// Needs *at <= End, which holds because the cursor moves only after a check. Comparing with the
// bytes left avoids a wrapping sum: at 96 of 100, a count of 0xFFFFFFFF would make *at + count
// wrap to 95 and pass.
bool Take(const Bytes& b, uint32_t* at, uint32_t count) {
    if (count > b.End - *at)
        return false;
    *at += count;
    return true;
}

bool Read32(const Bytes& b, uint32_t* at, uint32_t* value) {
    if (4 > b.End - *at)
        return false;
    *value = GetBE32(b.Data + *at);
    *at += 4;
    return true;
}

// A class id or key: a length, then that many bytes, or four bytes when the length is 0.
bool SkipId(const Bytes& b, uint32_t* at) {
    uint32_t length = 0;
    return Read32(b, at, &length) && Take(b, at, length == 0 ? 4 : length);
}

// A text: a count of UTF-16 units, then the units.
bool SkipText(const Bytes& b, uint32_t* at) {
    uint32_t units = 0;
    // The cap keeps units * 2 within 32 bits; 0x80000002 units would otherwise wrap to 4 bytes and
    // be accepted.
    return Read32(b, at, &units) && units <= 0x7FFFFFFFu && Take(b, at, units * 2u);
}

// Does no bounds check: SkipId must already have passed the id at this offset. The lengths must
// match as well, so a key that is only a prefix of the stored id is not found.
bool IdIs(const Bytes& b, uint32_t at, const char* key) {
    const uint32_t length = GetBE32(b.Data + at);
    const uint32_t stored = length == 0 ? 4 : length;
    return std::strlen(key) == stored && std::memcmp(b.Data + at + 4, key, stored) == 0;
}

bool SkipValue(const Bytes& b, uint32_t type, uint32_t* at, uint32_t depth);

// A descriptor's body from its name: name, class id, item count, items.
bool SkipObject(const Bytes& b, uint32_t* at, uint32_t depth) {
    uint32_t count = 0;
    if (!SkipText(b, at) || !SkipId(b, at) || !Read32(b, at, &count))
        return false;
    // A huge count cannot keep this loop running: each item takes bytes for its key and type, so
    // the walk fails once the data runs out.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t type = 0;
        if (!SkipId(b, at) || !Read32(b, at, &type) || !SkipValue(b, type, at, depth + 1))
            return false;
    }
    return true;
}

// A reference ('obj '): a count of parts, each a form and its fields.
bool SkipReference(const Bytes& b, uint32_t* at) {
    uint32_t count = 0;
    if (!Read32(b, at, &count))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t form = 0;
        if (!Read32(b, at, &form))
            return false;
        // Each form has its own fields and no overall length, so an unknown form ends the walk:
        // the start of the next part could not be found.
        bool ok = true;
        if (form == DescriptorType("prop"))
            ok = SkipText(b, at) && SkipId(b, at) && SkipId(b, at);
        else if (form == DescriptorType("Clss"))
            ok = SkipText(b, at) && SkipId(b, at);
        else if (form == DescriptorType("Enmr"))
            ok = SkipText(b, at) && SkipId(b, at) && SkipId(b, at) && SkipId(b, at);
        else if (form == DescriptorType("rele"))
            ok = SkipText(b, at) && SkipId(b, at) && Take(b, at, 4);
        else if (form == DescriptorType("Idnt") || form == DescriptorType("indx"))
            ok = Take(b, at, 4);
        else if (form == DescriptorType("name"))
            ok = SkipText(b, at) && SkipId(b, at) && SkipText(b, at);
        else
            ok = false;
        if (!ok)
            return false;
    }
    return true;
}

bool SkipValue(const Bytes& b, uint32_t type, uint32_t* at, uint32_t depth) {
    // Bounds the recursion, and with it the stack, on nested input. The root's items are at depth
    // 1, and each list or object adds one; depth 32 is still read, 33 is refused.
    if (depth > DESCRIPTOR_DEPTH_LIMIT)
        return false;
    uint32_t count = 0;
    switch (type) {
    case DescriptorType("Objc"):
    case DescriptorType("GlbO"):
        return SkipObject(b, at, depth);
    case DescriptorType("VlLs"):
        if (!Read32(b, at, &count))
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t itemType = 0;
            if (!Read32(b, at, &itemType) || !SkipValue(b, itemType, at, depth + 1))
                return false;
        }
        return true;
    case DescriptorType("doub"):
    case DescriptorType("comp"):
        return Take(b, at, 8);
    case DescriptorType("UntF"):
        return Take(b, at, 12);
    case DescriptorType("UnFl"):
        // A unit, a count, then 8 bytes per number; the cap keeps count * 8 from wrapping.
        return Take(b, at, 4) && Read32(b, at, &count) && count <= 0x1FFFFFFFu && Take(b, at, count * 8u);
    case DescriptorType("long"):
        return Take(b, at, 4);
    case DescriptorType("bool"):
        return Take(b, at, 1);
    case DescriptorType("TEXT"):
        return SkipText(b, at);
    case DescriptorType("enum"):
        return SkipId(b, at) && SkipId(b, at);
    case DescriptorType("type"):
    case DescriptorType("GlbC"):
        return SkipText(b, at) && SkipId(b, at);
    case DescriptorType("tdta"):
    case DescriptorType("alis"):
    case DescriptorType("Pth "):
        return Read32(b, at, &count) && Take(b, at, count);
    case DescriptorType("obj "):
        return SkipReference(b, at);
    default:
        return false;
    }
}

bool IsObject(const DescriptorValue& v) {
    return v.Type == DescriptorType("Objc") || v.Type == DescriptorType("GlbO");
}

} // namespace

int32_t OpenDescriptor(const uint8_t* data, uint32_t length, DescriptorValue* root) {
    const Bytes b{data, length};
    uint32_t at = 0;
    // Bytes after the descriptor are accepted; the root's End is where the walk stopped, not the
    // length given.
    if (!SkipObject(b, &at, 0))
        return RESULT_BAD_FORMAT;
    *root = DescriptorValue{DescriptorType("Objc"), 0, at};
    return RESULT_SUCCESS;
}

int32_t OpenBlockDescriptor(const uint8_t* block, uint32_t length, const uint8_t** data,
                            DescriptorValue* root) {
    if (length < 4 || GetBE32(block) != 16)
        return RESULT_BAD_FORMAT;
    *data = block + 4;
    // Offsets in the root count from block + 4, so the getters must be given *data and not block.
    return OpenDescriptor(block + 4, length - 4, root);
}

int32_t DescriptorClass(const uint8_t* data, const DescriptorValue& object, char classId[5]) {
    const Bytes b{data, object.End};
    uint32_t at = object.Start;
    std::memset(classId, 0, 5);
    if (!IsObject(object) || !SkipText(b, &at))
        return RESULT_BAD_FORMAT;
    const uint32_t idAt = at;
    if (!SkipId(b, &at))
        return RESULT_BAD_FORMAT;
    const uint32_t length = GetBE32(data + idAt);
    // Ids longer than four characters are cut to their first four, and shorter ones keep the zeros
    // set above as terminator.
    std::memcpy(classId, data + idAt + 4, length == 0 || length > 4 ? 4 : length);
    return RESULT_SUCCESS;
}

// A missing key is a success with Type 0, so callers must test Type as well as the result. With
// duplicate keys the first one wins. *member is cleared before object is read, so the two must not
// be the same variable.
int32_t DescriptorMember(const uint8_t* data, const DescriptorValue& object, const char* key,
                         DescriptorValue* member) {
    *member = DescriptorValue{0, 0, 0};
    const Bytes b{data, object.End};
    uint32_t at = object.Start, count = 0;
    if (!IsObject(object) || !SkipText(b, &at) || !SkipId(b, &at) || !Read32(b, &at, &count))
        return RESULT_BAD_FORMAT;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t keyAt = at;
        uint32_t type = 0;
        if (!SkipId(b, &at) || !Read32(b, &at, &type))
            return RESULT_BAD_FORMAT;
        const uint32_t start = at;
        // The value has to be skipped even when the key does not match, since its end is the only
        // way to the next item.
        if (!SkipValue(b, type, &at, 1))
            return RESULT_BAD_FORMAT;
        if (IdIs(b, keyAt, key)) {
            *member = DescriptorValue{type, start, at};
            return RESULT_SUCCESS;
        }
    }
    return RESULT_SUCCESS;
}

int32_t DescriptorListItems(const uint8_t* data, const DescriptorValue& list, DescriptorValue* items,
                            uint32_t capacity, uint32_t* count) {
    *count = 0;
    const Bytes b{data, list.End};
    uint32_t at = list.Start, n = 0;
    if (list.Type != DescriptorType("VlLs") || !Read32(b, &at, &n))
        return RESULT_BAD_FORMAT;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t type = 0;
        if (!Read32(b, &at, &type))
            return RESULT_BAD_FORMAT;
        const uint32_t start = at;
        if (!SkipValue(b, type, &at, 1))
            return RESULT_BAD_FORMAT;
        // Items past capacity are still walked and counted, so *count can exceed the number of
        // entries filled; callers must stop at the smaller of the two.
        if (i < capacity)
            items[i] = DescriptorValue{type, start, at};
    }
    *count = n;
    return RESULT_SUCCESS;
}

bool DescriptorNumber(const uint8_t* data, const DescriptorValue& value, double* number) {
    const uint8_t* p = data + value.Start;
    if (value.Type == DescriptorType("long")) {
        *number = double(int32_t(GetBE32(p)));
        return true;
    }
    // Steps over the four-byte unit, leaving p at the double that 'doub' holds directly.
    if (value.Type == DescriptorType("UntF"))
        p += 4;
    else if (value.Type != DescriptorType("doub") && value.Type != DescriptorType("comp"))
        return false;
    const uint64_t bits = (uint64_t(GetBE32(p)) << 32) | GetBE32(p + 4);
    if (value.Type == DescriptorType("comp")) {
        *number = double(int64_t(bits));
        return true;
    }
    // Copies the bits, assembled from big-endian order, into the double without converting their
    // value.
    std::memcpy(number, &bits, sizeof *number);
    return *number == *number; // NaN is no number
}

bool DescriptorEnum(const uint8_t* data, const DescriptorValue& value, char id[5]) {
    std::memset(id, 0, 5);
    if (value.Type != DescriptorType("enum"))
        return false;
    const Bytes b{data, value.End};
    uint32_t at = value.Start;
    // The first id is the enumeration's type and is passed over; the second, where the cursor now
    // stands, is the value returned.
    if (!SkipId(b, &at))
        return false;
    const uint32_t length = GetBE32(data + at);
    std::memcpy(id, data + at + 4, length == 0 || length > 4 ? 4 : length);
    return true;
}

bool DescriptorText(const uint8_t* data, const DescriptorValue& value, char* text, uint32_t capacity) {
    if (value.Type != DescriptorType("TEXT") || capacity == 0)
        return false;
    uint32_t units = GetBE32(data + value.Start);
    const uint8_t* p = data + value.Start + 4;
    if (units > 0 && GetBE16(p + 2 * (units - 1)) == 0)
        --units;
    uint32_t n = 0;
    // Stops one short of capacity to leave room for the terminator: "Layer" with capacity 5
    // becomes "Laye". A surrogate pair counts as two units and gives two question marks.
    for (; n < units && n + 1 < capacity; ++n) {
        const uint16_t c = GetBE16(p + 2 * n);
        text[n] = c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    text[n] = 0;
    return true;
}

bool DescriptorBool(const uint8_t* data, const DescriptorValue& value, bool* flag) {
    if (value.Type != DescriptorType("bool"))
        return false;
    *flag = data[value.Start] != 0;
    return true;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
