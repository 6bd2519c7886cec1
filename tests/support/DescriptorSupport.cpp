/*
 * Appends big-endian binary structures to byte vectors, for building test documents by hand. The
 * small Put functions write single items, and the block functions below chain them into whole
 * payloads. Nothing checks what follows a head: the count given to PutObject, or written before a
 * list, has to equal the items the next calls append, and calls run in the order the bytes are to
 * stand in. Where a length depends on content, PatternBlock fills an inner vector first and writes
 * its size before its bytes.
 */
#include "DescriptorSupport.h"

#include <cstring>

namespace DescriptorWriting {

namespace {

// Shifts of 24, 16, 8 and 0 put the highest byte first whatever the byte order of the machine: 16
// becomes 00 00 00 10.
void Be32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

} // namespace

// Padding spaces count: "Nm  " goes out as length 0 and four bytes, while "Nm" would go out with
// length 2 and be another id. "artboardRect" gets length 12.
void PutId(Bytes& out, const std::string& id) {
    Be32(out, id.size() == 4 ? 0 : uint32_t(id.size()));
    out.insert(out.end(), id.begin(), id.end());
}

// The length counts UTF-16 units, not bytes, so u"Pattern" becomes 7 followed by 14 bytes. No
// terminator is added; a caller that needs one puts it in the text.
void PutText(Bytes& out, const std::u16string& text) {
    Be32(out, uint32_t(text.size()));
    for (char16_t c : text) {
        out.push_back(uint8_t(c >> 8));
        out.push_back(uint8_t(c));
    }
}

void PutObject(Bytes& out, const std::string& classId, uint32_t count) {
    PutText(out, u"");
    PutId(out, classId);
    Be32(out, count);
}

// type must point to at least four characters: exactly four are copied, without a length. The
// value has to be appended next, in the layout that type calls for.
void PutKey(Bytes& out, const std::string& key, const char* type) {
    PutId(out, key);
    out.insert(out.end(), type, type + 4);
}

void PutDouble(Bytes& out, double value) {
    uint64_t bits = 0;
    // Copies the bit pattern without converting the number, so the shifts below work on the IEEE
    // 754 layout: 90.0 is 0x4056800000000000, and 40 56 80 go out first.
    std::memcpy(&bits, &value, sizeof bits);
    Be32(out, uint32_t(bits >> 32));
    Be32(out, uint32_t(bits));
}

void PutLong(Bytes& out, int32_t value) {
    Be32(out, uint32_t(value));
}

void PutEnum(Bytes& out, const std::string& typeId, const std::string& value) {
    PutId(out, typeId);
    PutId(out, value);
}

Bytes GradientFillData(const GradientSettings& s) {
    Bytes out;
    Be32(out, 16);
    // Six items: Angl, Type, Rvrs, Scl, Ofst and Grad. Nested items belong to the count of their
    // own object, so an item added at this level raises this number only.
    PutObject(out, "null", 6);
    PutKey(out, "Angl", "UntF");
    // A UntF value is a four-character unit without a length, then the double. Leaving the unit
    // out would shift the rest of the descriptor by four bytes.
    out.insert(out.end(), {'#', 'A', 'n', 'g'});
    PutDouble(out, s.Angle);
    PutKey(out, "Type", "enum");
    PutEnum(out, "GrdT", s.Type);
    PutKey(out, "Rvrs", "bool");
    out.push_back(s.Reverse ? 1 : 0);
    PutKey(out, "Scl ", "UntF");
    out.insert(out.end(), {'#', 'P', 'r', 'c'});
    PutDouble(out, s.Scale);
    PutKey(out, "Ofst", "Objc");
    PutObject(out, "Pnt ", 2);
    for (const auto& axis : {std::make_pair("Hrzn", s.OffsetX), std::make_pair("Vrtc", s.OffsetY)}) {
        PutKey(out, axis.first, "UntF");
        out.insert(out.end(), {'#', 'P', 'r', 'c'});
        PutDouble(out, axis.second);
    }
    PutKey(out, "Grad", "Objc");
    PutObject(out, "Grdn", 5);
    PutKey(out, "Nm  ", "TEXT");
    PutText(out, u"Test\0");
    PutKey(out, "GrdF", "enum");
    PutEnum(out, "GrdF", "CstS");
    PutKey(out, "Intr", "doub");
    PutDouble(out, s.Smoothness);
    PutKey(out, "Clrs", "VlLs");
    // The count comes from the vector, so an empty list is written as 0 with nothing after it.
    Be32(out, uint32_t(s.Colours.size()));
    for (const ColourStop& stop : s.Colours) {
        // List elements have no key, so the type alone stands before the object; PutKey would add
        // an id here.
        out.insert(out.end(), {'O', 'b', 'j', 'c'});
        PutObject(out, "Clrt", 4);
        PutKey(out, "Clr ", "Objc");
        PutObject(out, "RGBC", 3);
        for (const auto& c : {std::make_pair("Rd  ", stop.Red), std::make_pair("Grn ", stop.Green),
                              std::make_pair("Bl  ", stop.Blue)}) {
            PutKey(out, c.first, "doub");
            PutDouble(out, c.second);
        }
        PutKey(out, "Type", "enum");
        PutEnum(out, "Clry", "UsrS");
        PutKey(out, "Lctn", "long");
        PutLong(out, stop.Location);
        PutKey(out, "Mdpn", "long");
        PutLong(out, stop.Midpoint);
    }
    PutKey(out, "Trns", "VlLs");
    Be32(out, uint32_t(s.Opacities.size()));
    for (const OpacityStop& stop : s.Opacities) {
        out.insert(out.end(), {'O', 'b', 'j', 'c'});
        PutObject(out, "TrnS", 3);
        PutKey(out, "Opct", "UntF");
        out.insert(out.end(), {'#', 'P', 'r', 'c'});
        PutDouble(out, stop.Opacity);
        PutKey(out, "Lctn", "long");
        PutLong(out, stop.Location);
        PutKey(out, "Mdpn", "long");
        PutLong(out, stop.Midpoint);
    }
    return out;
}

Bytes PatternFillData(const std::string& id) {
    Bytes out;
    Be32(out, 16);
    PutObject(out, "null", 1);
    PutKey(out, "Ptrn", "Objc");
    PutObject(out, "Ptrn", 2);
    PutKey(out, "Nm  ", "TEXT");
    PutText(out, u"Pattern");
    PutKey(out, "Idnt", "TEXT");
    // The terminator is part of the counted text: an id of 36 characters is written with length
    // 37. Each char is widened by itself, which suits ASCII ids.
    PutText(out, std::u16string(id.begin(), id.end()) + u'\0');
    return out;
}

Bytes PatternBlock(const std::vector<PatternTile>& patterns) {
    Bytes body;
    for (const PatternTile& p : patterns) {
        Bytes data;
        Be32(data, 1);
        Be32(data, p.Mode);
        data.push_back(uint8_t(p.Height >> 8));
        data.push_back(uint8_t(p.Height));
        data.push_back(uint8_t(p.Width >> 8));
        data.push_back(uint8_t(p.Width));
        PutText(data, u"name");
        // A single length byte precedes the id, so it can have at most 255 characters.
        data.push_back(uint8_t(p.Id.size()));
        data.insert(data.end(), p.Id.begin(), p.Id.end());
        Bytes arrays;
        for (const Bytes& plane : p.Planes) {
            Bytes channel;
            Be32(channel, 8);
            for (uint32_t v : {0u, 0u, uint32_t(p.Height), uint32_t(p.Width)})
                Be32(channel, v);
            channel.push_back(0);
            channel.push_back(8);
            channel.push_back(p.Packed ? 1 : 0);
            if (p.Packed) {
                // Each row as runs of up to 128 bytes: repeats where the bytes are equal, literals elsewhere.
                Bytes counts, rows;
                for (uint32_t y = 0; y < p.Height; ++y) {
                    Bytes row;
                    // Planes hold one byte a sample with no padding between rows, so a packed
                    // plane needs Width x Height bytes.
                    const uint8_t* r = plane.data() + size_t(y) * p.Width;
                    for (uint32_t x = 0; x < p.Width;) {
                        // A chunk is the rest of the row, up to 128 bytes, and becomes one repeat
                        // or one literal as a whole. 130 equal bytes give repeats of 128 and 2;
                        // one differing byte makes its chunk a literal throughout.
                        const uint32_t n = p.Width - x < 128 ? p.Width - x : 128;
                        uint32_t same = 1;
                        while (same < n && r[x + same] == r[x])
                            ++same;
                        if (same == n) {
                            // PackBits repeats a byte 257 minus header times: n = 5 gives 252, n =
                            // 128 gives 129. For n = 1 the value 256 wraps to 0, the header of a
                            // one-byte literal, which decodes to the same byte.
                            row.push_back(uint8_t(257 - n));
                            row.push_back(r[x]);
                        } else {
                            row.push_back(uint8_t(n - 1));
                            row.insert(row.end(), r + x, r + x + n);
                        }
                        x += n;
                    }
                    // Row sizes are kept apart from the rows because the table for the whole plane
                    // stands before its first packed row.
                    counts.push_back(uint8_t(row.size() >> 8));
                    counts.push_back(uint8_t(row.size()));
                    rows.insert(rows.end(), row.begin(), row.end());
                }
                channel.insert(channel.end(), counts.begin(), counts.end());
                channel.insert(channel.end(), rows.begin(), rows.end());
            } else {
                channel.insert(channel.end(), plane.begin(), plane.end());
            }
            Be32(arrays, 1);
            Be32(arrays, uint32_t(channel.size()));
            arrays.insert(arrays.end(), channel.begin(), channel.end());
        }
        Be32(data, 3);
        // The 20 covers the four rectangle words and the word 24 written after this length. For
        // one raw 2 x 2 plane, the channel is 23 bytes of head and 4 samples; with the two words
        // before it arrays has 35 bytes, so 55 is written.
        Be32(data, uint32_t(arrays.size() + 20));
        for (uint32_t v : {0u, 0u, uint32_t(p.Height), uint32_t(p.Width)})
            Be32(data, v);
        Be32(data, 24);
        data.insert(data.end(), arrays.begin(), arrays.end());
        Be32(body, uint32_t(data.size()));
        body.insert(body.end(), data.begin(), data.end());
        // The pattern's own length is already written and leaves this padding out, while the block
        // length below includes it. A first pattern of 93 bytes makes 97 with its length word and
        // is padded to 100.
        while (body.size() % 4)
            body.push_back(0);
    }
    Bytes out = {'8', 'B', 'I', 'M', 'P', 'a', 't', 't'};
    Be32(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes LayerEffectsData(const OverlaySettings& s) {
    Bytes out;
    Be32(out, 0);
    Be32(out, 16);
    // The count follows the shadow setting: masterFXSwitch and SoFi, plus DrSh when it is appended
    // at the end. Both conditions have to change together, or the count no longer matches the
    // items.
    PutObject(out, "null", s.DropShadow ? 3 : 2);
    PutKey(out, "masterFXSwitch", "bool");
    out.push_back(s.Master ? 1 : 0);
    PutKey(out, "SoFi", "Objc");
    PutObject(out, "SoFi", 4);
    PutKey(out, "enab", "bool");
    out.push_back(s.Enabled ? 1 : 0);
    PutKey(out, "Md  ", "enum");
    PutEnum(out, "BlnM", s.Mode);
    PutKey(out, "Clr ", "Objc");
    PutObject(out, "RGBC", 3);
    PutKey(out, "Rd  ", "doub");
    PutDouble(out, s.Red);
    PutKey(out, "Grn ", "doub");
    PutDouble(out, s.Green);
    PutKey(out, "Bl  ", "doub");
    PutDouble(out, s.Blue);
    PutKey(out, "Opct", "UntF");
    out.insert(out.end(), {'#', 'P', 'r', 'c'});
    PutDouble(out, s.Opacity);
    if (s.DropShadow) {
        PutKey(out, "DrSh", "Objc");
        PutObject(out, "DrSh", 1);
        PutKey(out, "enab", "bool");
        out.push_back(1);
    }
    return out;
}

Bytes ArtboardData(double top, double left, double bottom, double right, int32_t type, double red,
                   double green, double blue) {
    Bytes out;
    Be32(out, 16);
    // Three items at this level: rectangle, colour and background type. The colour is written
    // whatever the type is, so the count stays fixed.
    PutObject(out, "null", 3);
    PutKey(out, "artboardRect", "Objc");
    PutObject(out, "classFloatRect", 4);
    for (const auto& edge : {std::make_pair("Top ", top), std::make_pair("Left", left),
                             std::make_pair("Btom", bottom), std::make_pair("Rght", right)}) {
        PutKey(out, edge.first, "doub");
        PutDouble(out, edge.second);
    }
    PutKey(out, "Clr ", "Objc");
    PutObject(out, "RGBC", 3);
    for (const auto& c :
         {std::make_pair("Rd  ", red), std::make_pair("Grn ", green), std::make_pair("Bl  ", blue)}) {
        PutKey(out, c.first, "doub");
        PutDouble(out, c.second);
    }
    PutKey(out, "artboardBackgroundType", "long");
    PutLong(out, type);
    return out;
}

Bytes VectorStrokeData(const StrokeSettings& s) {
    Bytes out;
    Be32(out, 16);
    // Ten items, with strokeStyleContent counting as one whichever branch fills it.
    PutObject(out, "strokeStyle", 10);
    PutKey(out, "strokeEnabled", "bool");
    out.push_back(s.StrokeEnabled ? 1 : 0);
    PutKey(out, "fillEnabled", "bool");
    out.push_back(s.FillEnabled ? 1 : 0);
    PutKey(out, "strokeStyleLineWidth", "UntF");
    // The unit is copied as it is, with no length before it, so WidthUnit has to be exactly four
    // characters, like "#Pxl".
    out.insert(out.end(), s.WidthUnit.begin(), s.WidthUnit.end());
    PutDouble(out, s.Width);
    PutKey(out, "strokeStyleLineCapType", "enum");
    PutEnum(out, "strokeStyleLineCapType", "strokeStyleButtCap");
    PutKey(out, "strokeStyleLineAlignment", "enum");
    PutEnum(out, "strokeStyleLineAlignment", s.Alignment);
    PutKey(out, "strokeStyleLineDashSet", "VlLs");
    Be32(out, uint32_t(s.Dashes.size()));
    for (double d : s.Dashes) {
        // A dash is a list element without a key: type, unit and double, 16 bytes in all.
        out.insert(out.end(), {'U', 'n', 't', 'F', '#', 'N', 'n', 'e'});
        PutDouble(out, d);
    }
    PutKey(out, "strokeStyleBlendMode", "enum");
    PutEnum(out, "BlnM", "Nrml");
    PutKey(out, "strokeStyleOpacity", "UntF");
    out.insert(out.end(), {'#', 'P', 'r', 'c'});
    PutDouble(out, s.Opacity);
    PutKey(out, "strokeStyleContent", "Objc");
    if (s.Gradient) {
        PutObject(out, "gradientLayer", 1);
        PutKey(out, "Angl", "UntF");
        out.insert(out.end(), {'#', 'A', 'n', 'g'});
        PutDouble(out, 90.0);
    } else {
        PutObject(out, "solidColorLayer", 1);
        PutKey(out, "Clr ", "Objc");
        PutObject(out, "RGBC", 3);
        PutKey(out, "Rd  ", "doub");
        PutDouble(out, s.Red);
        PutKey(out, "Grn ", "doub");
        PutDouble(out, s.Green);
        PutKey(out, "Bl  ", "doub");
        PutDouble(out, s.Blue);
    }
    PutKey(out, "strokeStyleResolution", "doub");
    PutDouble(out, s.Resolution);
    return out;
}

} // namespace DescriptorWriting
