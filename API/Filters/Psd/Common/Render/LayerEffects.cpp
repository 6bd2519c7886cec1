// Layer effects: the switches of every effect in an lfx2 descriptor, and the colour overlay's settings.
#include "LayerEffects.h"

#include "../PsdDescriptor.h"
#include "FillLayers.h"
#include "Render.h"

#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// Effects other than the colour overlay, alone or as lists of several.
const char* const OTHER_EFFECTS[] = {"DrSh", "IrSh", "OrGl", "IrGl",        "ebbl",
                                     "FrFX", "ChFX", "GrFl", "patternFill", nullptr};
// The null entry ends the walk in ReadLayerEffects, so a new key has to go before it. Every key
// here must hold a 'VlLs' value, because WalkEffect rejects any other type as damage.
const char* const OTHER_EFFECT_LISTS[] = {"dropShadowMulti", "innerShadowMulti", "frameFXMulti",
                                          "gradientFillMulti", nullptr};

// The blend mode ids of descriptors ('BlnM').
struct ModeId {
    const char* Id;
    BlendMode Mode;
};
// Ids are compared whole, padding included, so "H   " and "Clr " need their trailing spaces to
// match.
const ModeId MODE_IDS[] = {
    {"Nrml", BlendMode::Normal},
    {"Drkn", BlendMode::Darken},
    {"Mltp", BlendMode::Multiply},
    {"CBrn", BlendMode::ColorBurn},
    {"linearBurn", BlendMode::LinearBurn},
    {"darkerColor", BlendMode::DarkerColor},
    {"Lghn", BlendMode::Lighten},
    {"Scrn", BlendMode::Screen},
    {"CDdg", BlendMode::ColorDodge},
    {"linearDodge", BlendMode::LinearDodge},
    {"lighterColor", BlendMode::LighterColor},
    {"Ovrl", BlendMode::Overlay},
    {"SftL", BlendMode::SoftLight},
    {"HrdL", BlendMode::HardLight},
    {"vividLight", BlendMode::VividLight},
    {"linearLight", BlendMode::LinearLight},
    {"pinLight", BlendMode::PinLight},
    {"hardMix", BlendMode::HardMix},
    {"Dfrn", BlendMode::Difference},
    {"Xclu", BlendMode::Exclusion},
    {"blendSubtraction", BlendMode::Subtract},
    {"blendDivide", BlendMode::Divide},
    {"H   ", BlendMode::Hue},
    {"Strt", BlendMode::Saturation},
    {"Clr ", BlendMode::Color},
    {"Lmns", BlendMode::Luminosity},
};

// An id as stored: a length, then that many bytes, or four when the length is 0. False when it does not
// fit before end.
bool ReadId(const uint8_t* data, uint32_t* at, uint32_t end, const uint8_t** id, uint32_t* length) {
    // Testing end < 4 first keeps end - 4 from wrapping below zero.
    if (end < 4 || *at > end - 4)
        return false;
    // A stored length of 0 followed by "Mltp" advances *at by 8; a stored length of 10 followed by
    // "linearBurn" advances it by 14.
    const uint32_t stored = GetBE32(data + *at);
    *length = stored == 0 ? 4 : stored;
    // The check above guarantees that end - *at is at least 4, so this subtraction cannot wrap,
    // whereas adding a huge stored length to *at could.
    if (*length > end - *at - 4)
        return false;
    *id = data + *at + 4;
    *at += 4 + *length;
    return true;
}

// The value id of an 'enum' (its type id skipped), whole, however long.
bool EnumValueIs(const uint8_t* data, const DescriptorValue& value, const char* text) {
    // An absent member, whose Type is 0, stops here and matches no id.
    if (value.Type != DescriptorType("enum"))
        return false;
    uint32_t at = value.Start, length = 0;
    const uint8_t* id = nullptr;
    // The first call moves at past the type id; the second overwrites id and length with those of
    // the value.
    if (!ReadId(data, &at, value.End, &id, &length) || !ReadId(data, &at, value.End, &id, &length))
        return false;
    // The lengths are compared first so that memcmp stays inside the id and a mere prefix does not
    // match.
    return std::strlen(text) == length && std::memcmp(id, text, length) == 0;
}

// An effect is on unless its "enab" says otherwise.
int32_t Enabled(const uint8_t* data, const DescriptorValue& effect, bool* on) {
    DescriptorValue enab{};
    const int32_t result = DescriptorMember(data, effect, "enab", &enab);
    *on = true;
    if (result == RESULT_SUCCESS && enab.Type != 0)
        DescriptorBool(data, enab, on);
    return result;
}

bool IsObject(const DescriptorValue& v) {
    return v.Type == DescriptorType("Objc") || v.Type == DescriptorType("GlbO");
}

// The first overlay that is on, read into *overlay; more than one is noted.
int32_t ReadOverlay(const uint8_t* data, const DescriptorValue& effect, uint16_t colorMode,
                    ColourOverlay* overlay, uint32_t* notes) {
    // WalkEffect comes here only for overlays that are on, so one that is switched off neither
    // takes the place nor raises the note.
    if (overlay->Present) {
        *notes |= COMPOSITE_NOTE_APPROXIMATED;
        return RESULT_SUCCESS;
    }
    DescriptorValue mode{}, colour{}, opacity{};
    int32_t result = DescriptorMember(data, effect, "Md  ", &mode);
    if (result == RESULT_SUCCESS)
        result = DescriptorMember(data, effect, "Clr ", &colour);
    if (result == RESULT_SUCCESS)
        result = DescriptorMember(data, effect, "Opct", &opacity);
    if (result != RESULT_SUCCESS)
        return result;
    // The colour is the one required member: when absent its Type is 0 and it fails here, while a
    // missing mode or opacity falls back to a default.
    if (!IsObject(colour))
        return RESULT_BAD_FORMAT;
    result = ReadDescriptorColour(data, colour, colorMode, overlay->Colour, notes);
    if (result != RESULT_SUCCESS)
        return result;
    double percent = 100.0;
    if (opacity.Type != 0 && !DescriptorNumber(data, opacity, &percent))
        return RESULT_BAD_FORMAT;
    // Percent becomes a fraction held to 0..1: 40 gives 0.4, and 150 gives 1.
    overlay->Opacity = percent <= 0 ? 0.0f : percent >= 100 ? 1.0f : float(percent / 100.0);
    overlay->Mode = BlendMode::Normal;
    // An absent mode counts as known and means Normal without a note; a mode that matches no entry
    // also draws as Normal, but is noted.
    bool known = mode.Type == 0;
    for (const ModeId& m : MODE_IDS)
        if (EnumValueIs(data, mode, m.Id)) {
            overlay->Mode = m.Mode;
            known = true;
        }
    if (!known)
        *notes |= COMPOSITE_NOTE_APPROXIMATED;
    // Set only after every member has been read, so a failed read never leaves the overlay marked
    // as present.
    overlay->Present = true;
    return RESULT_SUCCESS;
}

// The effect (or each effect of a list) under key: overlays read, any other that is on flagged.
int32_t WalkEffect(const uint8_t* data, const DescriptorValue& root, const char* key, bool list, bool overlay,
                   uint16_t colorMode, LayerEffects* effects, uint32_t* notes) {
    DescriptorValue member{};
    int32_t result = DescriptorMember(data, root, key, &member);
    // An absent key is not an error: the effects stay as they were and the result is success.
    if (result != RESULT_SUCCESS || member.Type == 0)
        return result;
    constexpr uint32_t CAPACITY = 16;
    DescriptorValue items[CAPACITY];
    uint32_t count = 1;
    if (list) {
        if (member.Type != DescriptorType("VlLs"))
            return RESULT_BAD_FORMAT;
        result = DescriptorListItems(data, member, items, CAPACITY, &count);
        if (result != RESULT_SUCCESS)
            return result;
        // The count can exceed what items holds, so it is cut before the loop indexes the array:
        // of 20 effects the first 16 are looked at.
        if (count > CAPACITY) {
            *notes |= COMPOSITE_NOTE_APPROXIMATED;
            count = CAPACITY;
        }
    } else {
        items[0] = member;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!IsObject(items[i]))
            return RESULT_BAD_FORMAT;
        bool on = false;
        result = Enabled(data, items[i], &on);
        if (result != RESULT_SUCCESS)
            return result;
        // Skipped before its settings are read, so a bad colour in an effect that is off does not
        // fail the layer.
        if (!on)
            continue;
        if (!overlay) {
            effects->Others = true;
            continue;
        }
        result = ReadOverlay(data, items[i], colorMode, &effects->Overlay, notes);
        if (result != RESULT_SUCCESS)
            return result;
    }
    return RESULT_SUCCESS;
}

} // namespace

int32_t ReadLayerEffects(const uint8_t* data, uint32_t length, uint16_t colorMode, LayerEffects* effects,
                         uint32_t* notes) {
    // Cleared before any check, so early returns, including the one for a master switch that is
    // off, leave no overlay and no other effects.
    std::memset(effects, 0, sizeof *effects);
    // The descriptor starts after 8 bytes; this test also keeps length - 8 from wrapping.
    if (length < 8)
        return RESULT_BAD_FORMAT;
    DescriptorValue root{};
    int32_t result = OpenDescriptor(data + 8, length - 8, &root);
    if (result != RESULT_SUCCESS)
        return result;
    // Descriptor values hold offsets from the start of the descriptor, so every later call must be
    // given d and not data.
    const uint8_t* d = data + 8;
    DescriptorValue master{};
    result = DescriptorMember(d, root, "masterFXSwitch", &master);
    if (result != RESULT_SUCCESS)
        return result;
    bool on = true;
    if (master.Type != 0)
        DescriptorBool(d, master, &on);
    if (!on)
        return RESULT_SUCCESS;
    for (const char* const* key = OTHER_EFFECTS; *key != nullptr && result == RESULT_SUCCESS; ++key)
        result = WalkEffect(d, root, *key, false, false, colorMode, effects, notes);
    for (const char* const* key = OTHER_EFFECT_LISTS; *key != nullptr && result == RESULT_SUCCESS; ++key)
        result = WalkEffect(d, root, *key, true, false, colorMode, effects, notes);
    // "SoFi" is walked before the list, so when both hold an overlay that is on, the single one is
    // kept.
    if (result == RESULT_SUCCESS)
        result = WalkEffect(d, root, "SoFi", false, true, colorMode, effects, notes);
    if (result == RESULT_SUCCESS)
        result = WalkEffect(d, root, "solidFillMulti", true, true, colorMode, effects, notes);
    return result;
}

// source is indexed by the column itself, not by its distance from left, so it must point at
// column 0 of the row. K may be at most 4, the size of blended; samples of a pixel past K are left
// alone.
void ApplyColourOverlay(const ColourOverlay& overlay, int32_t K, int32_t P, int32_t left, int32_t right,
                        float* source) {
    float blended[4];
    const float a = overlay.Opacity;
    for (int32_t x = left; x < right; ++x) {
        float* s = source + size_t(x) * P;
        BlendPixel(overlay.Mode, s, overlay.Colour, K, blended);
        // Moves each sample towards the blended one by the opacity: 0.2 with a blend of 0.8 at
        // opacity 0.5 becomes 0.5.
        for (int32_t c = 0; c < K; ++c)
            s[c] += (blended[c] - s[c]) * a;
    }
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
