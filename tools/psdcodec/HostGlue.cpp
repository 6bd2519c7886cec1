/*
 * Acts as a host of the PSD codec: it converts paths, runs information, tree, profile and load
 * requests for one document, and saves a job of composite and layers. PsdDocument keeps the
 * records that its requests share, so a Describe call has to come before Load, and TakeMask reads
 * what a layer load left behind. Loaded rows travel from the codec through LoadRow to the caller's
 * RowSink. SavePsd goes the other way: it packs Image rows into kernel bitmaps, or serves them one
 * by one, and then hands a save record to the codec. During a save the row callback is wrapped to
 * drive a progress meter, with its state in a file-level variable.
 */
#include "HostGlue.h"

#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "Platform/CodecFramework/SaveHost.h"
#include "Platform/ImagingKernel/KernelControl.h"
#include "Platform/WindowsServices/WindowsSettings.h"

#include "Output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Tool {

namespace {

using Vexaworks::Codecs::Psd::PsdCodec;

} // namespace

// Decodes each sequence to its code point and checks the value as well as the byte pattern. For
// example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which passes. An empty string is valid.
bool IsValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte tells how many continuation bytes follow. 9 marks a byte that cannot start
        // a sequence, such as a stray continuation byte.
        size_t extra = c < 0x80             ? 0
                       : (c & 0xE0) == 0xC0 ? 1
                       : (c & 0xF0) == 0xE0 ? 2
                       : (c & 0xF8) == 0xF0 ? 3
                                            : 9;
        // For a multi-byte sequence the last continuation byte, at i + extra, must lie inside the
        // string. This keeps the s[i + k] reads below in range. A single byte always passes,
        // because i is already below the size.
        if (extra == 9 || i + extra >= s.size() + (extra == 0 ? 1 : 0))
            return false;
        uint32_t v = extra == 0 ? c : extra == 1 ? (c & 0x1Fu) : extra == 2 ? (c & 0x0Fu) : (c & 0x07u);
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            v = (v << 6) | (d & 0x3Fu);
        }
        // Smallest value that needs each length. C0 AF decodes to 0x2F, which is below 0x80, so
        // this overlong form is refused, as are surrogates and values above 0x10FFFF.
        static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (v < kMin[extra] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

namespace {

int32_t LoadRow(_FILEINFO*, _BITMAPHANDLE* bitmap, uint8_t* row, uint32_t, int32_t rowIndex, int32_t,
                uint64_t userData) {
    // userData is the RowSink pointer that PsdDocument::Load put into the request, so the sink has
    // to live until fltLoad returns.
    RowSink* sink = reinterpret_cast<RowSink*>(userData);
    return sink->Row(*bitmap, row, rowIndex) ? RESULT_SUCCESS : kSinkStopped;
}

// The save host's row callback, wrapped so that a long save shows its progress. The tool runs one save
// at a time on one thread.
struct SaveProgress {
    SAVEROWCALLBACK HostRow = nullptr;
    Progress* Meter = nullptr;
    int64_t Rows = 0;
};
// The callback has no spare argument for the meter, since both user data values are passed on to
// the host's callback. SavePsd fills this just before the save and clears it right after.
SaveProgress g_saveProgress;

int32_t SaveRowWithProgress(_BITMAPHANDLE* bitmap, _BITMAPHANDLE* workBitmap, uint8_t* rowBuffer,
                            int32_t rowIndex, int32_t rowCount, uint32_t flags, uint64_t userData,
                            uint64_t userData2, uint8_t* paletteBlock) {
    // The host's callback does the work and its result goes back unchanged; the meter only counts
    // calls.
    const int32_t result = g_saveProgress.HostRow(bitmap, workBitmap, rowBuffer, rowIndex, rowCount, flags,
                                                  userData, userData2, paletteBlock);
    if (g_saveProgress.Meter)
        g_saveProgress.Meter->Update(++g_saveProgress.Rows);
    return result;
}

void FillGrayPalette(_RGBQUAD* palette) {
    for (int i = 0; i < 256; ++i)
        palette[i] = _RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0};
}

// Depths with 16 bits per sample. They need PackRow16 and, for layers, 48 or 64 bits.
bool IsDeep(int32_t bitsPerPixel) {
    return bitsPerPixel == 16 || bitsPerPixel == 48 || bitsPerPixel == 64;
}

// A row of 16-bit big-endian samples (grey, RGB or RGBA) as the kernel keeps 16/48/64-bit pixels:
// little-endian samples, red first or, for a blue-green-red bitmap, last; 64 bits get opaque alpha when
// the row has none.
void PackRow16(const uint8_t* in, int32_t width, int32_t channels, int32_t bitsPerPixel, bool blueFirst,
               uint8_t* out, size_t bytes) {
    std::fill(out, out + bytes, uint8_t(0));
    // 16 bits give 1 sample per pixel, 48 give 3 and 64 give 4. This may differ from channels, the
    // count in the source row, so the two strides are computed separately.
    const int32_t samples = bitsPerPixel / 16;
    for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = in + 2 * size_t(x) * size_t(channels);
        uint8_t* o = out + 2 * size_t(x) * size_t(samples);
        for (int32_t c = 0; c < samples; ++c) {
            // With blue first, samples 0, 1, 2 go to places 2, 1, 0. Alpha, sample 3, keeps its
            // place.
            const int32_t at = blueFirst && c < 3 ? 2 - c : c;
            // A sample the source row does not have is written as 0xFFFF and never read from p,
            // which would otherwise run into the next pixel.
            const bool opaque = c >= channels;
            // Swaps the bytes: stored 12 34 becomes 34 12 in the bitmap.
            o[2 * at] = opaque ? 0xFF : p[2 * c + 1];
            o[2 * at + 1] = opaque ? 0xFF : p[2 * c];
        }
    }
}

// One row of image (channels samples per pixel) at bitsPerPixel: 1-bit set for dark pixels, 8-bit as
// it is, 24/32-bit with red first or, for a blue-green-red bitmap, last; 16/48/64 bits from 16-bit
// samples (PackRow16). out holds the row's bytes.
void PackRow(const uint8_t* in, int32_t width, int32_t channels, int32_t bitsPerPixel, bool blueFirst,
             uint8_t* out, size_t bytes) {
    // Deep rows have two bytes per sample, so they must leave before the byte-wise code below.
    if (IsDeep(bitsPerPixel)) {
        PackRow16(in, width, channels, bitsPerPixel, blueFirst, out, bytes);
        return;
    }
    // Rows whose samples are already in the bitmap's order are copied as they are.
    const size_t same = bitsPerPixel == 8 && channels == 1                  ? size_t(width)
                        : bitsPerPixel == 24 && channels == 3 && !blueFirst ? 3 * size_t(width)
                                                                            : 0;
    // Zero means the row needs rearranging. The copy is taken only when it fits into out, and the
    // rest of the row is cleared.
    if (same != 0 && same <= bytes) {
        std::memcpy(out, in, same);
        std::fill(out + same, out + bytes, uint8_t(0));
        return;
    }
    std::fill(out, out + bytes, uint8_t(0));
    // Offset of red within a pixel; blue takes the mirrored offset 2 - red. With blueFirst red
    // lands at 2 and blue at 0.
    const int red = blueFirst ? 2 : 0;
    for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = in + size_t(x) * size_t(channels);
        switch (bitsPerPixel) {
        case 1:
            // The leftmost pixel is the highest bit. Pixel 10 goes to byte 1 with mask 0x80 >> 2 =
            // 0x20. Only set bits are written, so the row has to be cleared beforehand.
            if (p[0] < 128)
                out[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
            break;
        case 8:
            out[size_t(x)] = p[0];
            break;
        case 24:
        case 32: {
            uint8_t* o = out + size_t(x) * size_t(bitsPerPixel / 8);
            o[red] = p[0];
            o[1] = p[1];
            o[2 - red] = p[2];
            if (bitsPerPixel == 32)
                o[3] = channels == 4 ? p[3] : 255;
            break;
        }
        default:
            break;
        }
    }
}

// The palette a kernel bitmap of bitsPerPixel gets for image (blue, green, red entries), or null.
const _RGBQUAD* BitmapPalette(const Image& image, int32_t bitsPerPixel, _RGBQUAD* palette) {
    // The result points into the caller's palette array, which must outlive each use of the
    // returned pointer.
    if (bitsPerPixel == 1) {
        palette[0] = _RGBQUAD{255, 255, 255, 0}; // index 0 white, 1 black, as in a bitmap-mode document
        return palette;
    }
    if (bitsPerPixel != 8)
        return nullptr;
    // Entries past the end of the image's palette are not written. Both callers pass a zeroed
    // array, so those entries are black.
    if (image.Kind == PixelKind::Palette) {
        for (size_t i = 0; i < image.Palette.size() && i < 256; ++i)
            palette[i] = _RGBQUAD{image.Palette[i].Blue, image.Palette[i].Green, image.Palette[i].Red, 0};
    } else {
        FillGrayPalette(palette);
    }
    return palette;
}

// One-bit rows are rounded up to whole bytes: 10 pixels take (10 + 7) / 8 = 2 bytes. At 24 bits 10
// pixels take 30. No line padding is included.
size_t PackedRowBytes(int32_t width, int32_t bitsPerPixel) {
    return bitsPerPixel == 1 ? (size_t(width) + 7) / 8 : size_t(width) * size_t(bitsPerPixel / 8);
}

// Builds a kernel bitmap of bitsPerPixel from image (see SaveJob for the kinds each depth takes).
int32_t MakeKernelBitmap(_BITMAPHANDLE* bitmap, const Image& image, int32_t bitsPerPixel, int32_t dpi,
                         std::string* stage) {
    _RGBQUAD palette[256] = {};
    const _RGBQUAD* paletteArg = BitmapPalette(image, bitsPerPixel, palette);
    // The order chosen here decides blueFirst for PackRow below, so both must change together.
    // Images without a palette are blue first, except 16-bit grey.
    const int32_t order = bitsPerPixel == 16 ? ORDER_GRAY : paletteArg ? ORDER_RGB : ORDER_BGR;
    *bitmap = _BITMAPHANDLE{};
    int32_t result = V_CreateBitmap(bitmap, sizeof(_BITMAPHANDLE), BITMAP_MEMORY_CONVENTIONAL, image.Width,
                                    image.Height, bitsPerPixel, order, paletteArg, 1, nullptr, 0);
    if (result != RESULT_SUCCESS) {
        *stage = "creating a " + std::to_string(bitsPerPixel) + "-bit kernel bitmap of " +
                 std::to_string(image.Width) + " x " + std::to_string(image.Height);
        return result;
    }
    bitmap->XResolution = dpi;
    bitmap->YResolution = dpi;
    const size_t rowBytes = PackedRowBytes(image.Width, bitsPerPixel);
    // The buffer is slightly longer than a packed row. PackRow clears the extra bytes, and only
    // rowBytes are handed to the kernel.
    std::vector<uint8_t> row(rowBytes + 4, 0);
    for (int32_t y = 0; y < image.Height; ++y) {
        PackRow(image.Row(y), image.Width, image.Channels(), bitsPerPixel, order == ORDER_BGR, row.data(),
                row.size());
        const int64_t moved = V_PutBitmapRow(bitmap, row.data(), y, uint32_t(rowBytes));
        // The call reports the bytes it moved. A negative value is passed on as the error code,
        // while a short count has no code of its own and becomes KERNEL_ERROR_INVALID_PARAMETER.
        if (moved != int64_t(rowBytes)) {
            *stage = "filling a kernel bitmap";
            // Freed here because callers treat a failed result as having no bitmap to use.
            V_FreeBitmap(bitmap);
            return moved < 0 ? int32_t(moved) : KERNEL_ERROR_INVALID_PARAMETER;
        }
    }
    return RESULT_SUCCESS;
}

// A record of the composite's shape, palette and resolution without pixels, for rows served by
// job.CompositeRows; palette is its palette's storage.
int32_t MakeRowRecord(_BITMAPHANDLE* bitmap, const SaveJob& job, _RGBQUAD* palette, std::string* stage) {
    // Only the kind, size and palette of Composite are used here; its pixels may be absent.
    const Image& shape = job.Composite;
    int32_t result = V_InitBitmap(bitmap, sizeof(_BITMAPHANDLE), shape.Width, shape.Height, job.BitsPerPixel);
    if (result != RESULT_SUCCESS) {
        *stage = "describing a " + std::to_string(job.BitsPerPixel) + "-bit image of " +
                 std::to_string(shape.Width) + " x " + std::to_string(shape.Height);
        return result;
    }
    // Colour is red first here, unlike in MakeKernelBitmap. The row source in SavePsd packs with
    // blueFirst false to match.
    bitmap->Order = job.BitsPerPixel == 16 ? ORDER_GRAY : ORDER_RGB;
    // The record borrows the palette from the caller's array and does not own it, so SavePsd must
    // not pass this record to V_FreeBitmap.
    bitmap->Palette = const_cast<_RGBQUAD*>(BitmapPalette(shape, job.BitsPerPixel, palette));
    bitmap->ColorCount = bitmap->Palette ? (job.BitsPerPixel == 1 ? 2 : 256) : 0;
    bitmap->XResolution = job.Dpi;
    bitmap->YResolution = job.Dpi;
    return RESULT_SUCCESS;
}

} // namespace

// The path is checked as UTF-8 before it is widened, and hostPath is written only after that
// check. The error text is set on each failure.
bool ToHostPath(const std::string& path, std::u16string* hostPath, std::string* error) {
    if (path.empty()) {
        *error = "empty file name";
        return false;
    }
    if (!IsValidUtf8(path)) {
        *error = "the file name is not valid UTF-8";
        return false;
    }
    std::string local = path;
    // Needs a letter, a colon and a slash: C:/a.psd becomes ./C:/a.psd, while C:a.psd stays as it
    // is.
    bool driveLike = path.size() >= 3 &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && (path[2] == '/' || path[2] == '\\');
    if (driveLike || path.compare(0, 4, "mem:") == 0)
        local = "./" + path;
    *hostPath = WindowsSettings::Widen(local);
    // Measured after the prefix was added, so its two units count: a drive-like path of 258 units
    // becomes 260 and is refused. The limit leaves one unit for the terminator.
    if (hostPath->size() >= MAX_PATH) {
        *error = "the path is too long for the codec (259 UTF-16 units at most)";
        return false;
    }
    return true;
}

// Stops at the first zero or after units, whichever comes first, so a completely filled field
// without a terminator is not read past its end.
std::string FieldToUtf8(const char16_t* field, size_t units) {
    size_t n = 0;
    while (n < units && field[n] != 0)
        ++n;
    return WindowsSettings::Narrow(std::u16string(field, n));
}

PsdDocument::PsdDocument(std::u16string hostPath) : path_(std::move(hostPath)) {}

PsdDocument::~PsdDocument() {
    ReleaseBitmaps();
}

// Both records are zeroed after being freed. A zero StructSize then means nothing is held, which
// makes a second call, such as the destructor's after NewRequest, do nothing.
void PsdDocument::ReleaseBitmaps() {
    // The driver releases the output bitmap's palette itself except after a successful layer load;
    // freeing a record without pixels or palette is harmless.
    if (bitmap_.StructSize != 0)
        V_FreeBitmap(&bitmap_);
    bitmap_ = _BITMAPHANDLE{};
    // The mask record is filled by the codec and not by this class, so an allocation flag alone is
    // also reason enough to free it.
    if (mask_.StructSize != 0 || (mask_.Flags & BITMAP_ALLOCATED))
        V_FreeBitmap(&mask_);
    mask_ = _BITMAPHANDLE{};
}

// Shared last step of the Describe calls. NewRequest and the layer or channel fields must be set
// first; the answers land in Info, Request and the record that Request points to.
int32_t PsdDocument::RunInfo() {
    REDIRECTED_HANDLE file = V_RedirectedOpen(path_.c_str(), REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    if (file == INVALID_REDIRECTED_HANDLE)
        return RESULT_OPEN_FAILED;
    _INFODISPATCH dispatch{};
    dispatch.FileHandle = file;
    dispatch.FileInfo = &Info;
    // The request always goes along: a composite request learns which picture its load delivers.
    dispatch.LoadRequest = &Request;
    PsdCodec codec;
    const int32_t result = codec.fltInfo(&dispatch);
    V_RedirectedClose(file);
    return result;
}

// Every request starts anew: the last one's bitmaps released, an empty answer and load record.
void PsdDocument::NewRequest() {
    // Bitmaps go first, while their records still say what is held. Request afterwards points at
    // path_ and Info inside this object, so those pointers are good only while the object stays
    // where it is.
    ReleaseBitmaps();
    Info = _FILEINFO{};
    Info.StructSize = sizeof(_FILEINFO);
    Request = _LOADDISPATCH{};
    Request.FileName = path_.c_str();
    Request.FileInfo = &Info;
}

// Asks twice on one open file: first without a buffer to learn RecordCount, then with room for
// that many records. A document without layer records needs only the first call.
int32_t PsdDocument::ReadTree(std::vector<_LAYERTREEINFO>* records, _LAYERTREEDISPATCH* answer) {
    REDIRECTED_HANDLE file = V_RedirectedOpen(path_.c_str(), REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    if (file == INVALID_REDIRECTED_HANDLE)
        return RESULT_OPEN_FAILED;
    *answer = _LAYERTREEDISPATCH{};
    answer->FileHandle = file;
    PsdCodec codec;
    int32_t result = codec.fltLayerTree(answer); // the count first
    // On failure the vector is emptied, so no records of an earlier call remain.
    records->assign(size_t(result == RESULT_SUCCESS ? answer->RecordCount : 0), _LAYERTREEINFO{});
    if (result == RESULT_SUCCESS && !records->empty()) {
        answer->Records = records->data();
        answer->RecordCapacity = int32_t(records->size());
        result = codec.fltLayerTree(answer);
    }
    V_RedirectedClose(file);
    // The records belong to the caller's vector; clearing the pointer keeps answer from referring
    // to storage that may later move.
    answer->Records = nullptr;
    return result;
}

int32_t PsdDocument::Describe(uint32_t compositeFlags) {
    NewRequest();
    Request.CompositeFlags = compositeFlags;
    return RunInfo();
}

// NewRequest has already freed the previous mask, so the codec gets an empty mask_ record to fill.
// TakeMask reads it after Load.
int32_t PsdDocument::DescribeLayer(int32_t n) {
    NewRequest();
    Layer = _LAYERINFO{};
    Layer.StructSize = LAYERINFO_SIZE;
    Layer.MaskBitmap = &mask_;
    Request.LayerIndex = n;
    Request.LayerInfo = &Layer;
    return RunInfo();
}

int32_t PsdDocument::DescribeChannel(int32_t n) {
    NewRequest();
    Channel = _CHANNELINFO{};
    Request.ChannelIndex = n;
    Request.ChannelInfo = &Channel;
    return RunInfo();
}

// Works apart from Info and Request, so it does not disturb a Describe whose Load is still to
// come.
int32_t PsdDocument::DescribeProfile() {
    Profile = DocumentProfile();
    _PROFILEINFO info{};
    info.StructSize = sizeof info;
    // Twice: once for the size, once for the bytes when there are any to hand on.
    for (int pass = 0; pass < 2; ++pass) {
        // The file is opened anew for each pass, while info carries over and takes the buffer to
        // the second call.
        REDIRECTED_HANDLE file = V_RedirectedOpen(path_.c_str(), REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
        if (file == INVALID_REDIRECTED_HANDLE)
            return RESULT_OPEN_FAILED;
        _PROFILEDISPATCH dispatch{file, &info};
        PsdCodec codec;
        const int32_t result = codec.fltProfile(&dispatch);
        V_RedirectedClose(file);
        if (result != RESULT_SUCCESS)
            return result;
        // Leaves after the first pass when the profile is not usable or has no bytes; Bytes then
        // stays empty.
        if (pass == 1 || info.Status != PROFILE_USABLE || info.Size == 0)
            break;
        Profile.Bytes.assign(info.Size, 0);
        info.Data = Profile.Bytes.data();
        info.DataSize = info.Size;
    }
    // Copied only once the queries have succeeded; after a failure Status is still PROFILE_NONE
    // from the reset above.
    Profile.Status = info.Status;
    Profile.Size = info.Size;
    Profile.ColorSpace = info.ColorSpace;
    Profile.ColorMode = info.ColorMode;
    Profile.Depth = info.Depth;
    Profile.Description = FieldToUtf8(info.Description, PROFILE_DESCRIPTION_UNITS);
    return RESULT_SUCCESS;
}

// Relies on Info and Request from the last Describe call. Only the output bitmap is replaced;
// mask_ is left alone because a layer request points to it.
int32_t PsdDocument::Load(RowSink* sink) {
    if (bitmap_.StructSize != 0)
        V_FreeBitmap(&bitmap_);
    bitmap_ = _BITMAPHANDLE{};
    int32_t result =
        V_InitBitmap(&bitmap_, sizeof(_BITMAPHANDLE), Info.Width, Info.Height, Info.BitsPerPixel);
    if (result != RESULT_SUCCESS)
        return result;
    // These fields complete the request that Describe began. Request keeps the sink's address
    // after the call, but the next NewRequest clears it.
    Request.Bitmap = &bitmap_;
    Request.RowCallback = &LoadRow;
    Request.UserData = reinterpret_cast<uint64_t>(sink);
    PsdCodec codec;
    return codec.fltLoad(&Request);
}

// Call it after a layer load and before the next Describe call, which frees the mask. It copies
// the pixels, so the resulting image does not depend on this document.
bool PsdDocument::TakeMask(Image* mask) {
    if (!(mask_.Flags & BITMAP_ALLOCATED) || mask_.Width <= 0 || mask_.Height <= 0 || mask_.BitsPerPixel != 8)
        return false;
    *mask = Image();
    mask->Kind = PixelKind::Gray;
    mask->Width = mask_.Width;
    mask->Height = mask_.Height;
    mask->Allocate();
    // Sized for the bitmap's full line, which may be longer than the width; only the first Width
    // bytes of each line are used below.
    std::vector<uint8_t> row(size_t(mask_.BytesPerLine > 0 ? mask_.BytesPerLine : mask_.Width), 0);
    for (int32_t y = 0; y < mask_.Height; ++y) {
        // Anything but a full line counts as failure. mask may then be partly filled and should
        // not be used.
        if (V_GetBitmapRow(&mask_, row.data(), y, uint32_t(row.size())) != int64_t(row.size()))
            return false;
        uint8_t* out = mask->Row(y);
        for (int32_t x = 0; x < mask_.Width; ++x) {
            uint8_t v = row[size_t(x)];
            // Grey levels through the bitmap's palette when it has one.
            out[x] = (mask_.Palette && v < mask_.ColorCount) ? mask_.Palette[v].Red : v;
        }
    }
    // Stored top row first unless the bitmap says otherwise.
    if (mask_.ViewPerspective == 4) {
        // Swaps rows in pairs from the outside in. With 5 rows, 0 and 4 then 1 and 3 change places
        // and row 2 stays; running over the full height would undo the swap.
        for (int32_t y = 0; y < mask->Height / 2; ++y)
            std::swap_ranges(mask->Row(y), mask->Row(y) + mask->RowBytes(), mask->Row(mask->Height - 1 - y));
    }
    return true;
}

// Builds the kernel records, runs the codec and then releases what was built, whatever the result.
// Once the codec has run, stage is empty unless a served row failed, so a failure with an empty
// stage came from the codec itself.
int32_t SavePsd(const std::u16string& hostPath, const SaveJob& job, std::string* stage,
                uint32_t* savedFlags) {
    _BITMAPHANDLE composite{};
    _RGBQUAD rowPalette[256] = {};
    const bool served = bool(job.CompositeRows);
    int32_t result = served ? MakeRowRecord(&composite, job, rowPalette, stage)
                            : MakeKernelBitmap(&composite, job.Composite, job.BitsPerPixel, job.Dpi, stage);
    if (result != RESULT_SUCCESS)
        return result;
    SaveHost::Session::RowSource rows;
    std::string rowError;
    if (served) {
        // The lambda holds references to job, composite and rowError, all of which outlive the
        // save. For composites with pixels rows stays empty and the bitmap supplies the data.
        rows = [&job, &composite, &rowError](int32_t y, uint8_t* row) {
            const uint8_t* in = job.CompositeRows(y, &rowError);
            // A null row ends as a read failure; its message waits in rowError and is moved into
            // stage after the save.
            if (!in)
                return int32_t(RESULT_READ_FAILED);
            PackRow(in, job.Composite.Width, job.Composite.Channels(), job.BitsPerPixel, false, row,
                    size_t(composite.BytesPerLine));
            return int32_t(RESULT_SUCCESS);
        };
    }

    HBITMAPLIST list = nullptr;
    // Sized once before the loop and not resized later, because the info records keep pointers to
    // elements of masks and the save record points into infos and kinds.
    std::vector<_LAYERINFO> infos(job.Layers.size());
    std::vector<_BITMAPHANDLE> masks(job.Layers.size());
    std::vector<uint32_t> kinds(job.Layers.size(), LAYER_KIND_LAYER);
    bool hasGroups = false;
    if (!job.Layers.empty()) {
        result = V_CreateBitmapList(&list);
        if (result != RESULT_SUCCESS)
            *stage = "creating the bitmap list";
    }
    // A failed list creation skips the loop through the result test, so the cleanup at the end
    // still runs.
    for (size_t i = 0; result == RESULT_SUCCESS && i < job.Layers.size(); ++i) {
        const SaveLayer& layer = job.Layers[i];
        // Layers of 16-bit documents go to the codec at 64 bits (48 when opaque), 16-bit samples.
        const bool transparent = HasTransparency(layer.Pixels);
        // The layer's depth follows its pixels, not just the job: a 1-bit or 24-bit job stores a
        // layer with transparency at 32 bits and an opaque one at 24. An 8-bit job keeps palette
        // indexes.
        int32_t depth = job.BitsPerPixel == 8 ? 8 : transparent ? 32 : 24;
        if (IsDeep(job.BitsPerPixel))
            depth = transparent ? 64 : 48;
        _BITMAPHANDLE bitmap{};
        result = MakeKernelBitmap(&bitmap, layer.Pixels, depth, job.Dpi, stage);
        if (result != RESULT_SUCCESS)
            break;
        result = V_InsertBitmapListItem(list, &bitmap); // the list keeps its own copy
        // Freed whether or not the insertion worked, since the list has its own copy by now.
        V_FreeBitmap(&bitmap);
        if (result != RESULT_SUCCESS) {
            *stage = "adding layer " + std::to_string(i) + " to the bitmap list";
            break;
        }
        _LAYERINFO& info = infos[i];
        info = _LAYERINFO{};
        info.StructSize = LAYERINFO_SIZE;
        info.Left = layer.Left;
        info.Top = layer.Top;
        info.Opacity = layer.Opacity;
        info.Clipping = layer.Clipping;
        for (int k = 0; k < 4; ++k)
            info.BlendKey[k] = layer.BlendKey[k];
        // Longer names are cut so that the terminating zero always fits within LAYER_NAME_UNITS.
        size_t units =
            layer.Name.size() < size_t(LAYER_NAME_UNITS - 1) ? layer.Name.size() : LAYER_NAME_UNITS - 1;
        for (size_t k = 0; k < units; ++k)
            info.Name[k] = layer.Name[k];
        info.Name[units] = 0;
        info.Flags = layer.Visible ? 0x2 : 0;
        kinds[i] = layer.Kind;
        // One record of another kind is enough for the kinds of all layers to be passed; otherwise
        // LayerKinds stays null.
        hasGroups = hasGroups || layer.Kind != LAYER_KIND_LAYER;
        // An empty mask leaves MaskBitmap null. A built one must stay alive until after the save
        // and is freed in the cleanup loop.
        if (layer.Mask.Width > 0) {
            result = MakeKernelBitmap(&masks[i], layer.Mask, 8, job.Dpi, stage);
            if (result != RESULT_SUCCESS)
                break;
            info.MaskBitmap = &masks[i];
        }
    }

    if (result == RESULT_SUCCESS) {
        _SAVEDISPATCH save{};
        save.FileName = hostPath.c_str();
        save.Bitmap = &composite;
        save.BitsPerPixel = job.BitsPerPixel;
        save.Flags = job.SaveFlags;
        if (!job.Layers.empty()) {
            save.BitmapList = list;
            save.LayerInfos = infos.data();
            save.LayerCount = int32_t(job.Layers.size());
            save.LayerKinds = hasGroups ? kinds.data() : nullptr;
        }
        // Has to come before the wrapping below, which takes over the row callback found in the
        // save record.
        SaveHost::Attach(&save, &composite, rows);
        // Every row is fetched once per channel of the composite.
        const int64_t channels = (job.BitsPerPixel + 7) / 8;
        // The total has to match the number of callback calls: 100 rows at 24 bits give (24 + 7) /
        // 8 = 3 fetches each, so 300.
        Progress meter("psdcodec: saving", int64_t(job.Composite.Height) * channels,
                       int64_t(job.Composite.Width) * job.Composite.Height);
        // The host's callback is stored before the record's is replaced; in the other order the
        // wrapper would call itself without end.
        g_saveProgress = SaveProgress{save.RowCallback, &meter, 0};
        save.RowCallback = &SaveRowWithProgress;
        PsdCodec codec;
        result = job.IccProfile.empty()
                     ? codec.fltSave(&save)
                     : codec.fltSaveProfile(&save, job.IccProfile.data(), uint32_t(job.IccProfile.size()));
        meter.Done();
        // meter is local to this block, so the pointer to it must not remain in the global.
        g_saveProgress = SaveProgress{};
        // Written whether the save succeeded or not, but left untouched when the bitmaps could not
        // be built.
        if (savedFlags)
            *savedFlags = save.Flags;
        *stage = rowError.empty() ? "" : "reading the composite: " + rowError;
    }

    // Layers without a mask, and those not reached after an error, still have zeroed records and
    // are skipped.
    for (_BITMAPHANDLE& mask : masks)
        if (mask.Flags & BITMAP_ALLOCATED)
            V_FreeBitmap(&mask);
    if (list)
        V_DestroyBitmapList(list);
    // A served composite has no pixels of its own and its palette is the local rowPalette, so
    // there is nothing to free.
    if (!served)
        V_FreeBitmap(&composite);
    return result;
}

// Returns true without looking when the variable is unset, empty or "0". Documents still alive
// hold their bitmaps, so call this after they are destroyed.
bool CheckKernelResources() {
    const char* flag = std::getenv("PSDCODEC_LEAK_CHECK");
    if (!flag || !*flag || std::string(flag) == "0")
        return true;
    bool clean = true;
    if (!KernelControl::Outstanding().empty()) {
        std::fprintf(stderr, "psdcodec: kernel memory still outstanding:\n%s",
                     KernelControl::OutstandingReport().c_str());
        clean = false;
    }
    // Checked even when memory was already reported, so one run shows both kinds of leftovers.
    if (KernelControl::OpenHandleCount() != 0) {
        std::fprintf(stderr, "psdcodec: %d redirected handle(s) still open\n",
                     KernelControl::OpenHandleCount());
        clean = false;
    }
    return clean;
}

} // namespace Tool
