// Fault injection over every entry point. For the generated documents and every file of the shared corpus,
// each path (the query, the composite load, every layer load, every channel load, and the saves) runs once
// to count the allocations, reads, writes and opens it reaches, then once more for each of them with that
// one failing: allocation N returns null, read N or write N moves half the bytes, open N fails. Every run
// must fail with a negative code, release every block, close every handle, leave no temporary copy and, for
// saves, end the host's session exactly once. Sources on a removable drive are read through their
// temporary copy, so the staging path is swept too.
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "Platform/CodecFramework/SaveHost.h"
#include "Platform/WindowsServices/WindowsSettings.h"
#include "support/DescriptorSupport.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace psd = Vexaworks::Codecs::Psd;

namespace {

enum FaultKind { FAULT_ALLOCATION, FAULT_READ, FAULT_WRITE, FAULT_OPEN, FAULT_KINDS };
const char* const kFaultNames[FAULT_KINDS] = {"allocation", "read", "write", "open"};

struct Counts {
    uint64_t Of[FAULT_KINDS];
};

Counts CountsNow() {
    return Counts{{KernelControl::AllocationCount(), KernelControl::ReadCount(), KernelControl::WriteCount(),
                   KernelControl::OpenCount()}};
}

void Arm(FaultKind kind, uint64_t n) {
    switch (kind) {
    case FAULT_ALLOCATION:
        KernelControl::FailAllocationAt(n);
        break;
    case FAULT_READ:
        KernelControl::ShortReadAt(n);
        break;
    case FAULT_WRITE:
        KernelControl::ShortWriteAt(n);
        break;
    default:
        KernelControl::FailOpenAt(n);
        break;
    }
}

// One run of a path: the path does its host-side set-up, then hands the entry point call to Call, which
// arms the fault (if any) just before it and measures what the call reached.
struct Injection {
    bool Armed = false;
    FaultKind Kind = FAULT_ALLOCATION;
    uint64_t N = 0;
    Counts Reached{}; // operations of each kind during the call
    int32_t Call(const std::function<int32_t()>& entry) {
        const Counts before = CountsNow();
        if (Armed)
            Arm(Kind, N);
        const int32_t result = entry();
        KernelControl::ClearFaults();
        const Counts after = CountsNow();
        for (int k = 0; k < FAULT_KINDS; ++k)
            Reached.Of[k] = after.Of[k] - before.Of[k];
        return result;
    }
};

// A path returns the entry point's result; Sessions counts the save sessions it ran and Unbalanced those
// whose EndCallback count was not exactly one after BeginCallback.
// A query also reports its answer: the fields it filled (Answer) and, for a channel, the name (Name).
struct PathResult {
    int32_t Result = 0;
    int32_t Sessions = 0;
    int32_t Unbalanced = 0;
    bool IsChannelQuery = false;
    std::string Answer;
    std::u16string Name;
};
using Path = std::function<PathResult(Injection&)>;

// ---------------------------------------------------------------------------------------------------------
// The host side of loads.
// ---------------------------------------------------------------------------------------------------------
// Rendered: the composite rendered from the layers, asked for with the request's composite flags.
enum class Target { Composite, Layer, Channel, Rendered };

struct Host {
    _FILEINFO Info;
    _LAYERINFO Layer;
    _CHANNELINFO Channel;
    _BITMAPHANDLE Bitmap;
    _BITMAPHANDLE Mask;
    _LOADDISPATCH Load;
    size_t RowBytes = 0;

    Host(Target target, int32_t index) {
        std::memset(&Info, 0, sizeof Info);
        std::memset(&Layer, 0, sizeof Layer);
        std::memset(&Channel, 0, sizeof Channel);
        std::memset(&Bitmap, 0, sizeof Bitmap);
        std::memset(&Mask, 0, sizeof Mask);
        std::memset(&Load, 0, sizeof Load);
        Info.StructSize = FILEINFO_FULL_SIZE;
        Layer.StructSize = LAYERINFO_SIZE;
        Layer.MaskBitmap = &Mask;
        if (target == Target::Layer) {
            Load.LayerInfo = &Layer;
            Load.LayerIndex = index;
        } else if (target == Target::Channel) {
            Load.ChannelInfo = &Channel;
            Load.ChannelIndex = index;
        } else if (target == Target::Rendered) {
            Load.CompositeFlags = LOAD_COMPOSITE_RENDERED;
        }
    }
    ~Host() {
        V_FreeBitmap(&Bitmap);
        V_FreeBitmap(&Mask);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
};

int32_t TouchRow(_FILEINFO*, _BITMAPHANDLE*, uint8_t* row, uint32_t, int32_t, int32_t, uint64_t user) {
    const Host* host = reinterpret_cast<const Host*>(user);
    volatile uint8_t sum = 0; // every delivered byte is read, so the sanitizers see them
    for (size_t i = 0; i < host->RowBytes; ++i)
        sum = uint8_t(sum + row[i]);
    return RESULT_SUCCESS;
}

bool LoadableDepth(int32_t bits) {
    for (int32_t b : {1, 4, 8, 16, 24, 32, 48, 64})
        if (bits == b)
            return true;
    return false;
}

// The query for the host's request, through a handle the host opened.
int32_t Query(Host& host, const std::u16string& path, Injection* injection) {
    _INFODISPATCH info{};
    info.FileHandle = V_RedirectedOpen(path.c_str(), REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    if (info.FileHandle == INVALID_REDIRECTED_HANDLE)
        return RESULT_OPEN_FAILED;
    info.FileInfo = &host.Info;
    info.LoadRequest =
        host.Load.LayerInfo || host.Load.ChannelInfo || host.Load.CompositeFlags ? &host.Load : nullptr;
    psd::PsdCodec codec;
    const int32_t result =
        injection ? injection->Call([&] { return codec.fltInfo(&info); }) : codec.fltInfo(&info);
    V_RedirectedClose(info.FileHandle);
    return result;
}

// The layer tree: the count (never faulted), then every record with the injection.
PathResult TreeOnly(const std::u16string& path, Injection& injection) {
    PathResult out;
    _LAYERTREEDISPATCH tree{};
    tree.FileHandle = V_RedirectedOpen(path.c_str(), REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    if (tree.FileHandle == INVALID_REDIRECTED_HANDLE) {
        out.Result = RESULT_OPEN_FAILED;
        return out;
    }
    psd::PsdCodec codec;
    out.Result = codec.fltLayerTree(&tree);
    std::vector<_LAYERTREEINFO> records(size_t(std::max(tree.RecordCount, 0)));
    if (out.Result == RESULT_SUCCESS && !records.empty()) {
        tree.Records = records.data();
        tree.RecordCapacity = tree.RecordCount;
        out.Result = injection.Call([&] { return codec.fltLayerTree(&tree); });
    }
    V_RedirectedClose(tree.FileHandle);
    return out;
}

// The query (never faulted), then the load it prepares with the injection.
PathResult QueryThenLoad(const std::u16string& path, Target target, int32_t index, Injection& injection) {
    Host host(target, index);
    PathResult out;
    out.Result = Query(host, path, nullptr);
    if (out.Result != RESULT_SUCCESS)
        return out;
    host.Bitmap.Width = host.Info.Width;
    host.Bitmap.Height = host.Info.Height;
    // A layer of more channels than a pixel holds is loaded with its colours and transparency.
    host.Bitmap.BitsPerPixel = LoadableDepth(host.Info.BitsPerPixel) ? host.Info.BitsPerPixel : 32;
    const int64_t rowBytes = (int64_t(host.Bitmap.BitsPerPixel) * std::max(host.Bitmap.Width, 0) + 7) / 8;
    host.RowBytes = size_t(rowBytes);
    host.Bitmap.BytesPerLine = int32_t((rowBytes + 3) / 4 * 4);
    host.Load.FileName = path.c_str();
    host.Load.Bitmap = &host.Bitmap;
    host.Load.RowCallback = TouchRow;
    host.Load.UserData = reinterpret_cast<uint64_t>(&host);
    host.Load.FileInfo = &host.Info;
    psd::PsdCodec codec;
    out.Result = injection.Call([&] { return codec.fltLoad(&host.Load); });
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// The host side of saves: a source bitmap, an optional list of layer bitmaps and their descriptions.
// ---------------------------------------------------------------------------------------------------------
struct SaveCase {
    const char* Name;
    int32_t SourceBits, SaveBits, Width, Height;
    std::vector<int32_t> LayerBits;   // one per layer bitmap
    bool WithInfos;                   // false: the codec makes default descriptions
    bool WithMask;                    // the first layer's description carries a mask bitmap
    std::vector<uint32_t> Kinds = {}; // LayerKinds, when not empty
    uint32_t Flags = 0;               // the save record's Flags (SAVE_FLAG_LARGE_DOCUMENT)
};

void Pattern(_BITMAPHANDLE* bitmap, uint32_t seed) {
    Bytes row(size_t(bitmap->BytesPerLine));
    for (int32_t y = 0; y < bitmap->Height; ++y) {
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = y % 3 == 0 ? uint8_t(seed + y) : uint8_t(i * 7 + y * 13 + seed);
        V_PutBitmapRow(bitmap, row.data(), y, uint32_t(row.size()));
    }
}

bool MakeBitmap(_BITMAPHANDLE* bitmap, int32_t width, int32_t height, int32_t bits, uint32_t seed) {
    std::memset(bitmap, 0, sizeof *bitmap);
    if (V_CreateBitmap(bitmap, sizeof *bitmap, BITMAP_MEMORY_CONVENTIONAL, width, height, bits,
                       bits >= 24 ? ORDER_BGR : 0, nullptr, 1, nullptr, 0) != RESULT_SUCCESS)
        return false;
    if (bits <= 8) {
        _RGBQUAD palette[256];
        for (int i = 0; i < 256; ++i)
            palette[i] = _RGBQUAD{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3), 0};
        V_SetBitmapNewPalette(bitmap, palette, bits == 1 ? 2 : 256);
    }
    Pattern(bitmap, seed);
    return true;
}

PathResult RunSave(const SaveCase& c, const std::u16string& output, Injection& injection) {
    PathResult out;
    _BITMAPHANDLE source;
    MakeBitmap(&source, c.Width, c.Height, c.SourceBits, 3);
    HBITMAPLIST list = nullptr;
    std::vector<_LAYERINFO> infos(c.LayerBits.size());
    _BITMAPHANDLE mask;
    std::memset(&mask, 0, sizeof mask);
    if (!c.LayerBits.empty()) {
        V_CreateBitmapList(&list);
        for (size_t i = 0; i < c.LayerBits.size(); ++i) {
            _BITMAPHANDLE layer;
            const int32_t w = 3 + int32_t(i) * 4, h = 2 + int32_t(i) * 3;
            MakeBitmap(&layer, w, h, c.LayerBits[i], uint32_t(11 * i));
            V_InsertBitmapListItem(list, &layer);
            V_FreeBitmap(&layer);
            _LAYERINFO& info = infos[i];
            std::memset(&info, 0, sizeof info);
            info.StructSize = LAYERINFO_SIZE;
            info.Left = int32_t(i) * 2 - 1;
            info.Top = int32_t(i);
            info.Opacity = uint8_t(128 + i);
            info.Clipping = uint8_t(i & 1);
            std::memcpy(info.BlendKey, i & 1 ? "mul " : "norm", 4);
            const std::u16string name = u"Layer \u00e9\u4e2d " + std::u16string(1, char16_t(u'A' + i));
            std::copy(name.begin(), name.end(), info.Name);
            if (i == 0 && c.WithMask && MakeBitmap(&mask, w, h, 8, 77))
                info.MaskBitmap = &mask;
        }
    }
    _SAVEDISPATCH save{};
    save.FileName = output.c_str();
    save.Bitmap = &source;
    save.BitsPerPixel = c.SaveBits;
    save.Flags = c.Flags;
    save.BitmapList = list;
    save.LayerInfos = list && c.WithInfos ? infos.data() : nullptr;
    save.LayerCount = list ? int32_t(infos.size()) : 0;
    save.LayerKinds = c.Kinds.empty() ? nullptr : c.Kinds.data();
    {
        SaveHost::Session session(&source);
        session.Attach(&save);
        psd::PsdCodec codec;
        out.Result = injection.Call([&] { return codec.fltSave(&save); });
        out.Sessions = session.Calls.BeginCalls;
        if (session.Calls.BeginCalls > 1 || session.Calls.EndCalls != session.Calls.BeginCalls)
            ++out.Unbalanced;
    }
    V_FreeBitmap(&mask);
    if (list)
        V_DestroyBitmapList(list);
    V_FreeBitmap(&source);
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Generated documents.
// ---------------------------------------------------------------------------------------------------------
Bytes Plane(uint32_t bytes, uint32_t seed) {
    Bytes plane(bytes);
    for (uint32_t i = 0; i < bytes; ++i)
        plane[i] = uint8_t(i % 5 == 0 ? seed : i * 29 + seed);
    return plane;
}

PsdBuilder Document(uint16_t mode, int16_t channels, int16_t depth, uint16_t compression) {
    PsdBuilder doc;
    doc.ColorMode = mode;
    doc.Channels = channels;
    doc.Depth = depth;
    doc.Rows = 5;
    doc.Columns = 11;
    doc.Compression = compression;
    if (mode == 2)
        doc.ColorModeData = Plane(768, 9);
    doc.AddResolution(150, 1, 300, 1);
    const uint32_t rowBytes = (doc.Columns * uint32_t(depth) + 7) / 8;
    for (int16_t c = 0; c < channels; ++c)
        doc.Planes.push_back(Plane(rowBytes * doc.Rows, uint32_t(c * 40)));
    return doc;
}

BuiltLayer Layer(int32_t top, int32_t left, int32_t bottom, int32_t right, const std::vector<int16_t>& ids,
                 uint16_t compression, uint8_t sampleBytes) {
    BuiltLayer layer;
    layer.Top = top;
    layer.Left = left;
    layer.Bottom = bottom;
    layer.Right = right;
    const uint32_t samples = uint32_t((right - left) * (bottom - top)) * sampleBytes;
    for (int16_t id : ids)
        layer.Channels.push_back(
            BuiltChannel{id, Plane(samples, uint32_t(id + 7)), compression, sampleBytes});
    layer.Name = "layer";
    layer.UnicodeName = u"Layer \u00e9";
    return layer;
}

std::vector<std::pair<std::string, Bytes>> GeneratedDocuments() {
    std::vector<std::pair<std::string, Bytes>> docs;
    struct Plain {
        uint16_t Mode;
        int16_t Channels, Depth;
    };
    for (const Plain& p : {Plain{0, 1, 1}, Plain{1, 1, 8}, Plain{1, 2, 16}, Plain{2, 1, 8}, Plain{3, 3, 16},
                           Plain{4, 5, 8}, Plain{4, 4, 16}, Plain{8, 1, 8}, Plain{9, 3, 8}})
        for (uint16_t compression : {0, 1}) {
            docs.emplace_back("mode" + std::to_string(p.Mode) + "-" + std::to_string(p.Depth) + "bit-c" +
                                  std::to_string(compression),
                              Document(p.Mode, p.Channels, p.Depth, compression).Build());
        }

    // RGB with an alpha channel and its name, and layers: transparency, a user mask, an empty layer, a
    // layer reaching outside the canvas, raw and packed channels.
    PsdBuilder rgb = Document(3, 4, 8, 1);
    rgb.AddAlphaNames({u"Alpha \u00e9"});
    BuiltLayer masked = Layer(1, 2, 4, 9, {-1, 0, 1, 2, -2}, 1, 1);
    Bytes mask;
    for (uint32_t v : {1u, 3u, 3u, 7u})
        AppendBE32(mask, v);
    mask.insert(mask.end(), {255, 0, 0, 0});
    masked.MaskData = mask;
    masked.Channels.back().Samples = Plane(2 * 4, 200);
    rgb.Layers.push_back(masked);
    rgb.Layers.push_back(Layer(0, 0, 0, 0, {0, 1, 2}, 0, 1));
    rgb.Layers.push_back(Layer(-2, -3, 6, 14, {0, 1, 2}, 0, 1));
    docs.emplace_back("rgb-layers", rgb.Build());

    PsdBuilder grey = Document(1, 1, 8, 0);
    grey.Layers.push_back(Layer(0, 0, 5, 11, {-1, 0}, 1, 1));
    docs.emplace_back("grey-layer", grey.Build());

    PsdBuilder cmyk = Document(4, 4, 8, 1);
    cmyk.Layers.push_back(Layer(1, 1, 3, 6, {-1, 0, 1, 2, 3}, 1, 1));
    docs.emplace_back("cmyk-layer", cmyk.Build());

    // Saved without a real merged image: the plain composite request renders a group with its own mode,
    // a clipped layer and a masked one, its mask feathered.
    PsdBuilder unmerged = Document(3, 3, 8, 1);
    Bytes version;
    for (uint32_t v : {1u, 0u, 0u, 1u})
        AppendBE32(version, v);
    version.insert(version.begin() + 4, 0); // "has real merged data": no
    unmerged.AddResource(1057, version);
    unmerged.Layers.push_back(Layer(0, 0, 5, 11, {-1, 0, 1, 2}, 1, 1));
    BuiltLayer divider = Layer(0, 0, 0, 0, {-1, 0, 1, 2}, 0, 1);
    const uint8_t bounding[] = {'8', 'B', 'I', 'M', 'l', 's', 'c', 't', 0, 0, 0, 4, 0, 0, 0, 3};
    divider.ExtraBlocks.assign(bounding, bounding + sizeof bounding);
    unmerged.Layers.push_back(divider);
    // Its mask feathered by 1.5 pixels (parameters: user feather only).
    BuiltLayer feathered = masked;
    feathered.MaskData.resize(18);
    feathered.MaskData[17] = 0x10;
    feathered.MaskData.push_back(0x02);
    for (uint8_t b : {0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0, 0})
        feathered.MaskData.push_back(b);
    unmerged.Layers.push_back(feathered);
    BuiltLayer clipped = Layer(1, 1, 4, 8, {0, 1, 2}, 1, 1);
    clipped.Clipping = 1;
    clipped.BlendKey = "mul ";
    unmerged.Layers.push_back(clipped);
    BuiltLayer folder = Layer(0, 0, 0, 0, {-1, 0, 1, 2}, 0, 1);
    const uint8_t open[] = {'8', 'B', 'I', 'M', 'l', 's', 'c', 't', 0,   0,   0,   12,
                            0,   0,   0,   1,   '8', 'B', 'I', 'M', 's', 'c', 'r', 'n'};
    folder.ExtraBlocks.assign(open, open + sizeof open);
    folder.Opacity = 200;
    // The group's vector mask, and a shape layer without pixels drawn from its colour through its path.
    const SubpathShape curve{
        true, 1, {{{0.1, 0.2}, {0.3, 0.1}, {0.9, 0.0}}, {{0.9, 0.7}, {0.6, 0.9}, {0.2, 1.0}}}};
    const Bytes groupPath =
        TaggedBlock("vmsk", VectorMaskData({curve, PolygonSubpath({{0.4, 0.3}, {0.6, 0.3}, {0.6, 0.6}}, 2)}));
    folder.ExtraBlocks.insert(folder.ExtraBlocks.end(), groupPath.begin(), groupPath.end());
    // The group is an artboard as well: its background under its content, clipped to its rectangle.
    const Bytes board = TaggedBlock("artb", DescriptorWriting::ArtboardData(1, 1, 4, 9, 4, 20, 40, 60));
    folder.ExtraBlocks.insert(folder.ExtraBlocks.end(), board.begin(), board.end());
    BuiltLayer shape = Layer(0, 0, 0, 0, {-1, 0, 1, 2}, 0, 1);
    shape.ExtraBlocks = SolidColourBlock(40, 200, 90);
    const Bytes shapePath = TaggedBlock("vmsk", VectorMaskData({curve}, 1));
    shape.ExtraBlocks.insert(shape.ExtraBlocks.end(), shapePath.begin(), shapePath.end());
    DescriptorWriting::StrokeSettings stroke;
    stroke.Width = 2.5;
    const Bytes shapeStroke = TaggedBlock("vstk", DescriptorWriting::VectorStrokeData(stroke));
    shape.ExtraBlocks.insert(shape.ExtraBlocks.end(), shapeStroke.begin(), shapeStroke.end());
    unmerged.Layers.push_back(shape);
    unmerged.Layers.push_back(folder);
    // A gradient fill layer without pixels, drawn from its settings.
    BuiltLayer gradient = Layer(0, 0, 0, 0, {-1, 0, 1, 2}, 0, 1);
    const Bytes settings = DescriptorWriting::GradientFillData(DescriptorWriting::GradientSettings{});
    AppendText(gradient.ExtraBlocks, "8BIMGdFl");
    AppendBE32(gradient.ExtraBlocks, uint32_t(settings.size()));
    gradient.ExtraBlocks.insert(gradient.ExtraBlocks.end(), settings.begin(), settings.end());
    unmerged.Layers.push_back(gradient);
    // A pattern fill layer without pixels, tiled from the document's pattern.
    DescriptorWriting::PatternTile tile;
    tile.Id = "sweep";
    tile.Width = 3;
    tile.Height = 2;
    tile.Packed = true;
    tile.Planes.assign(3, Bytes(6, 0x55));
    BuiltLayer pattern = Layer(0, 0, 0, 0, {-1, 0, 1, 2}, 0, 1);
    const Bytes patternSettings = DescriptorWriting::PatternFillData(tile.Id);
    AppendText(pattern.ExtraBlocks, "8BIMPtFl");
    AppendBE32(pattern.ExtraBlocks, uint32_t(patternSettings.size()));
    pattern.ExtraBlocks.insert(pattern.ExtraBlocks.end(), patternSettings.begin(), patternSettings.end());
    unmerged.Layers.push_back(pattern);
    unmerged.SectionBlocks = DescriptorWriting::PatternBlock({tile});
    docs.emplace_back("rgb-unmerged", unmerged.Build());

    PsdBuilder deep = Document(3, 3, 16, 0);
    deep.Layers.push_back(Layer(0, 0, 2, 3, {0, 1, 2}, 1, 2));
    docs.emplace_back("rgb16-layer", deep.Build());

    // ZIP image data and 32-bit floats: composites, channels and deflated layer channels.
    struct Coded {
        const char* Name;
        uint16_t Mode;
        int16_t Channels, Depth;
        uint16_t Compression;
    };
    for (const Coded& c : {Coded{"rgba8-zip", 3, 4, 8, 2}, Coded{"grey16-zip-predicted", 1, 2, 16, 3},
                           Coded{"cmyk-alpha-zip-predicted", 4, 5, 8, 3}, Coded{"rgba32-raw", 3, 4, 32, 0},
                           Coded{"grey32-zip-predicted", 1, 1, 32, 3}})
        docs.emplace_back(c.Name, Document(c.Mode, c.Channels, c.Depth, c.Compression).Build());
    PsdBuilder zipped = Document(3, 3, 8, 2);
    zipped.Layers.push_back(Layer(1, 1, 4, 8, {-1, 0, 1, 2}, 3, 1));
    zipped.Layers.push_back(Layer(0, 0, 5, 11, {0, 1, 2}, 2, 1));
    docs.emplace_back("rgb-zip-layers", zipped.Build());
    PsdBuilder deepZipped = Document(1, 1, 16, 3);
    deepZipped.Layers.push_back(Layer(0, 0, 5, 11, {-1, 0}, 3, 2));
    docs.emplace_back("grey16-zip-layer", deepZipped.Build());

    // 16-bit layers in an Lr16 block behind another block, one with mask data holding the real mask and
    // every parameter.
    PsdBuilder blocked = Document(3, 4, 16, 1);
    blocked.LayerBlockKey = "Lr16";
    AppendText(blocked.BlocksBeforeLayers, "8BIMLMsk");
    AppendBE32(blocked.BlocksBeforeLayers, 2);
    blocked.BlocksBeforeLayers.resize(blocked.BlocksBeforeLayers.size() + 4, 0);
    BuiltLayer parameters = Layer(0, 1, 3, 5, {-1, 0, 1, 2, -2}, 1, 2);
    Bytes withParameters;
    for (uint32_t v : {1u, 1u, 3u, 4u})
        AppendBE32(withParameters, v);
    withParameters.insert(withParameters.end(), {128, 0x10, 0, 255});
    withParameters.resize(36, 0);
    withParameters.insert(withParameters.end(), {0x0F, 200});
    withParameters.resize(56, 0x40);
    parameters.MaskData = withParameters;
    parameters.Channels.back().Samples = Plane(2 * 3 * 2, 90);
    blocked.Layers.push_back(parameters);
    blocked.Layers.push_back(Layer(1, 0, 4, 4, {0, 1, 2}, 0, 2));
    docs.emplace_back("rgb16-lr16-layers", blocked.Build());

    // 32-bit float layers in an Lr32 block, deflated with prediction and raw.
    PsdBuilder floats = Document(3, 3, 32, 3);
    floats.LayerBlockKey = "Lr32";
    floats.Layers.push_back(Layer(0, 1, 3, 5, {-1, 0, 1, 2}, 3, 4));
    floats.Layers.push_back(Layer(1, 0, 4, 4, {0, 1, 2}, 0, 4));
    docs.emplace_back("rgb32-lr32-layers", floats.Build());

    // Lab and duotone layers, composed as their composites are.
    PsdBuilder lab = Document(9, 3, 8, 1);
    lab.Layers.push_back(Layer(0, 0, 3, 4, {-1, 0, 1, 2}, 1, 1));
    docs.emplace_back("lab-layer", lab.Build());
    PsdBuilder duotone = Document(8, 1, 8, 0);
    duotone.Layers.push_back(Layer(1, 1, 4, 6, {-1, 0}, 0, 1));
    docs.emplace_back("duotone-layer", duotone.Build());
    return docs;
}

// Documents written by the codec's own writer.
Bytes SavedDocument(const SaveCase& c) {
    const std::string name = std::string("sweep-") + c.Name + ".psd";
    const std::u16string path = U16("mem:" + name);
    Injection none;
    const PathResult saved = RunSave(c, path, none);
    Bytes bytes = saved.Result == RESULT_SUCCESS ? KernelControl::RegisteredMemoryFile(name) : Bytes{};
    KernelControl::UnregisterMemoryFile(name);
    return bytes;
}

const std::vector<SaveCase>& SaveCases() {
    static const std::vector<SaveCase> cases = {
        {"bitmap", 1, 1, 13, 5, {}, false, false},
        {"indexed", 8, 8, 9, 4, {}, false, false},
        {"indexed-from-rgb", 24, 8, 6, 3, {}, false, false},
        {"rgb", 24, 24, 10, 6, {}, false, false},
        {"rgb-layers", 24, 24, 10, 6, {24, 32}, true, true},
        {"rgb-layers-large", 24, 32, 10, 6, {24, 32}, true, true, {}, SAVE_FLAG_LARGE_DOCUMENT},
        {"bitmap-large", 1, 1, 13, 5, {}, false, false, {}, SAVE_FLAG_LARGE_DOCUMENT},
        {"rgb-default-layers", 24, 32, 7, 5, {32, 24, 32}, false, false},
        {"indexed-layer", 8, 8, 8, 4, {8}, true, false},
        // A group around one layer; the group's own records carry pixels too.
        {"rgb-group",
         24,
         32,
         8,
         5,
         {32, 24, 32, 32},
         true,
         false,
         {LAYER_KIND_GROUP_END, LAYER_KIND_LAYER, LAYER_KIND_CLOSED_GROUP, LAYER_KIND_LAYER}},
    };
    return cases;
}

// ---------------------------------------------------------------------------------------------------------
// The sweep.
// ---------------------------------------------------------------------------------------------------------
bool DirectoryEmpty(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d)
        return true;
    bool empty = true;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            empty = false;
    closedir(d);
    return empty;
}

void EmptyDirectory(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            std::remove((dir + "/" + e->d_name).c_str());
    closedir(d);
}

struct Totals {
    uint64_t Points[FAULT_KINDS] = {};
    uint64_t Paths = 0;
    uint64_t Files = 0;
    uint64_t Skipped = 0;        // points left out by the per-path cap
    uint64_t NamesLeftEmpty = 0; // channel queries that answered without the names they could not read
    int Failures = 0;
};

// Which injection points of a path of `count` operations run: all of them, or with a cap, the first
// three quarters of the cap and the last quarter spread evenly up to the last operation (late points are
// the costly ones: they run almost the whole path).
std::vector<uint64_t> Points(uint64_t count, uint64_t cap) {
    std::vector<uint64_t> points;
    if (cap == 0 || count <= cap) {
        for (uint64_t n = 1; n <= count; ++n)
            points.push_back(n);
        return points;
    }
    const uint64_t head = cap - cap / 4;
    for (uint64_t n = 1; n <= head; ++n)
        points.push_back(n);
    const uint64_t rest = cap - head;
    for (uint64_t k = 1; k <= rest; ++k)
        points.push_back(head + (count - head) * k / rest);
    return points;
}

class FaultSweepTest : public TrackedTest {
  protected:
    void SetUp() override {
        TrackedTest::SetUp();
        const std::string marker = WriteTempFile("marker", {});
        Base = marker.substr(0, marker.rfind('/'));
        Temp = Base + "/temp";
        Fixed = Base + "/fixed";
        Removable = Base + "/removable";
        for (const std::string* dir : {&Temp, &Fixed, &Removable})
            mkdir(dir->c_str(), 0700);
        WindowsSettings::SetTempDirectory(Temp);
        WindowsSettings::SetDrive('F', Fixed, MEDIA_TYPE_FIXED);
        WindowsSettings::SetDrive('R', Removable, MEDIA_TYPE_REMOVABLE);
    }
    void TearDown() override {
        WindowsSettings::ClearDrives();
        WindowsSettings::SetTempDirectory("");
        TrackedTest::TearDown();
    }

    // Runs path clean, then once per injection point; checks every run.
    // PSD_SWEEP_ONLY=TEXT limits the sweep to the paths whose label contains TEXT (to reproduce one).
    // Returns the result of the run without a fault.
    int32_t Sweep(const std::string& label, const Path& path, uint64_t cap) {
        static const char* only = std::getenv("PSD_SWEEP_ONLY");
        if (only && label.find(only) == std::string::npos)
            return RESULT_SUCCESS;
        ++Sum.Paths;
        Injection clean;
        const PathResult first = path(clean);
        Check(label + " (no fault)", first, nullptr);
        const Counts reached = clean.Reached;
        for (int k = 0; k < FAULT_KINDS; ++k) {
            const std::vector<uint64_t> points = Points(reached.Of[k], cap);
            Sum.Skipped += reached.Of[k] - points.size();
            for (uint64_t n : points) {
                Injection injection;
                injection.Armed = true;
                injection.Kind = FaultKind(k);
                injection.N = n;
                const PathResult run = path(injection);
                ++Sum.Points[k];
                Check(label, run, &injection, &first);
            }
        }
        return first.Result;
    }

    void Check(const std::string& label, const PathResult& run, const Injection* injection,
               const PathResult* clean = nullptr) {
        std::ostringstream problems;
        if (injection) {
            if (injection->Reached.Of[injection->Kind] < injection->N)
                problems << " the fault was not reached;";
            else if (run.Result == RESULT_SUCCESS && NameLeftEmpty(run, *clean))
                ++Sum.NamesLeftEmpty;
            else if (run.Result >= 0)
                problems << " returned " << run.Result << ";";
        }
        if (KernelControl::OutstandingBytes() != 0 || !KernelControl::Outstanding().empty())
            problems << " left blocks: " << KernelControl::OutstandingReport() << ";";
        if (KernelControl::OpenHandleCount() != 0)
            problems << " left " << KernelControl::OpenHandleCount() << " handles open;";
        if (WindowsSettings::OpenDeviceHandleCount() != 0)
            problems << " left " << WindowsSettings::OpenDeviceHandleCount() << " device handles open;";
        if (!DirectoryEmpty(Temp))
            problems << " left a temporary file;";
        if (run.Unbalanced)
            problems << " did not end the save session exactly once;";
        EmptyDirectory(Temp);
        const std::string found = problems.str();
        if (!found.empty() && ++Sum.Failures <= (std::getenv("PSD_SWEEP_ALL") ? 1000000 : 25)) {
            if (injection)
                ADD_FAILURE() << label << ", " << kFaultNames[injection->Kind] << " " << injection->N << ":"
                              << found;
            else
                ADD_FAILURE() << label << ":" << found;
        }
        KernelControl::ClearFaults();
    }

    // Every load path of one document: the query for each request, the composite, each layer, each channel.
    // A real file may be refused, and only its first, middle and last layer and channel are swept; a
    // generated one must load.
    void SweepDocument(const std::string& label, const std::u16string& path, uint64_t cap, bool realFile) {
        ++Sum.Files;
        Host probe(Target::Composite, 0);
        const bool accepted = Query(probe, path, nullptr) == RESULT_SUCCESS;
        if (!realFile) {
            EXPECT_TRUE(accepted) << label;
        }
        Sweep(
            label + " query", [&](Injection& inj) { return QueryOnly(path, Target::Composite, 0, inj); },
            cap);
        if (!accepted)
            return; // a refused file: only its query runs
        Sweep(
            label + " layer tree", [&](Injection& inj) { return TreeOnly(path, inj); }, cap);
        const int32_t composite = Sweep(
            label + " composite",
            [&](Injection& inj) { return QueryThenLoad(path, Target::Composite, 0, inj); }, cap);
        // Every generated document is one the codec reads: its sweep runs the whole composite path.
        if (!realFile) {
            EXPECT_EQ(composite, RESULT_SUCCESS) << label;
        }
        const int32_t layers = probe.Info.LayerCount;
        if (layers > 0) {
            Sweep(
                label + " rendered query",
                [&](Injection& inj) { return QueryOnly(path, Target::Rendered, 0, inj); }, cap);
            const int32_t rendered = Sweep(
                label + " rendered",
                [&](Injection& inj) { return QueryThenLoad(path, Target::Rendered, 0, inj); }, cap);
            // Indexed and bitmap documents have no picture to render from their layers; the renderer does not
            // read deflated layer channels or 32-bit layers yet.
            const bool zipLayers = label.find("zip-layer") != std::string::npos;
            const bool floatLayers = label.find("lr32") != std::string::npos;
            if (!realFile) {
                EXPECT_TRUE(rendered == RESULT_SUCCESS || rendered == RESULT_UNSUPPORTED_MODE ||
                            (zipLayers && rendered == RESULT_UNSUPPORTED_COMPRESSION) ||
                            (floatLayers && rendered == RESULT_UNSUPPORTED_BPP))
                    << label << ": " << rendered;
            }
        }
        std::vector<int32_t> chosen;
        for (int32_t i = 0; i < layers; ++i)
            if (!realFile || i == 0 || i == layers / 2 || i == layers - 1)
                chosen.push_back(i);
        for (int32_t i : chosen) {
            const std::string name = label + " layer " + std::to_string(i);
            Sweep(
                name + " query", [&](Injection& inj) { return QueryOnly(path, Target::Layer, i, inj); }, cap);
            Sweep(
                name, [&](Injection& inj) { return QueryThenLoad(path, Target::Layer, i, inj); }, cap);
        }
        const int32_t channels = probe.Info.ChannelCount;
        for (int32_t c = 0; c < channels; ++c) {
            if (realFile && c != 0 && c != channels / 2 && c != channels - 1)
                continue;
            const std::string name = label + " channel " + std::to_string(c);
            Sweep(
                name + " query", [&](Injection& inj) { return QueryOnly(path, Target::Channel, c, inj); },
                cap);
            Sweep(
                name, [&](Injection& inj) { return QueryThenLoad(path, Target::Channel, c, inj); }, cap);
        }
    }

    static PathResult QueryOnly(const std::u16string& path, Target target, int32_t index,
                                Injection& injection) {
        Host host(target, index);
        PathResult out;
        out.Result = Query(host, path, &injection);
        const _FILEINFO& i = host.Info;
        std::ostringstream answer;
        answer << i.Format << " " << i.Width << "x" << i.Height << " " << i.BitsPerPixel << " "
               << i.MemorySize << " " << i.Order << " " << i.XResolution << " " << i.YResolution << " "
               << i.LayerCount << " " << i.ColorSpace << " " << i.ChannelCount << " "
               << WindowsSettings::Narrow(i.Compression) << " " << host.Load.LayerIndex << " "
               << host.Layer.Left << "," << host.Layer.Top << " " << host.Channel.ChannelType;
        out.Answer = answer.str();
        out.IsChannelQuery = target == Target::Channel;
        out.Name = host.Channel.Name;
        return out;
    }

    // The one fault a query absorbs: extra channel names that cannot be read stay empty, and the rest
    // of the answer is the same.
    static bool NameLeftEmpty(const PathResult& run, const PathResult& clean) {
        return run.IsChannelQuery && clean.Result == RESULT_SUCCESS && run.Answer == clean.Answer &&
               (run.Name.empty() || run.Name == clean.Name);
    }

    void Report(const char* what) {
        const uint64_t total = Sum.Points[0] + Sum.Points[1] + Sum.Points[2] + Sum.Points[3];
        std::printf(
            "[ sweep    ] %s: %llu injection points exercised (allocation %llu, read %llu, write %llu, "
            "open %llu) over %llu paths",
            what, static_cast<unsigned long long>(total), static_cast<unsigned long long>(Sum.Points[0]),
            static_cast<unsigned long long>(Sum.Points[1]), static_cast<unsigned long long>(Sum.Points[2]),
            static_cast<unsigned long long>(Sum.Points[3]), static_cast<unsigned long long>(Sum.Paths));
        if (Sum.Files)
            std::printf(" of %llu files", static_cast<unsigned long long>(Sum.Files));
        if (Sum.NamesLeftEmpty)
            std::printf("; %llu channel queries answered without the names they could not read",
                        static_cast<unsigned long long>(Sum.NamesLeftEmpty));
        if (Sum.Skipped)
            std::printf("; %llu points beyond the per-path cap left out",
                        static_cast<unsigned long long>(Sum.Skipped));
        std::printf("\n");
        std::fflush(stdout);
    }

    std::string Base, Temp, Fixed, Removable;
    Totals Sum;
};

std::string WriteFile(const std::string& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// Every point of every path of the generated documents, read in place from a fixed drive and through the
// temporary copy from a removable one.
TEST_F(FaultSweepTest, GeneratedDocumentsFailCleanlyAtEveryPoint) {
    std::vector<std::pair<std::string, Bytes>> docs = GeneratedDocuments();
    for (const SaveCase& c : SaveCases()) {
        Bytes saved = SavedDocument(c);
        ASSERT_FALSE(saved.empty()) << c.Name;
        docs.emplace_back(std::string("saved-") + c.Name, saved);
    }
    for (const auto& doc : docs) {
        const std::string file = doc.first + ".psd";
        WriteFile(Fixed, file, doc.second);
        WriteFile(Removable, file, doc.second);
        SweepDocument(doc.first, U16("F:\\" + file), 0, false);
        SweepDocument(doc.first + " (removable)", U16("R:\\" + file), 0, false);
    }
    Report("generated documents");
    EXPECT_EQ(Sum.Failures, 0);
    EXPECT_EQ(Sum.Skipped, 0u);
}

// Every point of every save: composite only, with layers and descriptions, with default descriptions.
TEST_F(FaultSweepTest, SavesFailCleanlyAtEveryPoint) {
    for (const SaveCase& c : SaveCases()) {
        const std::u16string output = U16(std::string("F:\\") + c.Name + ".psd");
        Sweep(
            std::string("save ") + c.Name,
            [&](Injection& inj) {
                PathResult run = RunSave(c, output, inj);
                std::remove((Fixed + "/" + c.Name + ".psd").c_str()); // a partial file is the host's
                return run;
            },
            0);
    }
    Report("saves");
    EXPECT_EQ(Sum.Failures, 0);
}

// Every real file, every tenth one through the removable drive. To keep the run short, each file's first,
// middle and last layer and channel are swept, and each path at 16 points per kind of fault (see Points).
TEST_F(FaultSweepTest, CorpusFilesFailCleanly) {
    PSD_REQUIRE_CORPUS();
    const std::string corpus = CorpusDir();
    std::ifstream manifest(corpus + "/manifest.tsv");
    ASSERT_TRUE(manifest);
    std::vector<std::string> files;
    std::string line;
    std::getline(manifest, line);
    while (std::getline(manifest, line)) {
        const std::string path = line.substr(0, line.find('\t'));
        if (!path.empty())
            files.push_back(path);
    }
    ASSERT_FALSE(files.empty());
    WindowsSettings::SetDrive('C', corpus, MEDIA_TYPE_FIXED);
    WindowsSettings::SetDrive('S', corpus, MEDIA_TYPE_REMOVABLE);
    for (size_t i = 0; i < files.size(); ++i) {
        std::string windows = files[i];
        std::replace(windows.begin(), windows.end(), '/', '\\');
        const char drive = i % 10 == 0 ? 'S' : 'C';
        SweepDocument(files[i], U16(std::string(1, drive) + ":\\" + windows), 16, true);
    }
    Report("corpus");
    EXPECT_EQ(Sum.Failures, 0);
}

} // namespace
