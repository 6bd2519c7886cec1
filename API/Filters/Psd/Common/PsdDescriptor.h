// Descriptors: the format's structured values (fill layer settings, artboards and others), read in place
// from a tagged block's bytes held in memory. A descriptor is a name, a class id and a list of items (key,
// type, value); values are numbers, texts, enumerations, lists and nested descriptors. Every length is
// checked against the bytes given: damage is RESULT_BAD_FORMAT, as are item types the reader does not know
// (their length cannot be told) and nesting deeper than DESCRIPTOR_DEPTH_LIMIT.
#pragma once

#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

constexpr uint32_t DESCRIPTOR_DEPTH_LIMIT = 32;

// A value: its four-character type and where its bytes lie ([Start, End) of the data).
struct DescriptorValue {
    uint32_t Type; // 0: absent
    uint32_t Start;
    uint32_t End;
};

constexpr uint32_t DescriptorType(const char (&key)[5]) {
    return (uint32_t(uint8_t(key[0])) << 24) | (uint32_t(uint8_t(key[1])) << 16) |
           (uint32_t(uint8_t(key[2])) << 8) | uint32_t(uint8_t(key[3]));
}

// The descriptor that starts at data[0] (past the block's version field), as an 'Objc' value.
int32_t OpenDescriptor(const uint8_t* data, uint32_t length, DescriptorValue* root);

// The descriptor of a tagged block's data that starts with a version field of 16 (fills, artboards): *data
// receives where the descriptor's bytes begin (the base for the value getters), *root the descriptor.
int32_t OpenBlockDescriptor(const uint8_t* block, uint32_t length, const uint8_t** data,
                            DescriptorValue* root);

// The member of descriptor object ('Objc' or 'GlbO') whose key is key (four characters, or a longer key
// as stored); *member gets Type 0 when there is none.
int32_t DescriptorMember(const uint8_t* data, const DescriptorValue& object, const char* key,
                         DescriptorValue* member);

// The class id of a descriptor object ("RGBC", "Grsc" ...), copied into classId (up to 4 characters,
// NUL-terminated).
int32_t DescriptorClass(const uint8_t* data, const DescriptorValue& object, char classId[5]);

// Up to capacity items of a list ('VlLs'): *count gets the list's item count, items the first ones.
int32_t DescriptorListItems(const uint8_t* data, const DescriptorValue& list, DescriptorValue* items,
                            uint32_t capacity, uint32_t* count);

// A number: 'doub', 'UntF' (the unit's value), 'long' or 'comp'. False for other types.
bool DescriptorNumber(const uint8_t* data, const DescriptorValue& value, double* number);
// The value of an 'enum' (four characters, NUL-terminated). False for other types.
bool DescriptorEnum(const uint8_t* data, const DescriptorValue& value, char id[5]);
// A 'TEXT' as ASCII into text (capacity bytes with the terminator; other characters become '?', a final
// NUL of the stored text is dropped). False for other types.
bool DescriptorText(const uint8_t* data, const DescriptorValue& value, char* text, uint32_t capacity);
// A 'bool'. False for other types.
bool DescriptorBool(const uint8_t* data, const DescriptorValue& value, bool* flag);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
