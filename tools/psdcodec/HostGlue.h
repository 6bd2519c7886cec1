// The tool as a host of the codec: information requests, loads through the row callback and saves
// through the save host's callbacks, all on kernel records as a host application builds them.
#pragma once

#include "Image.h"

#include "API/Filters/Psd/Host/Kernel.h"

#include <functional>
#include <string>
#include <vector>

namespace Tool {

// Result a row sink returns through the codec to stop a load (any value other than 1 stops it).
constexpr int32_t kSinkStopped = 0;

// UTF-8 path -> UTF-16 host path. Paths the kernel would read as memory files ("mem:...") or as
// drive-table paths ("X:/...", "X:\...") get "./" in front so they name the file on disk.
// Fails (with a message) for paths of 260 UTF-16 units or more, which the codec cannot take.
bool ToHostPath(const std::string& path, std::u16string* hostPath, std::string* error);

bool IsValidUtf8(const std::string& text);

// UTF-16 field (possibly without terminator) -> UTF-8.
std::string FieldToUtf8(const char16_t* field, size_t units);

// Receives the rows of a load, in the order the codec delivers them.
class RowSink {
  public:
    virtual ~RowSink() = default;
    // bitmap is the host's output bitmap (its palette is valid during the load); return false to stop.
    virtual bool Row(const _BITMAPHANDLE& bitmap, const uint8_t* row, int32_t index) = 0;
};

// The document's embedded colour profile as fltProfile reports it; Bytes only when it is usable.
struct DocumentProfile {
    int32_t Status = PROFILE_NONE;
    uint32_t Size = 0;
    uint32_t ColorSpace = 0;
    int32_t ColorMode = 0;
    int32_t Depth = 0;
    std::string Description; // UTF-8
    std::vector<uint8_t> Bytes;
};

// One PSD file and the records a host keeps for it: the information answer, the load record, the
// layer and channel records, the output bitmap and the mask bitmap.
class PsdDocument {
  public:
    explicit PsdDocument(std::u16string hostPath);
    ~PsdDocument();
    PsdDocument(const PsdDocument&) = delete;
    PsdDocument& operator=(const PsdDocument&) = delete;

    // fltInfo for the composite image, one layer (n counts non-empty layers from 0, bottom first)
    // or one channel (file order). Each opens the file with V_RedirectedOpen and closes it after.
    // compositeFlags: LOAD_COMPOSITE_AUTO, _STORED or _RENDERED; the answer's CompositeSource and
    // CompositeNotes are in Request.
    int32_t Describe(uint32_t compositeFlags = LOAD_COMPOSITE_AUTO);
    int32_t DescribeLayer(int32_t n);
    int32_t DescribeChannel(int32_t n);

    // fltProfile: the document's profile into Profile (bytes fetched when usable).
    int32_t DescribeProfile();

    // fltLayerTree: one entry per layer record, bottom first; answer holds the counts.
    int32_t ReadTree(std::vector<_LAYERTREEINFO>* records, _LAYERTREEDISPATCH* answer);

    // fltLoad of what the last Describe prepared, at the size and depth it answered.
    int32_t Load(RowSink* sink);

    // Copies the mask bitmap a layer load produced (8-bit grey); false when the layer has none.
    bool TakeMask(Image* mask);

    _FILEINFO Info{};
    _LAYERINFO Layer{};
    _CHANNELINFO Channel{};
    _LOADDISPATCH Request{};
    DocumentProfile Profile;

  private:
    void NewRequest();
    int32_t RunInfo();
    void ReleaseBitmaps();

    std::u16string path_;
    _BITMAPHANDLE bitmap_{};
    _BITMAPHANDLE mask_{};
};

// One layer of a save, prepared by the caller: Pixels is RGBA 8-bit for 24/32-bit saves, RGBA 16-bit for
// 16/48/64-bit saves, or Palette (8-bit indexes) for 8-bit saves; Mask, when not empty, is 8-bit grey of
// the same size and becomes the layer's transparency.
struct SaveLayer {
    Image Pixels;
    Image Mask;
    std::u16string Name; // at most 259 units
    int32_t Left = 0;
    int32_t Top = 0;
    uint8_t Opacity = 255;
    uint8_t Clipping = 0;
    char BlendKey[4] = {'n', 'o', 'r', 'm'};
    uint32_t Kind = LAYER_KIND_LAYER; // group records have no pixels
    bool Visible = true;              // written for group records only
};

// Composite: Gray 8-bit of 0 (black) / 255 (white) for 1 bit, Palette for 8 bits, RGB for 24, RGBA for
// 32; 16-bit samples for 16 (grey), 48 (RGB or RGBA) and 64 (RGBA). Dpi goes into the resolution resource.
// CompositeRows, when set, serves the composite's rows one at a time instead of Composite's pixels
// (Composite then gives only the kind, size and palette): row y, laid out as Composite's rows would be,
// or null with a message in *error.
struct SaveJob {
    Image Composite;
    std::function<const uint8_t*(int32_t y, std::string* error)> CompositeRows;
    int32_t BitsPerPixel = 24;
    int32_t Dpi = 72;
    std::vector<SaveLayer> Layers;
    std::vector<uint8_t> IccProfile; // embedded as resource 1039 when not empty
    uint32_t SaveFlags = 0;          // the save record's Flags (SAVE_FLAG_LARGE_DOCUMENT)
};

// Builds the kernel bitmaps and the bitmap list, attaches the save host and runs fltSave into hostPath.
// Returns the codec's result, or a kernel code when the bitmaps cannot be built (what failed in
// *stage). *savedFlags receives the record's Flags after the save (SAVE_FLAG_LARGE_DOCUMENT: version 2).
int32_t SavePsd(const std::u16string& hostPath, const SaveJob& job, std::string* stage,
                uint32_t* savedFlags = nullptr);

// When PSDCODEC_LEAK_CHECK is set: lists kernel memory still outstanding and open redirected handles
// on stderr; returns false when there are any.
bool CheckKernelResources();

} // namespace Tool
