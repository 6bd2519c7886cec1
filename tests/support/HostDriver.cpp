/*
 * Plays the host's part around the codec, with one HostLoad carrying the state from step to step.
 * A query reads the bytes from memory, and its answer sets the bitmap's size and RowBytes; a load
 * then reads a named file and sends its rows to the collector, which finds the record through the
 * user value. A layer or channel request has to be in place before the query, and the query has to
 * precede the load, since the collector copies RowBytes bytes of each row.
 */
#include "HostDriver.h"

#include "API/Filters/Psd/Codec/PsdCodec.h"

#include <algorithm>
#include <cstring>

namespace psd = Vexaworks::Codecs::Psd;

HostLoad::HostLoad() {
    std::memset(&Info, 0, sizeof Info);
    std::memset(&Layer, 0, sizeof Layer);
    std::memset(&Channel, 0, sizeof Channel);
    std::memset(&Bitmap, 0, sizeof Bitmap);
    std::memset(&Mask, 0, sizeof Mask);
    std::memset(&Load, 0, sizeof Load);
    Info.StructSize = FILEINFO_FULL_SIZE;
    Layer.StructSize = LAYERINFO_SIZE;
}

HostLoad::~HostLoad() {
    if (Bitmap.Flags & BITMAP_ALLOCATED || Bitmap.Palette != nullptr)
        V_FreeBitmap(&Bitmap);
    if (Mask.Flags & BITMAP_ALLOCATED)
        V_FreeBitmap(&Mask);
}

static int32_t CollectHostRow(_FILEINFO*, _BITMAPHANDLE* bitmap, uint8_t* row, uint32_t flags, int32_t index,
                              int32_t count, uint64_t user) {
    HostLoad* h = reinterpret_cast<HostLoad*>(user);
    EXPECT_EQ(count, 1);
    h->Rows.emplace_back(row, row + h->RowBytes);
    h->RowFlags.push_back(flags);
    h->Indexes.push_back(index);
    if (bitmap != nullptr) {
        h->OrderSeen = bitmap->Order;
        h->ColorCountSeen = bitmap->ColorCount;
    }
    // The row is stored before this answer, so Rows includes the row that stopped the load.
    return index == h->StopAtRow ? 0 : RESULT_SUCCESS;
}

void AskInfo(HostLoad& h, const Bytes& file, int32_t bitsPerPixel) {
    const REDIRECTED_HANDLE handle = KernelControl::OpenMemoryFile(file.data(), file.size());
    _INFODISPATCH info{handle, &h.Info, &h.Load};
    psd::PsdCodec codec;
    h.InfoResult = codec.fltInfo(&info);
    V_RedirectedClose(handle);
    h.Bitmap.Width = h.Info.Width;
    h.Bitmap.Height = h.Info.Height;
    h.Bitmap.BitsPerPixel = bitsPerPixel ? bitsPerPixel : h.Info.BitsPerPixel;
    // Rounds up to whole bytes: 10 pixels of 1 bit give 17 / 8 = 2. The product is taken in 64
    // bits, and a negative width counts as 0.
    h.RowBytes = size_t((int64_t(h.Bitmap.BitsPerPixel) * std::max(h.Bitmap.Width, 0) + 7) / 8);
}

void AskLayer(HostLoad& h, const Bytes& file, int32_t index, bool withMask) {
    h.Load.LayerIndex = index;
    h.Load.LayerInfo = &h.Layer;
    h.Layer.MaskBitmap = withMask ? &h.Mask : nullptr;
    AskInfo(h, file);
}

void AskChannel(HostLoad& h, const Bytes& file, int32_t index, int32_t bitsPerPixel) {
    h.Load.ChannelIndex = index;
    h.Load.ChannelInfo = &h.Channel;
    AskInfo(h, file, bitsPerPixel);
}

void RunLoad(HostLoad& h, const std::u16string& name) {
    h.Load.FileName = name.c_str();
    h.Load.Bitmap = &h.Bitmap;
    h.Load.RowCallback = CollectHostRow;
    h.Load.UserData = reinterpret_cast<uint64_t>(&h);
    h.Load.FileInfo = &h.Info;
    psd::PsdCodec codec;
    h.Result = codec.fltLoad(&h.Load);
}

void RunLoad(HostLoad& h, const std::string& path) {
    RunLoad(h, U16(path));
}

void LoadLayerAsHost(HostLoad& h, const Bytes& file, int32_t index, bool withMask) {
    AskLayer(h, file, index, withMask);
    // A failed assertion returns from this helper only, so the calling test goes on with no load
    // done.
    ASSERT_EQ(h.InfoResult, RESULT_SUCCESS);
    RunLoad(h, WriteTempFile("layer.psd", file));
}

void LoadChannelAsHost(HostLoad& h, const Bytes& file, int32_t index, int32_t bitsPerPixel) {
    AskChannel(h, file, index, bitsPerPixel);
    RunLoad(h, WriteTempFile("channel.psd", file));
}
