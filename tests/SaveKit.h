// Save test kit shared by the save suites: test bitmaps and layer lists, a save through the host session
// into a memory file, and a strict reader of saved files that checks every length against its data.
#pragma once

#include "support/TestSupport.h"

#include "API/Filters/Psd/Common/PsdLoad.h"
#include "Platform/CodecFramework/SaveHost.h"
#include "Platform/ImagingKernel/KernelControl.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace savekit {

// Owns one bitmap handle for the life of the object: the constructor creates it and the destructor
// frees it. Copying is deleted because two objects would free the same handle. B is public so that
// tests can set its fields and pass its address to a save.
struct TestBitmap {
    _BITMAPHANDLE B{};
    int32_t Created = 0;
    TestBitmap(int32_t width, int32_t height, int32_t bits, int32_t order = ORDER_BGR,
               int32_t viewPerspective = 1) {
        // The order argument reaches the kernel from 24 bits up; below that 0 is passed, so the
        // ORDER_BGR default does no harm to a 1, 8 or 16-bit bitmap.
        Created = V_CreateBitmap(&B, sizeof B, BITMAP_MEMORY_CONVENTIONAL, width, height, bits,
                                 bits >= 24 ? order : 0, nullptr, viewPerspective, nullptr, 0);
    }
    ~TestBitmap() { V_FreeBitmap(&B); }
    TestBitmap(const TestBitmap&) = delete;
    TestBitmap& operator=(const TestBitmap&) = delete;
    // Returns the row as stored, all BytesPerLine bytes with any padding. r counts stored rows,
    // not displayed ones; ExpectedPlane does the flip for view perspective 4.
    Bytes Row(int32_t r) {
        Bytes row(size_t(B.BytesPerLine));
        V_GetBitmapRow(&B, row.data(), r, uint32_t(row.size()));
        return row;
    }
    void SetRow(int32_t r, Bytes row) {
        // The row is taken by value so it can be resized here: a short one is filled up with
        // zeros, a long one is cut, and V_PutBitmapRow gets exactly BytesPerLine bytes.
        row.resize(size_t(B.BytesPerLine));
        V_PutBitmapRow(&B, row.data(), r, uint32_t(row.size()));
    }
    void SetPalette(const std::vector<_RGBQUAD>& entries) {
        V_SetBitmapNewPalette(&B, entries.data(), int32_t(entries.size()));
    }
};

// Rows that pack in every way: every third row one value (runs), the others varied (literals).
inline void FillPattern(TestBitmap& bitmap, uint32_t seed) {
    for (int32_t r = 0; r < bitmap.B.Height; ++r) {
        Bytes row(size_t(bitmap.B.BytesPerLine));
        // The pattern runs over the padding too. With seed 1, row 0 is all 1 and row 3 all 52 (1 +
        // 17 x 3), while row 1 starts with 14 and has 49 ^ 1 = 48 at byte 5.
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = r % 3 == 0 ? uint8_t(seed + 17 * r) : uint8_t((i * 7 + r * 13 + seed) ^ (i / 5));
        bitmap.SetRow(r, row);
    }
}

// The entries are not neutral greys: entry 100 of a 256-entry palette is {155, 100, 50, 0}, so a
// save that swaps two colour components gives different bytes.
inline std::vector<_RGBQUAD> GreyPalette(int32_t count) {
    std::vector<_RGBQUAD> entries(static_cast<size_t>(count), _RGBQUAD{0, 0, 0, 0});
    for (int32_t i = 0; i < count; ++i) {
        // Two entries get levels 0 and 255, the ends of the scale, instead of 0 and 1. For other
        // counts the level is the index, which fits a byte up to 256 entries.
        const uint8_t level = uint8_t(count == 2 ? i * 255 : i);
        entries[size_t(i)] = _RGBQUAD{uint8_t(255 - level), level, uint8_t(level / 2), 0};
    }
    return entries;
}

// Owns a bitmap list handle in the same way as TestBitmap owns a bitmap. The destructor checks H,
// which stays null if the list was never created.
struct LayerList {
    HBITMAPLIST H = nullptr;
    LayerList() { V_CreateBitmapList(&H); }
    ~LayerList() {
        if (H)
            V_DestroyBitmapList(H);
    }
    LayerList(const LayerList&) = delete;
    LayerList& operator=(const LayerList&) = delete;
    // Add layers in the order of the _LAYERINFO array: the tests pair list item i with infos[i].
    void Add(const _BITMAPHANDLE& bitmap) { V_InsertBitmapListItem(H, &bitmap); }
};

inline _LAYERINFO Info(const std::u16string& name, int32_t left = 0, int32_t top = 0, uint8_t opacity = 255,
                       const char* blend = "norm", uint8_t clipping = 0) {
    _LAYERINFO info;
    // Zeroing the whole structure leaves MaskBitmap null, so a layer has no mask until a test sets
    // one, and leaves zeros behind a short name.
    std::memset(&info, 0, sizeof info);
    info.StructSize = LAYERINFO_SIZE;
    info.Left = left;
    info.Top = top;
    info.Opacity = opacity;
    info.Clipping = clipping;
    // Copies exactly four characters and no terminator, so a shorter key needs its trailing
    // spaces, as in "mul ".
    std::memcpy(info.BlendKey, blend, 4);
    // A name longer than LAYER_NAME_UNITS is cut, and one that fills all the units has no zero
    // after it within them.
    for (size_t i = 0; i < name.size() && i < size_t(LAYER_NAME_UNITS); ++i)
        info.Name[i] = name[i];
    return info;
}

// Describes one save. The pointers are borrowed: the bitmap, list, infos and kinds must stay alive
// until Save returns.
struct SaveSetup {
    _BITMAPHANDLE* Source = nullptr;
    int32_t Bits = 24;
    uint32_t Flags = 0;
    HBITMAPLIST List = nullptr;
    _LAYERINFO* Infos = nullptr;
    // Passed on as given and not derived from List, so the caller keeps it in step with the list.
    // Infos may stay null beside a positive count.
    int32_t LayerCount = 0;
    const uint32_t* Kinds = nullptr; // LayerKinds
    std::string Path;                // a real file instead of a memory file
    std::function<void(SaveHost::Session&)> Configure;
    std::function<void()> Arm; // runs right before fltSave
};

struct SaveRun {
    int32_t Result = 0;
    // Set for memory files only; a save to a real path leaves it false whatever happened.
    bool Created = false;
    Bytes File;
    SaveHost::Counters Calls{0, 0, 0};
    std::vector<int32_t> Rows;
    std::vector<uint32_t> RowFlags;
    uint32_t BeginFlags = 0;
    _SAVEDISPATCH After{};
};

// Runs one save in a fixed order: Configure on the new session, fill the dispatch, attach it, Arm,
// fltSave, then collect the results. It asserts nothing, so a test can also examine a save that
// fails.
inline SaveRun Save(const SaveSetup& setup) {
    // The counter is shared by all callers and atomic, so no two saves in a process use the same
    // memory file name.
    static std::atomic<int> serial{0};
    const std::string name = "save-kit-" + std::to_string(serial++) + ".psd";
    // Kept in a local because save.FileName points into it during fltSave. The "mem:" prefix
    // belongs to the path only; the KernelControl calls below take the bare name.
    const std::u16string path = setup.Path.empty() ? U16("mem:" + name) : U16(setup.Path);
    SaveHost::Session session(setup.Source);
    if (setup.Configure)
        setup.Configure(session);
    _SAVEDISPATCH save{};
    save.FileName = path.c_str();
    save.Bitmap = setup.Source;
    save.BitsPerPixel = setup.Bits;
    save.Flags = setup.Flags;
    save.UserData2 = 0x5eed;
    save.BitmapList = setup.List;
    save.LayerInfos = setup.Infos;
    save.LayerCount = setup.LayerCount;
    save.LayerKinds = setup.Kinds;
    session.Attach(&save);
    if (setup.Arm)
        setup.Arm();
    SaveRun run;
    run.Result = Vexaworks::Codecs::Psd::fltSave(&save);
    // Faults are cleared before the file is read back, so that one set by Arm cannot outlast the
    // save it was meant for.
    KernelControl::ClearFaults();
    if (setup.Path.empty()) {
        // Created tells a file that was never made from one that is empty. Both reads must come
        // before the file is unregistered.
        run.Created = KernelControl::IsMemoryFileRegistered(name);
        run.File = KernelControl::RegisteredMemoryFile(name);
        KernelControl::UnregisterMemoryFile(name);
    } else {
        run.File = ReadFileBytes(setup.Path);
    }
    // The session ends with this function, so its counters and row records are copied out.
    run.Calls = session.Calls;
    run.Rows = session.RequestedRows;
    run.RowFlags = session.RowFlags;
    run.BeginFlags = session.BeginFlags;
    run.After = save;
    return run;
}

inline uint16_t BE16(const Bytes& b, size_t at) {
    return uint16_t((b[at] << 8) | b[at + 1]);
}
// The top bytes are widened before the shift: a byte of 0x80 or more, promoted to int, would be
// shifted into the sign bit.
inline uint32_t BE32(const Bytes& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// PackBits, strictly: the packets must produce exactly n bytes from exactly count bytes.
inline Bytes Unpack(const uint8_t* packed, size_t count, size_t n, bool* ok) {
    Bytes out;
    size_t p = 0;
    *ok = true;
    // The loop stops as soon as n bytes are out; packets left over then show up as p != count
    // below. An empty row from zero bytes passes.
    while (p < count && out.size() < n) {
        // The header is signed: 0 to 127 means h + 1 literal bytes, -1 to -127 means 1 - h copies
        // of the next byte, and -128 is skipped. FE 07 02 0A 0B 0C gives 7 three times, then 0A 0B
        // 0C.
        const int8_t h = int8_t(packed[p++]);
        if (h >= 0) {
            const size_t k = size_t(h) + 1;
            if (p + k > count) {
                *ok = false;
                break;
            }
            out.insert(out.end(), packed + p, packed + p + k);
            p += k;
        } else if (h != -128) {
            // A repeat header needs one more byte for its value, so it cannot be the last byte.
            if (p >= count) {
                *ok = false;
                break;
            }
            out.insert(out.end(), size_t(1 - h), packed[p++]);
        }
    }
    // Also catches a packet that runs past the row end: a run of 6 in a row of 5 leaves 6 bytes in
    // out.
    if (p != count || out.size() != n)
        *ok = false;
    return out;
}

// Filled in two steps: Id and Length from the layer record, the rest when Parse reaches the
// channel data behind all the records. Counts stays empty for a raw channel.
struct ParsedChannel {
    int16_t Id = 0;
    uint64_t Length = 0;
    uint16_t Compression = 0;
    std::vector<uint32_t> Counts;
    Bytes Samples; // extent width x height, top row first
};

struct ParsedLayer {
    size_t Offset = 0, Size = 0;
    int32_t Top = 0, Left = 0, Bottom = 0, Right = 0;
    std::vector<ParsedChannel> Channels;
    std::string Signature, BlendKey;
    uint8_t Opacity = 0, Clipping = 0, Flags = 0, Filler = 0;
    uint32_t ExtraLength = 0, MaskLength = 0, RangesLength = 0;
    Bytes Ranges;
    Bytes PascalField; // length byte, text and padding
    std::string Pascal;
    // The block fields stay empty when the extra data ends with the Pascal name.
    std::string BlockSignature, BlockKey;
    uint32_t BlockLength = 0;
    std::u16string Unicode;
};

// Error is empty if the whole file passed. Otherwise it names the first failure, and the fields
// hold only what was read up to there, so check it before the rest.
struct ParsedPsd {
    std::string Error;
    uint16_t Version = 0;
    int16_t Channels = 0;
    uint32_t Rows = 0, Columns = 0;
    int16_t Depth = 0;
    uint16_t Mode = 0;
    Bytes ColorModeData, Resources;
    size_t LayerSectionOffset = 0;
    uint64_t LayerSectionLength = 0, LayerInfoLength = 0;
    // 16-bit documents: the layers are in an Lr16 block after an empty global layer mask information.
    uint32_t GlobalMaskLength = 0;
    uint64_t Lr16Length = 0;
    bool InLr16 = false;
    int16_t LayerCount = 0;
    std::vector<ParsedLayer> Layers;
    uint16_t Compression = 0;
    size_t TableOffset = 0;
    std::vector<uint32_t> Counts;
    std::vector<Bytes> Planes; // one per channel: Rows x row length
};

// A big-endian field of 2, 4 or 8 bytes.
inline uint64_t BEField(const Bytes& b, size_t at, uint32_t bytes) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i)
        v = (v << 8) | b[at + i];
    return v;
}

// Reads a saved file and checks that every length in it agrees with what follows it. Version 2 files are
// read at their widths: 8-byte section, layer info and channel lengths, 4-byte row counts.
inline ParsedPsd Parse(const Bytes& f) {
    ParsedPsd d;
    size_t at = 0;
    auto need = [&](size_t n, const char* what) {
        if (at + n > f.size()) {
            if (d.Error.empty())
                d.Error = std::string("truncated at ") + what;
            return false;
        }
        return true;
    };
    // Keeps an earlier message: if a need call in the same condition has already set "truncated at
    // ...", that more exact text stays.
    auto fail = [&](const std::string& what) {
        if (d.Error.empty())
            d.Error = what;
        return d;
    };
    if (!need(30, "header") || std::memcmp(f.data(), "8BPS", 4) != 0)
        return fail("header");
    d.Version = BE16(f, 4);
    if (d.Version != 1 && d.Version != 2)
        return fail("version");
    const uint32_t lengthBytes = d.Version == 2 ? 8 : 4, countBytes = d.Version == 2 ? 4 : 2;
    d.Channels = int16_t(BE16(f, 12));
    d.Rows = BE32(f, 14);
    d.Columns = BE32(f, 18);
    d.Depth = int16_t(BE16(f, 22));
    d.Mode = BE16(f, 24);
    const uint32_t colorLength = BE32(f, 26);
    at = 30;
    // The 4 added here covers the length field of the next section, which is read straight after
    // this one.
    if (!need(colorLength + 4, "colour mode data"))
        return d;
    d.ColorModeData.assign(f.begin() + long(at), f.begin() + long(at + colorLength));
    at += colorLength;
    const uint32_t resourcesLength = BE32(f, at);
    at += 4;
    if (!need(resourcesLength + 4, "resources"))
        return d;
    d.Resources.assign(f.begin() + long(at), f.begin() + long(at + resourcesLength));
    at += resourcesLength;
    d.LayerSectionOffset = at;
    if (!need(lengthBytes, "layer section length"))
        return d;
    d.LayerSectionLength = BEField(f, at, lengthBytes);
    at += lengthBytes;
    if (!need(d.LayerSectionLength, "layer section"))
        return d;
    const size_t sectionEnd = at + size_t(d.LayerSectionLength);
    // A zero length means no layers at all, and the composite follows at once.
    if (d.LayerSectionLength != 0) {
        d.LayerInfoLength = BEField(f, at, lengthBytes);
        size_t infoEnd = sectionEnd;
        if (d.Depth == 16) {
            // Global mask information length (4 bytes), "8BIMLr16", the block length (8 bytes in version 2).
            if (d.LayerInfoLength != 0 || !need(2 * lengthBytes + 12, "Lr16 block"))
                return fail("16-bit layers outside an Lr16 block");
            d.GlobalMaskLength = BE32(f, at + lengthBytes);
            if (d.GlobalMaskLength != 0 || std::memcmp(&f[at + lengthBytes + 4], "8BIMLr16", 8) != 0)
                return fail("no empty global mask information and Lr16 block");
            d.Lr16Length = BEField(f, at + lengthBytes + 12, lengthBytes);
            d.InLr16 = true;
            // Steps over both lengths, the mask length and the 8-byte signature and key: 2 x 4 +
            // 12 = 20 bytes in version 1, 2 x 8 + 12 = 28 in version 2.
            at += 2 * lengthBytes + 12;
            infoEnd = at + size_t(d.Lr16Length);
            if (d.Lr16Length % 4 != 0 || infoEnd != sectionEnd)
                return fail("Lr16 block length is not a multiple of 4 ending the section");
        } else if (d.LayerInfoLength + lengthBytes != d.LayerSectionLength) {
            return fail("layer info length is not the section length less its own field");
        } else {
            at += lengthBytes;
        }
        // The count is signed. A negative one reads no records, and the check of the section end
        // then reports the data left over.
        d.LayerCount = int16_t(BE16(f, at));
        at += 2;
        for (int32_t i = 0; i < d.LayerCount; ++i) {
            ParsedLayer L;
            L.Offset = at;
            if (!need(18, "record"))
                return d;
            L.Top = int32_t(BE32(f, at));
            L.Left = int32_t(BE32(f, at + 4));
            L.Bottom = int32_t(BE32(f, at + 8));
            L.Right = int32_t(BE32(f, at + 12));
            const uint16_t n = BE16(f, at + 16);
            at += 18;
            // The 16 bytes after the channel entries are signature, blend key, four single bytes
            // and the extra data length.
            if (!need((2 + lengthBytes) * size_t(n) + 16, "channel entries"))
                return d;
            for (uint16_t c = 0; c < n; ++c, at += 2 + lengthBytes) {
                ParsedChannel ch;
                ch.Id = int16_t(BE16(f, at));
                ch.Length = BEField(f, at + 2, lengthBytes);
                L.Channels.push_back(ch);
            }
            L.Signature.assign(reinterpret_cast<const char*>(&f[at]), 4);
            L.BlendKey.assign(reinterpret_cast<const char*>(&f[at + 4]), 4);
            L.Opacity = f[at + 8];
            L.Clipping = f[at + 9];
            L.Flags = f[at + 10];
            L.Filler = f[at + 11];
            L.ExtraLength = BE32(f, at + 12);
            at += 16;
            const size_t extraStart = at;
            // The smallest extra data holds the two length fields for mask and blending ranges, 8
            // bytes.
            if (!need(L.ExtraLength, "extra data") || L.ExtraLength < 8)
                return fail("extra data");
            L.MaskLength = BE32(f, at);
            at += 4 + L.MaskLength;
            L.RangesLength = BE32(f, at);
            at += 4;
            L.Ranges.assign(f.begin() + long(at), f.begin() + long(at + L.RangesLength));
            at += L.RangesLength;
            const uint8_t k = f[at];
            // Length byte and text together are rounded up to a multiple of 4: "masked" takes 7
            // bytes and is padded to 8, an empty name takes 4.
            const size_t padded = (size_t(k) + 1 + 3) & ~size_t(3);
            L.PascalField.assign(f.begin() + long(at), f.begin() + long(at + padded));
            L.Pascal.assign(reinterpret_cast<const char*>(&f[at + 1]), k);
            at += padded;
            if (at + 16 <= extraStart + L.ExtraLength) {
                L.BlockSignature.assign(reinterpret_cast<const char*>(&f[at]), 4);
                L.BlockKey.assign(reinterpret_cast<const char*>(&f[at + 4]), 4);
                L.BlockLength = BE32(f, at + 8);
                const uint32_t count = BE32(f, at + 12);
                if (L.BlockLength != 4 + 2 * count)
                    return fail("luni block length is not 4 + 2 x count");
                for (uint32_t u = 0; u < count; ++u)
                    L.Unicode.push_back(char16_t(BE16(f, at + 16 + 2 * u)));
                // The 12 bytes of signature, key and length are not part of BlockLength. A name of
                // 6 units has length 4 + 12 = 16 and moves on by 28.
                at += 12 + L.BlockLength;
            }
            if (at != extraStart + L.ExtraLength)
                return fail("extra data length does not match its parts in layer " + std::to_string(i));
            L.Size = at - L.Offset;
            d.Layers.push_back(L);
        }
        // Channel data starts only after the last record and follows in record order, hence a
        // second pass over the layers.
        const size_t sampleBytes = d.Depth == 16 ? 2 : 1;
        for (auto& L : d.Layers) {
            // Subtracts in 64 bits, as edges may be negative: left -2 and right 3 give 5 samples,
            // which is 10 bytes at 16 bits.
            const size_t w = size_t(int64_t(L.Right) - L.Left) * sampleBytes,
                         h = size_t(int64_t(L.Bottom) - L.Top);
            for (auto& ch : L.Channels) {
                const size_t start = at;
                if (!need(2, "channel compression"))
                    return d;
                ch.Compression = BE16(f, at);
                at += 2;
                if (ch.Compression == 1) {
                    if (!need(countBytes * h, "channel table"))
                        return d;
                    for (size_t y = 0; y < h; ++y)
                        ch.Counts.push_back(uint32_t(BEField(f, at + countBytes * y, countBytes)));
                    at += countBytes * h;
                    for (size_t y = 0; y < h; ++y) {
                        if (!need(ch.Counts[y], "channel row"))
                            return d;
                        bool ok = false;
                        const Bytes row = Unpack(&f[at], ch.Counts[y], w, &ok);
                        if (!ok)
                            return fail("bad packed layer row");
                        ch.Samples.insert(ch.Samples.end(), row.begin(), row.end());
                        at += ch.Counts[y];
                    }
                } else if (ch.Compression == 0) {
                    if (!need(w * h, "raw channel"))
                        return d;
                    ch.Samples.assign(f.begin() + long(at), f.begin() + long(at + w * h));
                    at += w * h;
                } else {
                    return fail("channel compression");
                }
                // The recorded length includes the 2-byte compression field: a raw 5 x 4 channel
                // of 8-bit samples has length 22.
                if (at - start != ch.Length)
                    return fail("channel length in the record differs from its data");
            }
        }
        while (d.InLr16 && at < infoEnd && infoEnd - at < 4 && f[at] == 0)
            ++at; // pad to 4 in the Lr16 block
        // At most one zero byte may follow, to make the section length even; anything more fails
        // the next check.
        if (at + 1 == sectionEnd && f[at] == 0)
            ++at; // pad byte
        if (at != sectionEnd)
            return fail("layer section length does not end at the section's last byte");
        if (d.LayerSectionLength % 2)
            return fail("odd layer section length");
    }
    at = sectionEnd;
    if (!need(2, "compression"))
        return d;
    d.Compression = BE16(f, at);
    at += 2;
    d.TableOffset = at;
    // One-bit rows are rounded up to whole bytes: 13 columns take 2 bytes, while 11 columns of
    // 16-bit samples take 22.
    const size_t rowLength =
        d.Depth == 1 ? (size_t(d.Columns) + 7) / 8 : size_t(d.Columns) * size_t(d.Depth / 8);
    // Unlike a layer channel, the composite has one table for all planes, ahead of all the data,
    // with row y of channel c at c x Rows + y. Five rows of 3 channels need 15 entries: 30 bytes
    // in version 1, 60 in version 2.
    const size_t entries = size_t(d.Rows) * size_t(d.Channels);
    if (!need(countBytes * entries, "row table"))
        return d;
    for (size_t e = 0; e < entries; ++e)
        d.Counts.push_back(uint32_t(BEField(f, at + countBytes * e, countBytes)));
    at += countBytes * entries;
    for (int16_t c = 0; c < d.Channels; ++c) {
        Bytes plane;
        for (uint32_t y = 0; y < d.Rows; ++y) {
            const uint32_t count = d.Counts[size_t(c) * d.Rows + y];
            if (!need(count, "composite row"))
                return d;
            bool ok = false;
            const Bytes row = Unpack(&f[at], count, rowLength, &ok);
            if (!ok)
                return fail("bad packed composite row");
            plane.insert(plane.end(), row.begin(), row.end());
            at += count;
        }
        d.Planes.push_back(plane);
    }
    if (at != f.size())
        return fail("bytes after the composite");
    return d;
}

// Plane c of a 24/32-bit bitmap (red, green, blue, alpha whatever its Order) or the bytes of a 1/8-bit
// one, in display order for view perspectives 1 and 4. 16-bit samples (16, 48 and 64 bits per pixel) come
// big-endian, as a file stores them.
inline Bytes ExpectedPlane(TestBitmap& bitmap, int32_t c) {
    const _BITMAPHANDLE& b = bitmap.B;
    const bool deep = b.BitsPerPixel == 16 || b.BitsPerPixel == 48 || b.BitsPerPixel == 64;
    // Samples per pixel: 48 bits give 3, 32 give 4, 16 give 1. For 1 and 8 bits it is 0, which
    // means the bytes are taken as they stand and c has no effect.
    const int32_t step = deep ? b.BitsPerPixel / 16 : b.BitsPerPixel >= 24 ? b.BitsPerPixel / 8 : 0;
    const size_t rowLength = b.BitsPerPixel == 1 ? (size_t(b.Width) + 7) / 8 : size_t(b.Width);
    int32_t index = c;
    // Red, plane 0, is the third sample in BGR order. Alpha stays at 3, and a 16-bit grey bitmap
    // has one sample and nothing to swap.
    if (step >= 3 && c < 3 && b.Order == ORDER_BGR)
        index = 2 - c;
    Bytes plane;
    for (int32_t y = 0; y < b.Height; ++y) {
        // Perspective 4 is stored bottom row first. Other perspectives are not turned here: change
        // the bitmap to 1 before calling, as the layer tests do.
        const Bytes row = bitmap.Row(b.ViewPerspective == 4 ? b.Height - 1 - y : y);
        for (size_t x = 0; x < rowLength; ++x) {
            if (deep) {
                // Samples are low byte first in memory, so the second byte goes out first. Red of
                // pixel 1 in a 48-bit BGR row is at 2 x (3 + 2) = 10: byte 11, then byte 10.
                const size_t at = 2 * (x * size_t(step) + size_t(index));
                plane.push_back(row[at + 1]);
                plane.push_back(row[at]);
            } else {
                plane.push_back(step ? row[x * size_t(step) + size_t(index)] : row[x]);
            }
        }
    }
    return plane;
}

} // namespace savekit
