// Writes the seed inputs of the fuzz targets into a directory: small hand-built documents of every
// mode and depth the codec reads (raw, PackBits and ZIP, 32-bit floats included), and layered documents made
// by the codec's writer.
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "Platform/CodecFramework/SaveHost.h"
#include "Platform/ImagingKernel/KernelControl.h"
#include "tests/support/DescriptorSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <zlib.h>

namespace {

using Bytes = std::vector<uint8_t>;

void Be16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Be32(Bytes& b, uint32_t v) {
    Be16(b, v >> 16);
    Be16(b, v & 0xFFFF);
}

// ZIP data: rows of width samples at depth, delta-coded per row when predicted (32-bit rows as four byte
// planes), deflated as one stream.
Bytes Deflated(const Bytes& rows, uint32_t width, uint32_t depth, bool predicted) {
    Bytes data = rows;
    const uint32_t rowBytes = width * depth / 8;
    for (size_t start = 0; predicted && rowBytes != 0 && start + rowBytes <= data.size(); start += rowBytes) {
        Bytes in(rows.begin() + long(start), rows.begin() + long(start + rowBytes));
        uint8_t* row = data.data() + start;
        if (depth == 32) {
            // Four byte planes, then byte deltas across the row.
            Bytes planes(rowBytes);
            for (uint32_t i = 0; i < width; ++i)
                for (uint32_t b = 0; b < 4; ++b)
                    planes[b * width + i] = in[4 * i + b];
            in = planes;
        }
        if (depth == 16) {
            for (uint32_t i = 0; i < width; ++i) {
                const uint32_t v = uint32_t(in[2 * i] << 8 | in[2 * i + 1]);
                const uint32_t p = i ? uint32_t(in[2 * i - 2] << 8 | in[2 * i - 1]) : 0;
                row[2 * i] = uint8_t((v - p) >> 8);
                row[2 * i + 1] = uint8_t(v - p);
            }
        } else {
            for (uint32_t i = 0; i < rowBytes; ++i)
                row[i] = uint8_t(in[i] - (i ? in[i - 1] : 0));
        }
    }
    uLongf length = compressBound(uLong(data.size()));
    Bytes out(length);
    if (compress2(out.data(), &length, data.data(), uLong(data.size()), 6) != Z_OK)
        return {};
    out.resize(length);
    return out;
}

// A document with empty resources and layer sections and a composite of `channels` planes.
Bytes HandBuilt(uint16_t mode, int16_t channels, int16_t depth, uint16_t compression, uint32_t width,
                uint32_t height, const Bytes& layerSection = Bytes{0, 0, 0, 0},
                const Bytes& moreResources = {}) {
    Bytes b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    Be16(b, uint16_t(channels));
    Be32(b, height);
    Be32(b, width);
    Be16(b, uint16_t(depth));
    Be16(b, mode);
    Be32(b, mode == 2 ? 768 : 0);
    for (int i = 0; mode == 2 && i < 768; ++i)
        b.push_back(uint8_t(i * 7));
    // A resolution resource, so the resource walk is exercised, then any further blocks.
    Be32(b, 28 + uint32_t(moreResources.size()));
    b.insert(b.end(), {'8', 'B', 'I', 'M', 0x03, 0xED, 0, 0});
    Be32(b, 16);
    for (uint32_t v : {72u, 0u, 1u, 1u, 72u, 0u, 1u, 1u})
        Be16(b, v);
    b.insert(b.end(), moreResources.begin(), moreResources.end());
    b.insert(b.end(), layerSection.begin(), layerSection.end());
    Be16(b, compression);
    const uint32_t rowBytes = (width * uint32_t(depth) + 7) / 8;
    const uint32_t rows = height * uint32_t(channels);
    if (compression == 2 || compression == 3) {
        Bytes planes;
        for (uint32_t i = 0; i < rows * rowBytes; ++i)
            planes.push_back(uint8_t(i * 17 + (i >> 5)));
        const Bytes z = Deflated(planes, width, uint32_t(depth), compression == 3);
        b.insert(b.end(), z.begin(), z.end());
    } else if (compression == 1) {
        // Each row: a run of half the row, then literals.
        std::vector<Bytes> packed;
        for (uint32_t r = 0; r < rows; ++r) {
            Bytes p;
            uint32_t left = rowBytes;
            const uint32_t run = rowBytes / 2 > 127 ? 127 : rowBytes / 2;
            if (run >= 2) {
                p.push_back(uint8_t(257 - run));
                p.push_back(uint8_t(r * 13));
                left -= run;
            }
            while (left > 0) {
                const uint32_t k = left > 128 ? 128 : left;
                p.push_back(uint8_t(k - 1));
                for (uint32_t i = 0; i < k; ++i)
                    p.push_back(uint8_t(i * 31 + r));
                left -= k;
            }
            packed.push_back(p);
        }
        for (const Bytes& p : packed)
            Be16(b, uint32_t(p.size()));
        for (const Bytes& p : packed)
            b.insert(b.end(), p.begin(), p.end());
    } else {
        for (uint32_t i = 0; i < rows * rowBytes; ++i)
            b.push_back(uint8_t(i * 17 + (i >> 5)));
    }
    return b;
}

// One channel's data: the compression word, then rows of width x sampleBytes bytes (PackBits: a count
// table and one run plus literals per row).
Bytes ChannelData(uint32_t width, uint32_t height, uint32_t sampleBytes, uint16_t compression, uint8_t seed) {
    Bytes d;
    Be16(d, compression);
    const uint32_t rowBytes = width * sampleBytes;
    if (compression == 2 || compression == 3) {
        Bytes rows;
        for (uint32_t i = 0; i < rowBytes * height; ++i)
            rows.push_back(uint8_t(seed + i * 5 + i / 7));
        const Bytes z = Deflated(rows, width, 8 * sampleBytes, compression == 3);
        d.insert(d.end(), z.begin(), z.end());
        return d;
    }
    if (compression == 0) {
        for (uint32_t i = 0; i < rowBytes * height; ++i)
            d.push_back(uint8_t(seed + i * 3));
        return d;
    }
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < height; ++y) {
        Bytes p;
        const uint32_t run = rowBytes / 2;
        if (run >= 2) {
            p.push_back(uint8_t(257 - run));
            p.push_back(uint8_t(seed + y));
        }
        const uint32_t literal = run >= 2 ? rowBytes - run : rowBytes;
        if (literal > 0) {
            p.push_back(uint8_t(literal - 1));
            for (uint32_t i = 0; i < literal; ++i)
                p.push_back(uint8_t(seed ^ (i * 11 + y)));
        }
        rows.push_back(p);
    }
    for (const Bytes& p : rows)
        Be16(d, uint32_t(p.size()));
    for (const Bytes& p : rows)
        d.insert(d.end(), p.begin(), p.end());
    return d;
}

struct SeedLayer {
    int32_t Top, Left, Bottom, Right;
    std::vector<int16_t> Ids; // -1 transparency, -2 user mask (over the mask rectangle below)
    uint16_t Compression;
    bool Mask;
    Bytes Extra = {}; // tagged blocks after the name's
};

// A vector mask block (vmsk): an initial fill rule record, a closed subpath of two curved knots, a
// subtracted triangle and an open subpath, points as 8.24 fractions of the canvas.
Bytes VectorMaskBlock(uint32_t flags) {
    Bytes d;
    Be32(d, 3);
    Be32(d, flags);
    auto record = [&d](uint16_t selector, std::vector<uint32_t> words) {
        Be16(d, selector);
        for (uint32_t w : words)
            Be32(d, w);
        d.resize(d.size() + 24 - 4 * words.size(), 0);
    };
    auto knot = [&record](uint16_t selector, std::vector<double> points) {
        std::vector<uint32_t> words;
        for (double p : points)
            words.push_back(uint32_t(int32_t(p * 16777216.0)));
        record(selector, words);
    };
    record(6, {});
    record(8, {0});
    record(0, {(2u << 16) | 1u, 1u << 16});
    knot(1, {0.1, 0.2, 0.2, 0.5, 0.1, 0.9});
    knot(2, {0.9, 0.8, 0.9, 0.4, 0.8, 0.1});
    record(0, {(3u << 16) | 2u, 1u << 16});
    for (const auto& corner : {std::make_pair(0.3, 0.3), std::make_pair(0.3, 0.6), std::make_pair(0.6, 0.5)})
        knot(2, {corner.first, corner.second, corner.first, corner.second, corner.first, corner.second});
    record(3, {(2u << 16) | 1u, 1u << 16});
    knot(4, {0.5, -0.5, 0.5, -0.5, 0.7, 0.2});
    knot(5, {1.5, 0.9, 1.5, 0.9, 1.5, 0.9});
    Bytes block = {'8', 'B', 'I', 'M', 'v', 'm', 's', 'k'};
    Be32(block, uint32_t(d.size()));
    block.insert(block.end(), d.begin(), d.end());
    return block;
}

// Mask data over (1, 1, 3, 4) of maskLength bytes: 20 plain; otherwise with parameters (flag bit 4), from 36
// bytes on after the real mask, as many parameters as the length holds.
Bytes MaskData(uint32_t maskLength) {
    Bytes m;
    Be32(m, maskLength);
    for (uint32_t v : {1u, 1u, 3u, 4u})
        Be32(m, v);
    m.insert(m.end(), {255, uint8_t(maskLength == 20 ? 0 : 0x10)});
    if (maskLength >= 36) {
        m.insert(m.end(), {0, 255});
        m.resize(4 + 36, 0);
    }
    if (maskLength != 20)
        m.push_back(maskLength >= 56 ? 0x0F : maskLength >= 40 ? 0x05 : 0x03);
    m.resize(4 + maskLength, 0x3F);
    return m;
}

// A layer section: records with blend key, opacity, mask data, blending ranges, Pascal and Unicode
// names, then every channel's data. With a block key, the layer info is empty and the layers go into that
// tagged block (Lr16, Lr32) after the global layer mask information.
Bytes LayerSection(const std::vector<SeedLayer>& layers, int16_t count, uint32_t sampleBytes,
                   uint32_t maskLength = 20, const char* blockKey = nullptr,
                   const Bytes& sectionBlocks = {}) {
    Bytes records, data;
    uint8_t seed = 1;
    for (const SeedLayer& l : layers) {
        std::vector<Bytes> channels;
        for (int16_t id : l.Ids) {
            const bool mask = id == -2;
            const uint32_t w = uint32_t(mask ? 3 : l.Right - l.Left),
                           h = uint32_t(mask ? 2 : l.Bottom - l.Top);
            channels.push_back(ChannelData(w, h, sampleBytes, l.Compression, seed += 17));
        }
        for (int32_t v : {l.Top, l.Left, l.Bottom, l.Right})
            Be32(records, uint32_t(v));
        Be16(records, uint32_t(l.Ids.size()));
        for (size_t c = 0; c < l.Ids.size(); ++c) {
            Be16(records, uint16_t(l.Ids[c]));
            Be32(records, uint32_t(channels[c].size()));
        }
        records.insert(records.end(), {'8', 'B', 'I', 'M', 'n', 'o', 'r', 'm', 200, 0, 0x08, 0});
        Bytes extra;
        if (l.Mask) {
            const Bytes mask = MaskData(maskLength);
            extra.insert(extra.end(), mask.begin(), mask.end());
        } else {
            Be32(extra, 0);
        }
        Be32(extra, 8);
        for (int i = 0; i < 8; ++i)
            extra.push_back(uint8_t(i < 4 ? 0 : 255));
        extra.insert(extra.end(), {5, 'L', 'a', 'y', 'e', 'r', 0, 0});
        const char16_t name[] = u"Layer \u00e9";
        extra.insert(extra.end(), {'8', 'B', 'I', 'M', 'l', 'u', 'n', 'i'});
        Be32(extra, 4 + 2 * 7);
        Be32(extra, 7);
        for (int i = 0; i < 7; ++i)
            Be16(extra, name[i]);
        extra.insert(extra.end(), l.Extra.begin(), l.Extra.end());
        Be32(records, uint32_t(extra.size()));
        records.insert(records.end(), extra.begin(), extra.end());
        for (const Bytes& c : channels)
            data.insert(data.end(), c.begin(), c.end());
    }
    Bytes info;
    Be16(info, uint16_t(count));
    info.insert(info.end(), records.begin(), records.end());
    info.insert(info.end(), data.begin(), data.end());
    Bytes section;
    if (blockKey != nullptr) {
        Bytes body = {0, 0, 0, 0, 0, 0, 0, 0, '8', 'B', 'I', 'M'};
        body.insert(body.end(), blockKey, blockKey + 4);
        Be32(body, uint32_t(info.size()));
        body.insert(body.end(), info.begin(), info.end());
        while (body.size() % 4)
            body.push_back(0);
        Be32(section, uint32_t(body.size()));
        section.insert(section.end(), body.begin(), body.end());
        return section;
    }
    if (info.size() % 2)
        info.push_back(0);
    Be32(section, uint32_t(info.size() + 8 + sectionBlocks.size()));
    Be32(section, uint32_t(info.size()));
    section.insert(section.end(), info.begin(), info.end());
    Be32(section, 0); // global mask information
    section.insert(section.end(), sectionBlocks.begin(), sectionBlocks.end());
    return section;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// A layered RGB document written by the codec (a large document, version 2, with SAVE_FLAG_LARGE_DOCUMENT).
Bytes Saved(int32_t bits, int32_t layers, uint32_t flags = 0) {
    _BITMAPHANDLE source{};
    V_CreateBitmap(&source, sizeof(source), 1, 17, 9, 24, ORDER_BGR, nullptr, 1, nullptr, 0);
    V_FillBitmap(&source, 0x336699);
    HBITMAPLIST list = nullptr;
    V_CreateBitmapList(&list);
    std::vector<_LAYERINFO> infos(static_cast<size_t>(layers));
    for (int32_t i = 0; i < layers; ++i) {
        _BITMAPHANDLE layer{};
        V_CreateBitmap(&layer, sizeof(layer), 1, 5 + i, 4 + i, i % 2 ? 32 : 24, ORDER_BGR, nullptr, 1,
                       nullptr, 0);
        V_FillBitmap(&layer, 0x102030u * uint32_t(i + 1));
        V_InsertBitmapListItem(list, &layer);
        V_FreeBitmap(&layer);
        infos[size_t(i)].StructSize = LAYERINFO_SIZE;
        infos[size_t(i)].Left = i * 3 - 2;
        infos[size_t(i)].Top = i;
        infos[size_t(i)].Opacity = uint8_t(200 + i);
        std::memcpy(infos[size_t(i)].BlendKey, "norm", 4);
        const char16_t name[] = u"Layer \u00e9";
        std::memcpy(infos[size_t(i)].Name, name, sizeof(name));
    }
    _SAVEDISPATCH save{};
    save.FileName = u"mem:seed.psd";
    save.Bitmap = &source;
    save.BitsPerPixel = bits;
    save.Flags = flags;
    save.BitmapList = layers ? list : nullptr;
    save.LayerInfos = layers ? infos.data() : nullptr;
    save.LayerCount = layers;
    SaveHost::Attach(&save, &source);
    Vexaworks::Codecs::Psd::PsdCodec codec;
    Bytes out;
    if (codec.fltSave(&save) == RESULT_SUCCESS)
        out = KernelControl::RegisteredMemoryFile("seed.psd");
    KernelControl::UnregisterMemoryFile("seed.psd");
    V_DestroyBitmapList(list);
    V_FreeBitmap(&source);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeFuzzSeeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    struct Case {
        uint16_t Mode;
        int16_t Channels, Depth;
    };
    const Case cases[] = {{0, 1, 1},  {1, 1, 8},  {1, 2, 16}, {2, 1, 8},  {3, 3, 8}, {3, 4, 8},
                          {3, 3, 16}, {4, 4, 8},  {4, 5, 8},  {4, 4, 16}, {8, 1, 8}, {9, 3, 8},
                          {9, 4, 16}, {1, 1, 32}, {3, 3, 32}, {3, 4, 32}};
    int written = 0;
    for (const Case& c : cases)
        for (uint16_t compression : {0, 1, 2, 3}) {
            if (c.Depth == 1 && compression == 3)
                continue;
            const std::string name = dir + "/mode" + std::to_string(c.Mode) + "-" +
                                     std::to_string(c.Channels) + "ch-" + std::to_string(c.Depth) + "bit-c" +
                                     std::to_string(compression) + ".psd";
            written += WriteFile(name, HandBuilt(c.Mode, c.Channels, c.Depth, compression, 13, 5));
        }
    // Layered documents of the modes whose layers load, raw and packed, with masks and an empty layer.
    struct LayeredCase {
        const char* Name;
        uint16_t Mode;
        int16_t Channels, Depth, Count;
        std::vector<SeedLayer> Layers;
    };
    const std::vector<int16_t> rgb = {-1, 0, 1, 2}, rgbMask = {-1, 0, 1, 2, -2};
    const LayeredCase layered[] = {
        {"rgb",
         3,
         3,
         8,
         3,
         {{0, 0, 4, 6, rgb, 1, false}, {1, 2, 5, 9, rgbMask, 0, true}, {0, 0, 0, 0, {0, 1, 2}, 0, false}}},
        {"rgb-alpha-first", 3, 4, 8, -2, {{-1, -2, 3, 4, rgb, 1, false}, {2, 2, 5, 13, rgbMask, 1, true}}},
        {"grey", 1, 1, 8, 2, {{0, 0, 5, 13, {-1, 0}, 1, false}, {1, 1, 3, 3, {0, -2}, 0, true}}},
        {"cmyk", 4, 4, 8, 1, {{0, 1, 4, 7, {-1, 0, 1, 2, 3}, 1, true}}},
        {"lab", 9, 3, 8, 1, {{0, 1, 4, 7, rgbMask, 1, true}}},
        {"duotone", 8, 1, 8, 1, {{0, 0, 5, 13, {-1, 0}, 0, false}}},
        {"rgb16", 3, 3, 16, 1, {{0, 0, 3, 5, rgb, 1, false}}},
        {"rgb-zip", 3, 3, 8, 2, {{0, 0, 4, 6, rgb, 2, false}, {1, 2, 5, 9, rgbMask, 3, true}}},
        {"grey16-zip", 1, 1, 16, 1, {{0, 0, 5, 13, {-1, 0}, 3, false}}},
    };
    for (const LayeredCase& c : layered)
        written += WriteFile(dir + "/layered-" + c.Name + ".psd",
                             HandBuilt(c.Mode, c.Channels, c.Depth, 1, 13, 5,
                                       LayerSection(c.Layers, c.Count, uint32_t(c.Depth / 8))));
    // Colour profiles (resource 1039) in CMYK documents, whose loads use them: whole (ghostscript's CMYK
    // profile, when installed), cut, garbage, and a header of another colour space.
    auto profileBlock = [](uint32_t declared, const Bytes& data) {
        Bytes block = {'8', 'B', 'I', 'M', 0x04, 0x0F, 0, 0};
        Be32(block, declared);
        block.insert(block.end(), data.begin(), data.end());
        if (block.size() % 2)
            block.push_back(0);
        return block;
    };
    Bytes cmykProfile;
    if (FILE* f = std::fopen("/usr/share/color/icc/ghostscript/default_cmyk.icc", "rb")) {
        uint8_t chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
            cmykProfile.insert(cmykProfile.end(), chunk, chunk + n);
        std::fclose(f);
    }
    Bytes greyHeader(128, 0);
    const uint8_t gray[] = {'G', 'R', 'A', 'Y', 'X', 'Y', 'Z', ' '};
    std::copy(gray, gray + 8, greyHeader.begin() + 16);
    // The whole profile again, its colour space a signature that names none (LittleCMS still opens it).
    Bytes strangeSpace = cmykProfile;
    if (strangeSpace.size() >= 20) {
        strangeSpace[16] = 0xF6;
        strangeSpace[17] = strangeSpace[18] = strangeSpace[19] = 0xFF;
    }
    const std::pair<const char*, Bytes> profiles[] = {
        {"whole", profileBlock(uint32_t(cmykProfile.size()), cmykProfile)},
        {"strange-space", profileBlock(uint32_t(strangeSpace.size()), strangeSpace)},
        {"cut", profileBlock(4000, Bytes(64, 0x11))},
        {"garbage", profileBlock(200, Bytes(200, 0xAB))},
        {"grey-header", profileBlock(128, greyHeader)},
    };
    for (const auto& p : profiles)
        if (p.second.size() > 12 ||
            (std::string(p.first) != "whole" && std::string(p.first) != "strange-space"))
            written += WriteFile(dir + "/profile-" + p.first + ".psd",
                                 HandBuilt(4, 4, 8, 1, 13, 5, Bytes{0, 0, 0, 0}, p.second));
    // Vector masks: a pixel layer's (inverted) and a shape layer's without pixels, its colour from SoCo, with
    // its stroke.
    Bytes colour;
    Be32(colour, 16);
    DescriptorWriting::PutObject(colour, "null", 1);
    DescriptorWriting::PutKey(colour, "Clr ", "Objc");
    DescriptorWriting::PutObject(colour, "RGBC", 3);
    for (const char* key : {"Rd  ", "Grn ", "Bl  "}) {
        DescriptorWriting::PutKey(colour, key, "doub");
        DescriptorWriting::PutDouble(colour, 128.0);
    }
    Bytes shapeBlocks = {'8', 'B', 'I', 'M', 'S', 'o', 'C', 'o'};
    Be32(shapeBlocks, uint32_t(colour.size()));
    shapeBlocks.insert(shapeBlocks.end(), colour.begin(), colour.end());
    const Bytes shapePath = VectorMaskBlock(0);
    shapeBlocks.insert(shapeBlocks.end(), shapePath.begin(), shapePath.end());
    // The shape's vector stroke (vstk), 3 pixels on the centre of its path.
    DescriptorWriting::StrokeSettings strokeSettings;
    strokeSettings.Width = 3;
    const Bytes stroke = DescriptorWriting::VectorStrokeData(strokeSettings);
    const Bytes strokeHead = {'8', 'B', 'I', 'M', 'v', 's', 't', 'k'};
    shapeBlocks.insert(shapeBlocks.end(), strokeHead.begin(), strokeHead.end());
    Be32(shapeBlocks, uint32_t(stroke.size()));
    shapeBlocks.insert(shapeBlocks.end(), stroke.begin(), stroke.end());
    written += WriteFile(dir + "/layered-vector-mask.psd",
                         HandBuilt(3, 3, 8, 1, 13, 5,
                                   LayerSection({{0, 0, 5, 13, rgb, 1, false, VectorMaskBlock(1)},
                                                 {0, 0, 0, 0, rgb, 0, false, shapeBlocks}},
                                                2, 1)));
    // Mask data with parameters, and layers of 16- and 32-bit documents in their Lr16 / Lr32 block.
    for (uint32_t maskLength : {28u, 40u, 56u})
        written += WriteFile(
            dir + "/layered-mask" + std::to_string(maskLength) + ".psd",
            HandBuilt(3, 3, 8, 0, 13, 5, LayerSection({{1, 2, 5, 9, rgbMask, 1, true}}, 1, 1, maskLength)));
    written += WriteFile(dir + "/layered-lr16-rgb.psd",
                         HandBuilt(3, 3, 16, 1, 13, 5,
                                   LayerSection({{0, 0, 3, 5, rgb, 1, false}, {1, 2, 5, 9, rgbMask, 0, true}},
                                                2, 2, 48, "Lr16")));
    written += WriteFile(
        dir + "/layered-lr16-grey.psd",
        HandBuilt(1, 1, 16, 0, 13, 5, LayerSection({{0, 0, 5, 13, {-1, 0}, 3, false}}, 1, 2, 20, "Lr16")));
    // 32-bit float layers in an Lr32 block: deflated with prediction, raw with a mask with parameters.
    written += WriteFile(dir + "/layered-lr32-rgb.psd",
                         HandBuilt(3, 3, 32, 3, 13, 5,
                                   LayerSection({{0, 0, 3, 5, rgb, 3, false}, {1, 2, 5, 9, rgbMask, 0, true}},
                                                2, 4, 40, "Lr32")));
    written += WriteFile(
        dir + "/layered-lr32-grey.psd",
        HandBuilt(1, 1, 32, 0, 13, 5, LayerSection({{0, 0, 5, 13, {-1, 0}, 2, false}}, 1, 4, 20, "Lr32")));
    // A gradient fill layer without pixels (drawn from its settings when rendered) over a pixel layer, and
    // the same settings in a 16-bit grey document.
    DescriptorWriting::GradientSettings gradient;
    gradient.Type = "Rdl ";
    gradient.Colours.push_back({255, 0, 0, 2048, 30});
    gradient.Opacities.push_back({40, 3000, 60});
    const Bytes settings = DescriptorWriting::GradientFillData(gradient);
    Bytes gradientBlock = {'8', 'B', 'I', 'M', 'G', 'd', 'F', 'l'};
    Be32(gradientBlock, uint32_t(settings.size()));
    gradientBlock.insert(gradientBlock.end(), settings.begin(), settings.end());
    written += WriteFile(
        dir + "/layered-gradient-fill.psd",
        HandBuilt(
            3, 3, 8, 1, 13, 5,
            LayerSection({{0, 0, 4, 6, rgb, 1, false}, {0, 0, 0, 0, rgb, 0, false, gradientBlock}}, 2, 1)));
    written += WriteFile(
        dir + "/layered-gradient-fill-grey16.psd",
        HandBuilt(1, 1, 16, 0, 13, 5, LayerSection({{0, 0, 0, 0, {-1, 0}, 0, false, gradientBlock}}, 1, 2)));
    // A pattern fill layer without pixels and the document's pattern (packed) it is tiled from.
    DescriptorWriting::PatternTile pattern;
    pattern.Id = "seed-pattern";
    pattern.Width = 5;
    pattern.Height = 3;
    pattern.Packed = true;
    for (uint8_t c = 0; c < 3; ++c)
        pattern.Planes.push_back(Bytes(15, uint8_t(40 + 60 * c)));
    const Bytes patternSettings = DescriptorWriting::PatternFillData(pattern.Id);
    Bytes patternBlock = {'8', 'B', 'I', 'M', 'P', 't', 'F', 'l'};
    Be32(patternBlock, uint32_t(patternSettings.size()));
    patternBlock.insert(patternBlock.end(), patternSettings.begin(), patternSettings.end());
    written += WriteFile(dir + "/layered-pattern-fill.psd",
                         HandBuilt(3, 3, 8, 1, 13, 5,
                                   LayerSection({{0, 0, 0, 0, rgb, 0, false, patternBlock}}, 1, 1, 20,
                                                nullptr, DescriptorWriting::PatternBlock({pattern}))));
    for (int32_t bits : {24, 32})
        for (int32_t layers : {1, 3}) {
            const Bytes saved = Saved(bits, layers);
            if (!saved.empty())
                written += WriteFile(
                    dir + "/saved-" + std::to_string(bits) + "-" + std::to_string(layers) + ".psd", saved);
        }
    // Large documents (version 2) for every target: layered documents with 8-byte lengths and 4-byte row
    // counts for the query, composite, layer and channel targets (the 16-bit one with its layers in an Lr16
    // block of 8-byte length), and for FuzzSave an input whose every byte is 2: an RGB save of two layers
    // with SAVE_FLAG_LARGE_DOCUMENT.
    for (const auto& large : {std::pair<int32_t, int32_t>{24, 2}, {48, 1}}) {
        const Bytes saved = Saved(large.first, large.second, SAVE_FLAG_LARGE_DOCUMENT);
        if (!saved.empty())
            written += WriteFile(dir + "/large-saved-" + std::to_string(large.first) + "-" +
                                     std::to_string(large.second) + ".psb",
                                 saved);
    }
    written += WriteFile(dir + "/save-large-document.bin", Bytes(128, 2));
    std::printf("%d seeds written to %s\n", written, dir.c_str());
    return 0;
}
