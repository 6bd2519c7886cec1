// Saves whose sizes, depths, palettes, layers and names come from the input; every successful save
// must describe and load back through the codec itself.
#include "FuzzCommon.h"
#include "Platform/CodecFramework/SaveHost.h"

#include <cstring>
#include <string>

namespace {

// Every choice about a save comes from one forward cursor over the input, so the order of the
// Byte() calls is the input format: a read added in the middle shifts the meaning of all later
// bytes. An exhausted input yields zeros instead of failing, so short inputs still build a
// complete save.
struct Reader {
    const uint8_t* Data;
    size_t Size;
    size_t At = 0;
    uint8_t Byte() { return At < Size ? Data[At++] : 0; }
};

// The save writes to the path and the read-back looks up the bare name, so the two must change
// together.
constexpr const char* OUTPUT_NAME = "fuzz-output.psd";
constexpr const char16_t* OUTPUT_PATH = u"mem:fuzz-output.psd";

// Takes the order byte at every depth, though only 24 bits and up use it. A failed creation
// returns before any palette or row byte is consumed.
bool MakeBitmap(_BITMAPHANDLE* bitmap, Reader& in, int32_t width, int32_t height, int32_t bits) {
    const int32_t order = in.Byte() & 1 ? ORDER_RGB : ORDER_BGR;
    if (V_CreateBitmap(bitmap, sizeof(_BITMAPHANDLE), BITMAP_MEMORY_CONVENTIONAL, width, height, bits,
                       bits >= 24 ? order : 0, nullptr, 1, nullptr, 0) != RESULT_SUCCESS)
        return false;
    if (bits <= 8) {
        // All 256 entries are read even for 1 bit, which uses two, so a palette always costs 768
        // input bytes.
        _RGBQUAD palette[256];
        for (auto& entry : palette)
            entry = _RGBQUAD{in.Byte(), in.Byte(), in.Byte(), 0};
        V_SetBitmapNewPalette(bitmap, palette, bits == 1 ? 2 : 256);
    }
    std::vector<uint8_t> row(size_t(bitmap->BytesPerLine));
    for (int32_t y = 0; y < height; ++y) {
        // Two bytes describe a whole row: the low two bits of step set how many bytes share a
        // value, the rest the increment. Seed 10 and step 14 give 10, 10, 13, 13, 16; low bits of
        // zero give a constant row.
        const uint8_t seed = in.Byte(), step = in.Byte();
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = uint8_t(seed + (step & 3 ? i / (step & 3) : 0) * (step >> 2));
        V_PutBitmapRow(bitmap, row.data(), y, uint32_t(row.size()));
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCommon::Begin(data, size);
    Reader in{data, size};
    // 16, 48 and 64 write 16-bit documents (layers in an Lr16 block).
    static const int32_t depths[] = {1, 8, 24, 32, 16, 48, 64, 48};
    // A first byte of 2 picks 24 bits; a layer count byte of 2 then gives two layers.
    const int32_t bits = depths[in.Byte() % 8];
    const bool deep = bits == 16 || bits == 48 || bits == 64;
    const int32_t width = 1 + in.Byte() % 48, height = 1 + in.Byte() % 48;
    // 32 and 64 bits get one to three layers, the other depths none to two.
    const int32_t layerCount = bits == 32 || bits == 64 ? 1 + in.Byte() % 3 : in.Byte() % 3;

    _BITMAPHANDLE source{};
    HBITMAPLIST list = nullptr;
    // Sized once and never grown, because the save request keeps pointers into these vectors.
    std::vector<_LAYERINFO> infos(static_cast<size_t>(layerCount));
    std::vector<_BITMAPHANDLE> masks(static_cast<size_t>(layerCount));
    std::vector<uint32_t> kinds(static_cast<size_t>(layerCount));
    if (MakeBitmap(&source, in, width, height, bits == 32 ? 24 : bits)) {
        _SAVEDISPATCH save{};
        save.FileName = OUTPUT_PATH;
        save.Bitmap = &source;
        save.BitsPerPixel = bits;
        if (layerCount > 0 && V_CreateBitmapList(&list) == RESULT_SUCCESS) {
            for (int32_t i = 0; i < layerCount; ++i) {
                _BITMAPHANDLE layer{};
                static const int32_t deepLayerBits[] = {16, 24, 48, 64};
                const uint8_t pick = in.Byte();
                // When deep, bits 1 and 2 of pick choose: 2 gives index 1, 24 bits. Otherwise an
                // odd pick gives 32.
                const int32_t layerBits = deep         ? deepLayerBits[(pick >> 1) % 4]
                                          : (pick & 1) ? 32
                                                       : (bits == 8 ? 8 : 24);
                if (MakeBitmap(&layer, in, 1 + in.Byte() % 32, 1 + in.Byte() % 32, layerBits))
                    V_InsertBitmapListItem(list, &layer);
                V_FreeBitmap(&layer);
                _LAYERINFO& info = infos[size_t(i)];
                info.StructSize = LAYERINFO_SIZE;
                // The signed cast gives offsets from -128 to 127, so a layer can lie partly or
                // wholly off the canvas; byte 0xFE becomes -2.
                info.Left = int8_t(in.Byte());
                info.Top = int8_t(in.Byte());
                info.Opacity = in.Byte();
                info.Clipping = in.Byte() & 1;
                std::memcpy(info.BlendKey, (in.Byte() & 1) ? "mul " : "norm", 4);
                // The second byte is read only when the first is not a multiple of 8. The copy
                // stops one unit short of the array, leaving the zero terminator from the
                // value-initialised infos.
                const int32_t nameLength = in.Byte() % 8 == 0 ? 300 : in.Byte() % 12;
                for (int32_t c = 0; c < nameLength && c < LAYER_NAME_UNITS - 1; ++c)
                    info.Name[c] = char16_t(0x20 + in.Byte() % 0x1E0);
                if (in.Byte() % 4 == 0 &&
                    V_CreateBitmap(&masks[size_t(i)], sizeof(_BITMAPHANDLE), 1, layer.Width, layer.Height, 8,
                                   0, nullptr, 1, nullptr, 0) == 1)
                    info.MaskBitmap = &masks[size_t(i)];
            }
            save.BitmapList = list;
            save.LayerCount = layerCount;
            save.LayerInfos = (in.Byte() & 1) ? infos.data() : nullptr;
            // Kinds last, so that inputs made before them keep their meaning: groups that nest or not.
            if (in.Byte() & 1) {
                for (uint32_t& kind : kinds)
                    kind = in.Byte() % 5;
                save.LayerKinds = kinds.data();
            }
        }
        // After everything else, for the same reason: a large document (version 2) asked for.
        if (in.Byte() & 2)
            save.Flags = SAVE_FLAG_LARGE_DOCUMENT;
        SaveHost::Session session(&source);
        session.Attach(&save);
        Vexaworks::Codecs::Psd::PsdCodec codec;
        const int32_t result = FuzzCommon::Checked("fltSave", codec.fltSave(&save));
        // Checked before the result, so failed saves must also pair their callbacks: 0 and 0 or 1
        // and 1 pass, 1 and 0 aborts.
        if (session.Calls.BeginCalls > 1 || session.Calls.EndCalls != session.Calls.BeginCalls) {
            std::fprintf(stderr, "save called BeginCallback %d and EndCallback %d times\n",
                         session.Calls.BeginCalls, session.Calls.EndCalls);
            std::abort();
        }
        // A refused save is an accepted outcome; only a reported success has to read back.
        if (result == RESULT_SUCCESS) {
            // What we wrote must read back.
            std::vector<uint8_t> written = KernelControl::RegisteredMemoryFile(OUTPUT_NAME);
            KernelControl::RegisterMemoryFile(FuzzCommon::INPUT_NAME, written);
            _FILEINFO fileInfo;
            _LOADDISPATCH request{};
            // The order matters: Query must fill fileInfo before its size is compared and Load
            // uses it.
            if (FuzzCommon::QueryTree() != RESULT_SUCCESS ||
                FuzzCommon::Query(&fileInfo, nullptr) != RESULT_SUCCESS || fileInfo.Width != width ||
                fileInfo.Height != height || FuzzCommon::Load(&fileInfo, &request) != RESULT_SUCCESS) {
                std::fprintf(stderr, "a saved file does not load back\n");
                std::abort();
            }
        }
    }
    // Masks are released only now because infos pointed at them during the save.
    for (auto& mask : masks)
        V_FreeBitmap(&mask);
    if (list)
        V_DestroyBitmapList(list);
    V_FreeBitmap(&source);
    KernelControl::UnregisterMemoryFile(OUTPUT_NAME);
    FuzzCommon::End();
    return 0;
}
