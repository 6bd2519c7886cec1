// Row colour converter: CMYK and Lab to 8-bit sRGB through LittleCMS.
//
// CMYK samples are ink amounts (0 = no ink) and go through a CMYK ICC profile, chosen in this order:
// the override (SetCmykProfileOverride, then $PSD_CMYK_PROFILE_OVERRIDE), the document's own profile
// handed over in the parameter record, the fallback (SetCmykProfilePath, then $PSD_CMYK_PROFILE),
// then the usual system locations; the first one LittleCMS opens as a CMYK profile is used.
// Without a profile: R = (255 - C)(255 - K) / 255, G likewise with M, B with Y (rounded).
// Choosing the profile (SelectCmykProfile) is kept apart from building its transform.
// Lab samples use the 8-bit document encoding (L = v * 100 / 255, a = v - 128, b = v - 128), which
// is LittleCMS's 8-bit Lab, through its built-in D50 Lab profile.
// Transforms are built once per profile and shared by every handle; they are created without the
// one-pixel cache, which makes concurrent use of one transform safe.
// A CMYK transform also gets a precomputed table (KernelColorTable.h) when the table stays within
// kTableTolerance levels of it on the colours it is checked with; handles use the table unless the
// exact transform is asked for (SetExactColorTransforms, $PSD_EXACT_COLOR).
#include "Platform/ImagingKernel/KernelColorTable.h"
#include "Platform/ImagingKernel/KernelInternal.h"

#include <lcms2.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

using namespace KernelInternal;

namespace {

const char* const SYSTEM_CMYK_PROFILES[] = {
    "/usr/share/color/icc/ghostscript/default_cmyk.icc",
    "/usr/share/ghostscript/iccprofiles/default_cmyk.icc",
    "/usr/share/color/icc/colord/FOGRA39L_coated.icc",
    "/usr/share/color/icc/ISOcoated_v2_eci.icc",
};

constexpr int kTableTolerance = 2;

struct Transform {
    cmsHTRANSFORM Handle = nullptr;
    std::unique_ptr<CmykTable> Table; // CMYK only, when it is close enough to Handle
    ~Transform() {
        if (Handle)
            cmsDeleteTransform(Handle);
    }
};
using SharedTransform = std::shared_ptr<Transform>;

// Transforms of document profiles are kept for the next load of the same profile, up to this many.
constexpr size_t DOCUMENT_TRANSFORMS_KEPT = 8;

struct ConverterState {
    std::mutex Lock;
    std::string ProfilePath;  // set by the host; empty = search
    std::string OverridePath; // set by the host; empty = $PSD_CMYK_PROFILE_OVERRIDE
    bool FormulaOnly = false;
    bool Exact = false;                                        // SetExactColorTransforms: never the tables
    std::map<std::string, SharedTransform> CmykTransforms;     // by profile path
    std::map<std::string, SharedTransform> DocumentTransforms; // by the profile's bytes
    SharedTransform LabTransform;
    std::unordered_set<const void*> Handles;
};

ConverterState& State() {
    static auto* state = new ConverterState;
    return *state;
}

bool IsFile(const std::string& path) {
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void TransformSpan(const Transform& transform, const uint8_t* input, size_t inputStep, uint8_t* output,
                   uint64_t pixels);

// The table of a CMYK transform: sampled through the same profiles with 16-bit output, kept when it
// agrees with the transform itself.
std::unique_ptr<CmykTable> MakeCmykTable(const Transform& exact, cmsHPROFILE input, cmsHPROFILE srgb,
                                         cmsUInt32Number flags) {
    cmsHTRANSFORM wide = cmsCreateTransform(input, TYPE_CMYK_16, srgb, TYPE_RGB_16,
                                            INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE | flags);
    if (!wide)
        return nullptr;
    std::unique_ptr<CmykTable> table(new (std::nothrow) CmykTable);
    const bool built = table && table->Build([wide](const uint16_t* inks, uint16_t* rgb, size_t pixels) {
        cmsDoTransform(wide, inks, rgb, cmsUInt32Number(pixels));
    });
    cmsDeleteTransform(wide);
    if (!built)
        return nullptr;
    const int error = table->CheckedError([&exact](const uint8_t* inks, uint8_t* rgb, size_t pixels) {
        TransformSpan(exact, inks, 4, rgb, pixels);
    });
    return error <= kTableTolerance ? std::move(table) : nullptr;
}

SharedTransform MakeTransform(cmsHPROFILE input, cmsUInt32Number inputFormat, cmsUInt32Number flags) {
    SharedTransform transform;
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (input && srgb) {
        cmsHTRANSFORM handle = cmsCreateTransform(input, inputFormat, srgb, TYPE_RGB_8,
                                                  INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE | flags);
        if (handle) {
            transform = std::make_shared<Transform>();
            transform->Handle = handle;
            if (inputFormat == TYPE_CMYK_8)
                transform->Table = MakeCmykTable(*transform, input, srgb, flags);
        }
    }
    if (srgb)
        cmsCloseProfile(srgb);
    return transform;
}

// A CMYK profile opened by LittleCMS, or null when it is none (or cannot be opened).
cmsHPROFILE OpenCmykProfile(cmsHPROFILE profile) {
    if (profile && cmsGetColorSpace(profile) != cmsSigCmykData) {
        cmsCloseProfile(profile);
        return nullptr;
    }
    return profile;
}

// Builds the CMYK transform of an opened profile (closing it); null when LittleCMS cannot.
SharedTransform MakeCmykTransform(cmsHPROFILE profile) {
    profile = OpenCmykProfile(profile);
    if (!profile)
        return nullptr;
    SharedTransform transform = MakeTransform(profile, TYPE_CMYK_8, cmsFLAGS_BLACKPOINTCOMPENSATION);
    cmsCloseProfile(profile);
    return transform;
}

// CMYK transform for a profile file, built on first use; null when the file is no CMYK profile.
SharedTransform CmykTransformFor(ConverterState& s, const std::string& path) {
    auto it = s.CmykTransforms.find(path);
    if (it != s.CmykTransforms.end())
        return it->second;
    SharedTransform transform = MakeCmykTransform(cmsOpenProfileFromFile(path.c_str(), "r"));
    if (transform)
        s.CmykTransforms[path] = transform;
    return transform;
}

// CMYK transform for a document's profile bytes; null when LittleCMS cannot use them.
SharedTransform DocumentTransformFor(ConverterState& s, const uint8_t* data, uint32_t size) {
    if (!data || size == 0)
        return nullptr;
    std::string key(reinterpret_cast<const char*>(data), size);
    auto it = s.DocumentTransforms.find(key);
    if (it != s.DocumentTransforms.end())
        return it->second;
    SharedTransform transform = MakeCmykTransform(cmsOpenProfileFromMem(data, size));
    if (transform) {
        if (s.DocumentTransforms.size() >= DOCUMENT_TRANSFORMS_KEPT)
            s.DocumentTransforms.clear();
        s.DocumentTransforms.emplace(std::move(key), transform);
    }
    return transform;
}

// Where a converter's CMYK profile comes from.
enum class CmykSource { Formula, Override, Document, Fallback };

// The profile in force for a CMYK converter: its source, and for files their path. The document's
// bytes (null when none) are used only when no override is in force. Caller holds the lock.
CmykSource SelectCmykProfile(ConverterState& s, const uint8_t* document, uint32_t documentSize,
                             std::string* path, SharedTransform* transform) {
    path->clear();
    transform->reset();
    if (s.FormulaOnly)
        return CmykSource::Formula;
    std::vector<std::string> overrides{s.OverridePath};
    if (const char* env = std::getenv("PSD_CMYK_PROFILE_OVERRIDE"))
        overrides.push_back(env);
    for (const std::string& candidate : overrides) {
        if (IsFile(candidate) && (*transform = CmykTransformFor(s, candidate))) {
            *path = candidate;
            return CmykSource::Override;
        }
    }
    if ((*transform = DocumentTransformFor(s, document, documentSize)))
        return CmykSource::Document;
    std::vector<std::string> candidates;
    candidates.push_back(s.ProfilePath);
    if (const char* env = std::getenv("PSD_CMYK_PROFILE"))
        candidates.push_back(env);
    for (const char* system : SYSTEM_CMYK_PROFILES)
        candidates.push_back(system);
    for (const std::string& candidate : candidates) {
        if (IsFile(candidate) && (*transform = CmykTransformFor(s, candidate))) {
            *path = candidate;
            return CmykSource::Fallback;
        }
    }
    return CmykSource::Formula;
}

// The transform for CMYK rows without a document profile (null: the formula). Caller holds the lock.
SharedTransform FindCmykTransform(ConverterState& s, std::string* path) {
    SharedTransform transform;
    SelectCmykProfile(s, nullptr, 0, path, &transform);
    return transform;
}

SharedTransform FindLabTransform(ConverterState& s) {
    if (!s.LabTransform) {
        // The optimised (grid) pipeline is off by up to a dozen levels for Lab and misses even white
        // (254, 255, 254); the full pipeline is exact.
        cmsHPROFILE lab = cmsCreateLab4Profile(nullptr); // D50
        s.LabTransform = MakeTransform(lab, TYPE_Lab_8, cmsFLAGS_NOOPTIMIZE);
        if (lab)
            cmsCloseProfile(lab);
    }
    return s.LabTransform;
}

uint8_t InkFormula(uint32_t ink, uint32_t black) {
    return uint8_t(((255 - ink) * (255 - black) + 127) / 255);
}

void CmykByFormula(const uint8_t* inks, uint8_t* rgb, uint64_t pixels) {
    for (uint64_t i = 0; i < pixels; ++i) {
        const uint8_t* p = inks + 4 * i;
        uint8_t* o = rgb + 3 * i;
        o[0] = InkFormula(p[0], p[3]);
        o[1] = InkFormula(p[1], p[3]);
        o[2] = InkFormula(p[2], p[3]);
    }
}

void TransformSpan(const Transform& transform, const uint8_t* input, size_t inputStep, uint8_t* output,
                   uint64_t pixels) {
    constexpr uint64_t CHUNK = uint64_t(1) << 20;
    for (uint64_t done = 0; done < pixels;) {
        uint64_t n = std::min(CHUNK, pixels - done);
        cmsDoTransform(transform.Handle, input + done * inputStep, output + done * 3, cmsUInt32Number(n));
        done += n;
    }
}

// A transform without cache maps every pixel on its own, so a pixel equal to the one before it gets
// the same three bytes: runs of equal pixels (flat areas) are transformed once and copied. Spans of
// pixels that each differ from their predecessor go to the transform whole.
void RunTransform(const Transform& transform, const uint8_t* input, size_t inputStep, uint8_t* output,
                  uint64_t pixels) {
    auto same = [inputStep](const uint8_t* a, const uint8_t* b) {
        return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && (inputStep == 3 || a[3] == b[3]);
    };
    uint64_t i = 0;
    while (i < pixels) {
        uint64_t j = i + 1;
        while (j < pixels && !same(input + j * inputStep, input + (j - 1) * inputStep))
            ++j;
        TransformSpan(transform, input + i * inputStep, inputStep, output + i * 3, j - i);
        const uint8_t* last = input + (j - 1) * inputStep;
        const uint8_t* rgb = output + (j - 1) * 3;
        uint64_t k = j;
        for (; k < pixels && same(input + k * inputStep, last); ++k) {
            output[3 * k] = rgb[0];
            output[3 * k + 1] = rgb[1];
            output[3 * k + 2] = rgb[2];
        }
        i = k;
    }
}

} // namespace

struct _COLORCONVERTER {
    int32_t SourceKind;
    SharedTransform Transform; // null for CMYK: the formula
    bool UseTable;             // Transform's table rather than Transform itself
};

namespace {

// Caller holds the lock.
bool TablesAllowed(const ConverterState& s) {
    const char* exact = std::getenv("PSD_EXACT_COLOR");
    return !s.Exact && !(exact && *exact && std::strcmp(exact, "0") != 0);
}

// Rows through a transform's table when allowed, else through the transform (or the formula).
void ConvertPixels(const Transform* transform, bool useTable, const uint8_t* input, size_t step,
                   uint8_t* output, uint64_t pixels) {
    if (transform && useTable && transform->Table)
        transform->Table->Convert(input, output, size_t(pixels));
    else if (transform)
        RunTransform(*transform, input, step, output, pixels);
    else
        CmykByFormula(input, output, pixels);
}

} // namespace

int32_t KernelInternal::CmykToRgb(const uint8_t* inks, uint8_t* rgb, uint64_t pixels) {
    SharedTransform transform;
    bool useTable = false;
    {
        ConverterState& s = State();
        std::lock_guard<std::mutex> guard(s.Lock);
        std::string path;
        transform = FindCmykTransform(s, &path);
        useTable = TablesAllowed(s);
    }
    ConvertPixels(transform.get(), useTable, inks, 4, rgb, pixels);
    return RESULT_SUCCESS;
}

int32_t V_ClrInit(HCOLORCONVERTER* converter, int32_t sourceKind, int32_t targetKind,
                  const _CONVERSION_PARAMS* params) {
    if (!converter)
        return KERNEL_ERROR_INVALID_PARAMETER;
    *converter = nullptr;
    if (!params || params->StructSize < CONVERSION_PARAMS_SIZE || targetKind != CLR_KIND_RGB ||
        (sourceKind != CLR_KIND_CMYK && sourceKind != CLR_KIND_LAB))
        return KERNEL_ERROR_INVALID_PARAMETER;
    ConverterState& s = State();
    SharedTransform transform;
    bool useTable = false;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        useTable = TablesAllowed(s);
        if (sourceKind == CLR_KIND_LAB) {
            transform = FindLabTransform(s);
            if (!transform)
                return KERNEL_ERROR_CONVERTER;
        } else {
            std::string path;
            SelectCmykProfile(s, params->SourceProfile, params->SourceProfileSize, &path, &transform);
        }
    }
    void* block = Allocate(sizeof(_COLORCONVERTER), true, __LINE__);
    if (!block)
        return RESULT_NO_MEMORY;
    auto* handle = new (block) _COLORCONVERTER{sourceKind, std::move(transform), useTable};
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        try {
            s.Handles.insert(handle);
        } catch (const std::bad_alloc&) {
            handle->~_COLORCONVERTER();
            Release(block, __LINE__);
            return RESULT_NO_MEMORY;
        }
    }
    *converter = handle;
    return RESULT_SUCCESS;
}

int32_t V_ClrConvert(HCOLORCONVERTER converter, const uint8_t* source, uint8_t* target, int32_t width,
                     int32_t rows, int32_t reserved1, int32_t reserved2) {
    if (!converter || width < 0 || rows < 0)
        return KERNEL_ERROR_INVALID_PARAMETER;
    ConverterState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        if (!s.Handles.count(converter))
            return KERNEL_ERROR_INVALID_PARAMETER;
    }
    const uint64_t pixels = uint64_t(width) * uint64_t(rows);
    if (pixels == 0)
        return RESULT_SUCCESS;
    if (!source || !target)
        return KERNEL_ERROR_INVALID_PARAMETER;
    const size_t step = converter->SourceKind == CLR_KIND_CMYK ? 4 : 3;
    // Overlapping rows are converted from a copy of the source.
    std::vector<uint8_t> copy;
    const uint8_t* input = source;
    const uint8_t* sourceEnd = source + pixels * step;
    const uint8_t* targetEnd = target + pixels * 3;
    if (source < targetEnd && target < sourceEnd) {
        try {
            copy.assign(source, sourceEnd);
        } catch (const std::bad_alloc&) {
            return RESULT_NO_MEMORY;
        }
        input = copy.data();
    }
    ConvertPixels(converter->Transform.get(), converter->UseTable, input, step, target, pixels);
    return RESULT_SUCCESS;
}

int32_t KernelInternal::ConvertCmykPixels(HCOLORCONVERTER converter, const uint8_t* inks, uint8_t* rgb,
                                          uint64_t pixels) {
    if (!converter || converter->SourceKind != CLR_KIND_CMYK)
        return KERNEL_ERROR_INVALID_PARAMETER;
    {
        ConverterState& s = State();
        std::lock_guard<std::mutex> guard(s.Lock);
        if (!s.Handles.count(converter))
            return KERNEL_ERROR_INVALID_PARAMETER;
    }
    ConvertPixels(converter->Transform.get(), converter->UseTable, inks, 4, rgb, pixels);
    return RESULT_SUCCESS;
}

int32_t V_ClrProfileInfo(const uint8_t* data, uint32_t size, _CLRPROFILEINFO* info) {
    if (!data || size == 0 || !info)
        return KERNEL_ERROR_INVALID_PARAMETER;
    *info = _CLRPROFILEINFO{};
    cmsHPROFILE profile = cmsOpenProfileFromMem(data, size);
    if (!profile)
        return KERNEL_ERROR_CONVERTER;
    // A profile counts as opened when a transform to sRGB can be built from it (colour spaces the
    // tool and the converter use); the unoptimised pipeline is enough to know.
    // Held as a plain number: a damaged header's colour space is any 32-bit value, not one of the enum's.
    const uint32_t space = uint32_t(cmsGetColorSpace(profile));
    cmsUInt32Number format = 0;
    if (space == uint32_t(cmsSigRgbData))
        format = TYPE_RGB_8;
    else if (space == uint32_t(cmsSigGrayData))
        format = TYPE_GRAY_8;
    else if (space == uint32_t(cmsSigCmykData))
        format = TYPE_CMYK_8;
    else if (space == uint32_t(cmsSigLabData))
        format = TYPE_Lab_8;
    bool usable = false;
    if (format != 0) {
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        cmsHTRANSFORM probe =
            srgb ? cmsCreateTransform(profile, format, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                                      cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE)
                 : nullptr;
        usable = probe != nullptr;
        if (probe)
            cmsDeleteTransform(probe);
        if (srgb)
            cmsCloseProfile(srgb);
    }
    if (usable) {
        info->ColorSpace = uint32_t(space);
        wchar_t text[128] = {};
        const cmsUInt32Number bytes =
            cmsGetProfileInfo(profile, cmsInfoDescription, "en", "US", text, sizeof text);
        size_t units = 0;
        for (; bytes != 0 && units < 127 && text[units] != 0; ++units)
            info->Description[units] = uint32_t(text[units]) > 0xFFFF ? u'?' : char16_t(text[units]);
        info->Description[units] = 0;
    }
    cmsCloseProfile(profile);
    return usable ? RESULT_SUCCESS : KERNEL_ERROR_CONVERTER;
}

int32_t V_ClrFree(HCOLORCONVERTER converter) {
    if (!converter)
        return KERNEL_ERROR_INVALID_PARAMETER;
    ConverterState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        if (s.Handles.erase(converter) == 0)
            return KERNEL_ERROR_INVALID_PARAMETER;
    }
    converter->~_COLORCONVERTER();
    Release(converter, __LINE__);
    return RESULT_SUCCESS;
}

namespace KernelControl {

void SetCmykProfilePath(const std::string& path) {
    ConverterState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.ProfilePath = path;
}

void SetCmykProfileOverride(const std::string& path) {
    ConverterState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.OverridePath = path;
}

void SetCmykFormulaOnly(bool formulaOnly) {
    ConverterState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.FormulaOnly = formulaOnly;
}

void SetExactColorTransforms(bool exact) {
    ConverterState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Exact = exact;
}

bool CmykTableInUse() {
    ConverterState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    std::string path;
    SharedTransform transform = FindCmykTransform(s, &path);
    return transform && transform->Table && TablesAllowed(s);
}

std::string CmykProfileInUse() {
    ConverterState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    std::string path;
    FindCmykTransform(s, &path);
    return path;
}

} // namespace KernelControl
