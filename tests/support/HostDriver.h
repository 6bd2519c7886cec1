// Loads driven the way a host drives them: fltInfo over the file with the load request, the bitmap sized
// from its answer, then fltLoad with a collector of the delivered rows.
#pragma once

#include "TestSupport.h"

#include <string>
#include <vector>

// The host's records around one request. A successful layer load leaves the host its bitmap (and its
// palette) and the mask it asked for: both are released with the record.
struct HostLoad {
    int32_t InfoResult = 0;
    int32_t Result = 0;
    _FILEINFO Info;
    _LAYERINFO Layer;
    _CHANNELINFO Channel;
    _BITMAPHANDLE Bitmap;
    _BITMAPHANDLE Mask;
    _LOADDISPATCH Load;
    std::vector<Bytes> Rows; // the first RowBytes bytes of every delivered row
    std::vector<uint32_t> RowFlags;
    std::vector<int32_t> Indexes;
    int32_t OrderSeen = -1; // the bitmap's Order and ColorCount during the last row
    int32_t ColorCountSeen = -1;
    size_t RowBytes = 0;
    int32_t StopAtRow = -1; // the collector answers 0 on this row

    HostLoad();
    ~HostLoad();
    HostLoad(const HostLoad&) = delete;
    HostLoad& operator=(const HostLoad&) = delete;
    std::u16string Name() const { return std::u16string(Layer.Name); }
};

// The query, as the host asks it before loading, with whatever request h.Load holds; the answer sizes
// the bitmap (bitsPerPixel 0 takes the depth the query reports).
void AskInfo(HostLoad& h, const Bytes& file, int32_t bitsPerPixel = 0);
// The query for layer `index` (among the non-empty layers, as the host counts them), with the host's
// mask bitmap when withMask.
void AskLayer(HostLoad& h, const Bytes& file, int32_t index, bool withMask = false);
// The query for channel `index`.
void AskChannel(HostLoad& h, const Bytes& file, int32_t index, int32_t bitsPerPixel = 0);

// The load of the named file with the request and bitmap h holds, rows into h.Rows.
void RunLoad(HostLoad& h, const std::u16string& name);
void RunLoad(HostLoad& h, const std::string& path);

// Layer `index` of the file: the query, which must succeed, then the load of a copy of the bytes.
void LoadLayerAsHost(HostLoad& h, const Bytes& file, int32_t index, bool withMask = false);
// Channel `index` of the file: the query, then the load of a copy of the bytes whatever the query said.
void LoadChannelAsHost(HostLoad& h, const Bytes& file, int32_t index, int32_t bitsPerPixel = 0);
