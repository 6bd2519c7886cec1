// An outside project: saves a small image through the installed codec and reads it back.
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "API/Filters/Psd/Host/Kernel.h"
#include "Platform/CodecFramework/SaveHost.h"
#include "Platform/WindowsServices/WindowsSettings.h"

#include <cstdio>
#include <string>

// The last argument is the address main passes as UserData, turned back into a pointer. Adding the
// first byte of each delivered row lets one number show both how many rows came and what they
// start with.
static int32_t CountRow(_FILEINFO*, _BITMAPHANDLE*, uint8_t* row, uint32_t, int32_t, int32_t, uint64_t sum) {
    *reinterpret_cast<uint64_t*>(sum) += row[0];
    return RESULT_SUCCESS;
}

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const std::u16string path = WindowsSettings::Widen(argv[1]);
    Vexaworks::Codecs::Psd::PsdCodec codec;
    _BITMAPHANDLE image{};
    V_CreateBitmap(&image, sizeof(image), 1, 8, 4, 24, ORDER_RGB, nullptr, 1, nullptr, 0);
    V_FillBitmap(&image, 0x102030);
    _SAVEDISPATCH save{};
    save.FileName = path.c_str();
    save.Bitmap = &image;
    save.BitsPerPixel = 24;
    SaveHost::Attach(&save, &image);
    if (codec.fltSave(&save) != RESULT_SUCCESS)
        return 1;
    V_FreeBitmap(&image);

    // The request gives dimensions but no pixel buffer, since the rows go to the callback. 8
    // pixels of 3 bytes make the 24 bytes a line.
    _BITMAPHANDLE request{};
    request.Width = 8;
    request.Height = 4;
    request.BitsPerPixel = 24;
    request.BytesPerLine = 24;
    uint64_t sum = 0;
    _LOADDISPATCH load{};
    load.FileName = path.c_str();
    load.Bitmap = &request;
    load.RowCallback = CountRow;
    load.UserData = reinterpret_cast<uint64_t>(&sum);
    // Four rows that each start with 0x10, from the fill 0x102030, add up to 64; a missing row
    // would leave 48.
    if (codec.fltLoad(&load) != RESULT_SUCCESS || sum != 4 * 0x10)
        return 1;
    std::printf("consumer: saved and loaded %s\n", argv[1]);
    return 0;
}
