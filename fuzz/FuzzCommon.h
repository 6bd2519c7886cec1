// Shared set-up of the fuzz targets: inputs are served as named memory files, allocations are capped,
// and every run must end with nothing outstanding in the tracker and no open handle.
#pragma once

#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "Platform/ImagingKernel/KernelControl.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace FuzzCommon {

// The only cap of this host: the codec's own checks keep every load in proportion to the input's bytes (the
// query refuses what they cannot hold), so the host asks for whatever size the query answers.
constexpr uint64_t MEMORY_LIMIT = 64ull << 20;
constexpr const char* INPUT_NAME = "fuzz-input.psd";
constexpr const char16_t* INPUT_PATH = u"mem:fuzz-input.psd";

inline void Begin(const uint8_t* data, size_t size) {
    KernelControl::SetMemoryLimit(MEMORY_LIMIT);
    KernelControl::RegisterMemoryFile(INPUT_NAME, std::vector<uint8_t>(data, data + size));
}

// Every entry point answers 1 or a negative code; the fuzz callbacks never stop a load, so nothing
// else may come back.
inline int32_t Checked(const char* what, int32_t result) {
    if (result != RESULT_SUCCESS && result >= 0) {
        std::fprintf(stderr, "%s returned %d\n", what, result);
        std::abort();
    }
    return result;
}

// The codec's thread limit, 1 to 4, from a byte of the input: ZIP data then inflate on the codec's own
// threads in some runs and on the caller's in others. End sets it back to 1.
inline void ChooseThreads(const uint8_t* data, size_t size) {
    KernelControl::SetThreadLimit(size == 0 ? 1 : 1 + data[size / 2] % 4);
}

inline void End() {
    KernelControl::SetThreadLimit(1);
    KernelControl::UnregisterMemoryFile(INPUT_NAME);
    if (KernelControl::OutstandingBytes() != 0 || !KernelControl::Outstanding().empty()) {
        std::fprintf(stderr, "leak:\n%s\n", KernelControl::OutstandingReport().c_str());
        std::abort();
    }
    if (KernelControl::OpenHandleCount() != 0) {
        std::fprintf(stderr, "open handles left: %d\n", KernelControl::OpenHandleCount());
        std::abort();
    }
}

// Runs the query over the input; returns its result and fills fileInfo.
inline int32_t Query(_FILEINFO* fileInfo, _LOADDISPATCH* request) {
    *fileInfo = _FILEINFO{};
    fileInfo->StructSize = sizeof(_FILEINFO);
    _INFODISPATCH info{};
    info.FileHandle = V_RedirectedOpen(INPUT_PATH, REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    if (info.FileHandle == INVALID_REDIRECTED_HANDLE)
        return RESULT_OPEN_FAILED;
    info.FileInfo = fileInfo;
    info.LoadRequest = request;
    Vexaworks::Codecs::Psd::PsdCodec codec;
    const int32_t result = Checked("fltInfo", codec.fltInfo(&info));
    V_RedirectedClose(info.FileHandle);
    return result;
}

// Asks for the layer tree: the count, then every record when the memory limit leaves room for them.
inline int32_t QueryTree() {
    _LAYERTREEDISPATCH tree{};
    tree.FileHandle = V_RedirectedOpen(INPUT_PATH, REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    if (tree.FileHandle == INVALID_REDIRECTED_HANDLE)
        return RESULT_OPEN_FAILED;
    Vexaworks::Codecs::Psd::PsdCodec codec;
    int32_t result = Checked("fltLayerTree", codec.fltLayerTree(&tree));
    if (result == RESULT_SUCCESS && tree.RecordCount > 0) {
        std::vector<_LAYERTREEINFO> records(size_t(tree.RecordCount));
        tree.Records = records.data();
        tree.RecordCapacity = tree.RecordCount;
        result = Checked("fltLayerTree", codec.fltLayerTree(&tree));
        for (const _LAYERTREEINFO& r : records)
            if (r.Parent < LAYER_PARENT_NONE || r.Parent >= tree.RecordCount || r.Kind > LAYER_KIND_GROUP_END)
                std::abort();
    }
    V_RedirectedClose(tree.FileHandle);
    return result;
}

// Asks for the embedded colour profile: its description, then its bytes when it is usable.
inline int32_t QueryProfile() {
    _PROFILEINFO profile{};
    profile.StructSize = sizeof profile;
    std::vector<uint8_t> bytes;
    int32_t result = RESULT_SUCCESS;
    for (int pass = 0; pass < 2 && result == RESULT_SUCCESS; ++pass) {
        _PROFILEDISPATCH request{V_RedirectedOpen(INPUT_PATH, REDIRECT_OPEN_READ, REDIRECT_MODE_READ),
                                 &profile};
        if (request.FileHandle == INVALID_REDIRECTED_HANDLE)
            return RESULT_OPEN_FAILED;
        Vexaworks::Codecs::Psd::PsdCodec codec;
        result = Checked("fltProfile", codec.fltProfile(&request));
        V_RedirectedClose(request.FileHandle);
        if (profile.Status != PROFILE_USABLE || profile.Size > (64u << 20))
            break;
        bytes.resize(profile.Size);
        profile.Data = bytes.data();
        profile.DataSize = profile.Size;
    }
    if (result == RESULT_SUCCESS && profile.Status > PROFILE_WRONG_SPACE)
        std::abort();
    return result;
}

inline int32_t TouchRow(_FILEINFO*, _BITMAPHANDLE* bitmap, uint8_t* row, uint32_t, int32_t, int32_t,
                        uint64_t sum) {
    // Reads the whole row so that the sanitizers see every byte the codec hands over.
    volatile uint8_t acc = 0;
    const int32_t bytes = bitmap->BytesPerLine;
    for (int32_t i = 0; i < bytes; ++i)
        acc = uint8_t(acc + row[i]);
    (void)sum;
    return RESULT_SUCCESS;
}

// A depth the codec takes, chosen by the input: hosts may ask for any of them, whatever the file holds.
inline int32_t OtherDepth(const uint8_t* data, size_t size) {
    static const int32_t depths[] = {1, 4, 8, 16, 24, 32, 48, 64};
    return depths[(size + (size ? data[size / 2] : 0)) % 8];
}

// Loads what request names at the depth the query reported (or at bitsPerPixel when not 0).
inline int32_t Load(_FILEINFO* fileInfo, _LOADDISPATCH* request, int32_t bitsPerPixel = 0) {
    _BITMAPHANDLE bitmap{};
    bitmap.Width = fileInfo->Width;
    bitmap.Height = fileInfo->Height;
    bitmap.BitsPerPixel = bitsPerPixel ? bitsPerPixel : fileInfo->BitsPerPixel;
    const int64_t bytesPerLine = (int64_t(bitmap.BitsPerPixel) * bitmap.Width + 31) / 32 * 4;
    // The record's row length is a 32-bit field.
    if (bytesPerLine <= 0 || bytesPerLine > INT32_MAX)
        return RESULT_NO_MEMORY;
    bitmap.BytesPerLine = int32_t(bytesPerLine);
    request->FileName = INPUT_PATH;
    request->Bitmap = &bitmap;
    request->RowCallback = TouchRow;
    request->FileInfo = fileInfo;
    Vexaworks::Codecs::Psd::PsdCodec codec;
    const int32_t result = Checked("fltLoad", codec.fltLoad(request));
    // A successful layer load leaves the palette it attached to the host's bitmap.
    V_FreeBitmap(&bitmap);
    return result;
}

} // namespace FuzzCommon
