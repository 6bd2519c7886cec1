// Which picture a composite load delivers: the merged image stored in the image data section, or one
// rendered from the layers. A file saved without a real merged image (image resource 1057, "version info",
// whose "has real merged data" byte is 0) stores a placeholder there; such a file is rendered when it has
// layer records to render from.
#include "Render.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr uint16_t RESOURCE_VERSION_INFO = 1057;
// Version (4 bytes), then the "has real merged data" byte.
constexpr int32_t VERSION_INFO_BYTES = 5;

int32_t VersionInfoReader(REDIRECTED_HANDLE file, uint32_t paddedSize, void* context) {
    uint8_t bytes[VERSION_INFO_BYTES];
    int32_t result = ReadExact(file, bytes, VERSION_INFO_BYTES);
    if (result != RESULT_SUCCESS)
        return result;
    *static_cast<bool*>(context) = bytes[4] != 0;
    const int64_t position = TellPosition(file);
    if (position < 0)
        return RESULT_SEEK_FAILED;
    return SeekTo(file, position + int64_t(paddedSize) - VERSION_INFO_BYTES);
}

bool RenderableMode(uint16_t mode) {
    return mode == PSD_MODE_GRAYSCALE || mode == PSD_MODE_DUOTONE || mode == PSD_MODE_RGB ||
           mode == PSD_MODE_CMYK || mode == PSD_MODE_LAB;
}

// The facts the choice rests on.
struct SourceFacts {
    bool RealMerged;
    uint32_t LayerRecords;
};

int32_t ReadSourceFacts(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, SourceFacts* facts) {
    facts->RealMerged = true;
    facts->LayerRecords = 0;
    PsdSectionMap map = {};
    int32_t result = WalkPsdSections(file, header, &map);
    if (result != RESULT_SUCCESS)
        return result;
    result = FindMergedImageFlag(file, map, &facts->RealMerged);
    if (result != RESULT_SUCCESS)
        return result;
    _PSDLayerInfoStruct directory = {0, 0, nullptr};
    result = ReadLayerDirectory(file, &directory, nullptr);
    if (result != RESULT_SUCCESS)
        return result;
    facts->LayerRecords = directory.LayerCount;
    return RESULT_SUCCESS;
}

bool Renders(const PSDHeaderStruct& header, uint32_t request, const SourceFacts& facts) {
    if (request == LOAD_COMPOSITE_RENDERED)
        return true;
    if (request == LOAD_COMPOSITE_STORED)
        return false;
    // The renderer draws 8- and 16-bit layers; a 32-bit document without a real merged image keeps its
    // stored image (noted as such) rather than failing the load.
    return !facts.RealMerged && facts.LayerRecords != 0 && RenderableMode(header.ColorMode) &&
           (header.Depth == 8 || header.Depth == 16);
}

} // namespace

int32_t FindMergedImageFlag(REDIRECTED_HANDLE file, const PsdSectionMap& map, bool* realMerged) {
    *realMerged = true;
    if (map.ResourcesLength == 0)
        return RESULT_SUCCESS;
    int32_t result = SeekTo(file, int64_t(map.ResourcesLengthPosition) + 4);
    if (result != RESULT_SUCCESS)
        return result;
    // A block running past the section's end (a cut profile, say) hides what follows it: the flag keeps
    // its default rather than failing a file the query accepts.
    ResourceWalkFacts facts{0, false, false};
    result = WalkResourceBlocks(file, map.ResourcesLength, RESOURCE_VERSION_INFO, VERSION_INFO_BYTES,
                                VersionInfoReader, realMerged, &facts);
    return result != RESULT_SUCCESS && facts.Overran ? RESULT_SUCCESS : result;
}

int32_t ChooseRendering(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, uint32_t request,
                        bool* render) {
    *render = false;
    if (request == LOAD_COMPOSITE_STORED)
        return RESULT_SUCCESS;
    if (request == LOAD_COMPOSITE_RENDERED) {
        *render = true;
        return RESULT_SUCCESS;
    }
    // The query has walked the same resources and layer section: a failure here is a failing file.
    SourceFacts facts;
    const int32_t result = ReadSourceFacts(file, header, &facts);
    if (result != RESULT_SUCCESS)
        return result;
    *render = Renders(header, request, facts);
    return RESULT_SUCCESS;
}

int32_t DescribeCompositeSource(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, uint32_t request,
                                uint32_t* source, uint32_t* notes) {
    *notes = 0;
    SourceFacts facts;
    int32_t result = ReadSourceFacts(file, header, &facts);
    if (result != RESULT_SUCCESS)
        return result;
    const bool render = Renders(header, request, facts);
    *source = render ? COMPOSITE_SOURCE_RENDERED : COMPOSITE_SOURCE_STORED;
    if (!facts.RealMerged)
        *notes |= COMPOSITE_NOTE_NO_MERGED_IMAGE;
    if (!render)
        return RESULT_SUCCESS;
    // What the render leaves out; layers that cannot be read make a file the load could not render.
    RenderTree tree;
    result = ReadRenderTree(file, header, &tree);
    *notes |= tree.Notes;
    FreeRenderTree(&tree);
    return result;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
