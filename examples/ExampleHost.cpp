// A minimal host: describes a PSD, loads its composite row by row into a bitmap, and saves that bitmap
// as a new PSD, all through the codec's three calls.
//
//   example-host IN.psd OUT.psd
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "API/Filters/Psd/Host/Kernel.h"
#include "Platform/CodecFramework/SaveHost.h"
#include "Platform/WindowsServices/WindowsSettings.h"

#include <cstdio>
#include <string>

using Vexaworks::Codecs::Psd::PsdCodec;

// Each delivered row is stored into the bitmap passed as UserData.
static int32_t StoreRow(_FILEINFO*, _BITMAPHANDLE* bitmap, uint8_t* row, uint32_t, int32_t index, int32_t,
                        uint64_t userData) {
    _BITMAPHANDLE* target = reinterpret_cast<_BITMAPHANDLE*>(userData);
    const int64_t stored = V_PutBitmapRow(target, row, index, uint32_t(bitmap->BytesPerLine));
    return stored == bitmap->BytesPerLine ? RESULT_SUCCESS : int32_t(stored);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: example-host IN.psd OUT.psd\n");
        return 2;
    }
    const std::u16string in = WindowsSettings::Widen(argv[1]);
    const std::u16string out = WindowsSettings::Widen(argv[2]);
    PsdCodec codec;

    // 1. Describe the file.
    _FILEINFO fileInfo{};
    fileInfo.StructSize = sizeof(fileInfo);
    _INFODISPATCH info{};
    info.FileHandle = V_RedirectedOpen(in.c_str(), REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    if (info.FileHandle == INVALID_REDIRECTED_HANDLE) {
        std::fprintf(stderr, "%s: cannot open\n", argv[1]);
        return 1;
    }
    info.FileInfo = &fileInfo;
    int32_t result = codec.fltInfo(&info);
    V_RedirectedClose(info.FileHandle);
    if (result != RESULT_SUCCESS) {
        std::fprintf(stderr, "%s: not a PSD the codec reads (result %d)\n", argv[1], result);
        return 1;
    }
    std::printf("%s: %d x %d, %d bits per pixel, %d layers\n", argv[1], fileInfo.Width, fileInfo.Height,
                fileInfo.BitsPerPixel, fileInfo.LayerCount);
    if (fileInfo.BitsPerPixel != 24 && fileInfo.BitsPerPixel != 32) {
        std::fprintf(stderr, "this example handles RGB documents (24 or 32 bits per pixel) only\n");
        return 1;
    }

    // 2. Load the composite into a bitmap of the size and depth the query reported.
    _BITMAPHANDLE image{};
    V_CreateBitmap(&image, sizeof(image), BITMAP_MEMORY_CONVENTIONAL, fileInfo.Width, fileInfo.Height,
                   fileInfo.BitsPerPixel, ORDER_RGB, nullptr, 1, nullptr, 0);
    _BITMAPHANDLE request{};
    request.Width = fileInfo.Width;
    request.Height = fileInfo.Height;
    request.BitsPerPixel = fileInfo.BitsPerPixel;
    request.BytesPerLine = image.BytesPerLine;
    _LOADDISPATCH load{};
    load.FileName = in.c_str();
    load.Bitmap = &request;
    load.RowCallback = StoreRow;
    load.UserData = reinterpret_cast<uint64_t>(&image);
    load.FileInfo = &fileInfo;
    result = codec.fltLoad(&load);
    if (result != RESULT_SUCCESS) {
        std::fprintf(stderr, "%s: load failed (result %d)\n", argv[1], result);
        V_FreeBitmap(&image);
        return 1;
    }

    // 3. Save the bitmap as a new 24-bit document (an alpha channel is dropped first).
    if (image.BitsPerPixel == 32)
        V_ColorResBitmap(&image, &image, sizeof(image), 24, COLORRES_FLAGS_DEFAULT, nullptr, nullptr, 0,
                         nullptr, nullptr);
    image.XResolution = fileInfo.XResolution;
    image.YResolution = fileInfo.YResolution;
    _SAVEDISPATCH save{};
    save.FileName = out.c_str();
    save.Bitmap = &image;
    save.BitsPerPixel = 24;
    SaveHost::Attach(&save, &image);
    result = codec.fltSave(&save);
    V_FreeBitmap(&image);
    if (result != RESULT_SUCCESS) {
        std::fprintf(stderr, "%s: save failed (result %d)\n", argv[2], result);
        return 1;
    }
    std::printf("saved %s\n", argv[2]);
    return 0;
}
