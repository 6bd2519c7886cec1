// The document's embedded ICC profile (image resource 1039): found by the resource walk, read whole,
// judged by the colour engine, and described to the host by fltProfile.
#include "PsdLoad.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr uint32_t ICC_SPACE_RGB = 0x52474220;  // 'RGB '
constexpr uint32_t ICC_SPACE_GRAY = 0x47524159; // 'GRAY'
constexpr uint32_t ICC_SPACE_CMYK = 0x434D594B; // 'CMYK'
constexpr uint32_t ICC_SPACE_LAB = 0x4C616220;  // 'Lab '

struct ProfileRead {
    PsdIccProfile* Profile;
    ResourceWalkFacts Facts;
    int64_t FileEnd;
};

// The block's data: the profile is taken whole when it lies in the file; data that ends past the
// file's end is a cut resource rather than a reason to allocate what it declares.
int32_t ProfileReader(REDIRECTED_HANDLE file, uint32_t paddedSize, void* context) {
    ProfileRead& read = *static_cast<ProfileRead*>(context);
    PsdIccProfile& profile = *read.Profile;
    const uint32_t size = read.Facts.DataSize;
    profile.Size = size;
    const int64_t position = TellPosition(file);
    if (position < 0)
        return RESULT_SEEK_FAILED;
    if (position + int64_t(size) > read.FileEnd) {
        profile.Status = PROFILE_CUT;
        return RESULT_SUCCESS;
    }
    profile.Data = static_cast<uint8_t*>(PSD_ALLOC(size, 1));
    if (profile.Data == nullptr)
        return RESULT_NO_MEMORY;
    int32_t result = ReadExact(file, profile.Data, size);
    if (result == RESULT_SUCCESS && paddedSize > size)
        result = V_RedirectedSeek(file, int64_t(paddedSize - size), SEEK_FROM_CURRENT) < 0
                     ? RESULT_SEEK_FAILED
                     : RESULT_SUCCESS;
    return result;
}

int64_t FileEnd(REDIRECTED_HANDLE file) {
    const int64_t position = TellPosition(file);
    if (position < 0)
        return -1;
    const int64_t end = V_RedirectedSeekBig(file, 0, SEEK_FROM_END);
    if (end < 0 || SeekTo(file, position) != RESULT_SUCCESS)
        return -1;
    return end;
}

void Judge(PsdIccProfile* profile, uint16_t colorMode) {
    _CLRPROFILEINFO info{};
    if (V_ClrProfileInfo(profile->Data, profile->Size, &info) != RESULT_SUCCESS) {
        profile->Status = PROFILE_REFUSED;
        return;
    }
    profile->ColorSpace = info.ColorSpace;
    for (int32_t u = 0; u < PROFILE_DESCRIPTION_UNITS; ++u)
        profile->Description[u] = u < 128 ? info.Description[u] : 0;
    profile->Description[PROFILE_DESCRIPTION_UNITS - 1] = 0;
    profile->Status = ProfileFitsMode(info.ColorSpace, colorMode) ? PROFILE_USABLE : PROFILE_WRONG_SPACE;
}

} // namespace

bool ProfileFitsMode(uint32_t colorSpace, uint16_t colorMode) {
    switch (colorMode) {
    case PSD_MODE_GRAYSCALE:
        return colorSpace == ICC_SPACE_GRAY;
    case PSD_MODE_INDEXED:
    case PSD_MODE_RGB:
        return colorSpace == ICC_SPACE_RGB;
    case PSD_MODE_CMYK:
        return colorSpace == ICC_SPACE_CMYK;
    case PSD_MODE_LAB:
        return colorSpace == ICC_SPACE_LAB;
    default:
        return false;
    }
}

int32_t ReadIccProfile(REDIRECTED_HANDLE file, uint32_t sectionLength, uint16_t colorMode,
                       PsdIccProfile* profile) {
    *profile = PsdIccProfile{};
    ProfileRead read{profile, {0, false, false}, FileEnd(file)};
    if (read.FileEnd < 0)
        return RESULT_SEEK_FAILED;
    const int32_t result =
        WalkResourceBlocks(file, sectionLength, RESOURCE_ICC_PROFILE, 1, ProfileReader, &read, &read.Facts);
    if (result != RESULT_SUCCESS && !read.Facts.Overran) {
        FreeIccProfile(profile);
        return result;
    }
    if (result != RESULT_SUCCESS) {
        // A section whose blocks do not fit it: the profile block is cut when it was the one that ran
        // past the end, and unknown otherwise.
        const bool cut = read.Facts.SoughtBlockOverran;
        FreeIccProfile(profile);
        profile->Status = cut ? PROFILE_CUT : PROFILE_NONE;
        profile->Size = cut ? read.Facts.DataSize : 0;
        return RESULT_SUCCESS;
    }
    if (profile->Data != nullptr)
        Judge(profile, colorMode);
    if (profile->Status != PROFILE_USABLE && profile->Data != nullptr) {
        PSD_FREE(profile->Data);
        profile->Data = nullptr;
    }
    return RESULT_SUCCESS;
}

void FreeIccProfile(PsdIccProfile* profile) {
    if (profile->Data != nullptr)
        PSD_FREE(profile->Data);
    *profile = PsdIccProfile{};
}

int32_t fltProfile(_PROFILEDISPATCH* request) {
    if (request == nullptr || request->ProfileInfo == nullptr ||
        request->ProfileInfo->StructSize < sizeof(_PROFILEINFO))
        return RESULT_BAD_FORMAT;
    const REDIRECTED_HANDLE file = request->FileHandle;
    PSDHeaderStruct header;
    int32_t result = ReadCheckedPsdHeader(file, &header);
    if (result != RESULT_SUCCESS)
        return result;
    if (header.ColorModeDataLength != 0) {
        result = SkipSectionLength(file, header.ColorModeDataLength);
        if (result != RESULT_SUCCESS)
            return result;
    }
    uint32_t sectionLength = 0;
    result = ReadBE32(file, &sectionLength);
    if (result != RESULT_SUCCESS)
        return result;
    PsdIccProfile profile;
    result = ReadIccProfile(file, sectionLength, header.ColorMode, &profile);
    if (result != RESULT_SUCCESS)
        return result;

    _PROFILEINFO& info = *request->ProfileInfo;
    info.Status = profile.Status;
    info.Size = profile.Status == PROFILE_NONE ? 0 : profile.Size;
    info.ColorSpace = profile.ColorSpace;
    info.ColorMode = header.ColorMode;
    info.Depth = header.Depth;
    for (int32_t u = 0; u < PROFILE_DESCRIPTION_UNITS; ++u)
        info.Description[u] = profile.Description[u];
    // The bytes go to the host only when they were read and judged: a profile the colour engine
    // refuses is described but not handed on.
    if (profile.Data != nullptr && info.Data != nullptr && info.DataSize >= profile.Size)
        V_MemoryCopy(info.Data, profile.Data, profile.Size);
    FreeIccProfile(&profile);
    return RESULT_SUCCESS;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
