// Row colour converter: CMYK and Lab to 8-bit sRGB through LittleCMS.
//
// CMYK samples are ink amounts (0 = no ink) and go through a CMYK ICC profile when one is found:
// the path given to SetCmykProfilePath, then $PSD_CMYK_PROFILE, then the usual system locations.
// Without a profile: R = (255 - C)(255 - K) / 255, G likewise with M, B with Y (rounded).
// Lab samples use the 8-bit document encoding (L = v * 100 / 255, a = v - 128, b = v - 128), which
// is LittleCMS's 8-bit Lab, through its built-in D50 Lab profile.
// Transforms are built once per profile and shared by every handle; they are created without the
// one-pixel cache, which makes concurrent use of one transform safe.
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

struct Transform {
    cmsHTRANSFORM Handle = nullptr;
    ~Transform() {
        if (Handle)
            cmsDeleteTransform(Handle);
    }
};
using SharedTransform = std::shared_ptr<Transform>;

struct ConverterState {
    std::mutex Lock;
    std::string ProfilePath; // set by the host; empty = search
    bool FormulaOnly = false;
    std::map<std::string, SharedTransform> CmykTransforms; // by profile path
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

SharedTransform MakeTransform(cmsHPROFILE input, cmsUInt32Number inputFormat, cmsUInt32Number flags) {
    SharedTransform transform;
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (input && srgb) {
        cmsHTRANSFORM handle = cmsCreateTransform(input, inputFormat, srgb, TYPE_RGB_8,
                                                  INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE | flags);
        if (handle) {
            transform = std::make_shared<Transform>();
            transform->Handle = handle;
        }
    }
    if (srgb)
        cmsCloseProfile(srgb);
    return transform;
}

// CMYK transform for a profile file, built on first use; null when the file is no CMYK profile.
SharedTransform CmykTransformFor(ConverterState& s, const std::string& path) {
    auto it = s.CmykTransforms.find(path);
    if (it != s.CmykTransforms.end())
        return it->second;
    cmsHPROFILE profile = cmsOpenProfileFromFile(path.c_str(), "r");
    if (!profile)
        return nullptr;
    SharedTransform transform;
    if (cmsGetColorSpace(profile) == cmsSigCmykData)
        transform = MakeTransform(profile, TYPE_CMYK_8, cmsFLAGS_BLACKPOINTCOMPENSATION);
    cmsCloseProfile(profile);
    if (transform)
        s.CmykTransforms[path] = transform;
    return transform;
}

// The profile in force and its transform (both empty: the formula). Caller holds the lock.
SharedTransform FindCmykTransform(ConverterState& s, std::string* path) {
    path->clear();
    if (s.FormulaOnly)
        return nullptr;
    std::vector<std::string> candidates;
    candidates.push_back(s.ProfilePath);
    if (const char* env = std::getenv("PSD_CMYK_PROFILE"))
        candidates.push_back(env);
    for (const char* system : SYSTEM_CMYK_PROFILES)
        candidates.push_back(system);
    for (const std::string& candidate : candidates) {
        if (!IsFile(candidate))
            continue;
        if (SharedTransform transform = CmykTransformFor(s, candidate)) {
            *path = candidate;
            return transform;
        }
    }
    return nullptr;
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
};

int32_t KernelInternal::CmykToRgb(const uint8_t* inks, uint8_t* rgb, uint64_t pixels) {
    SharedTransform transform;
    {
        ConverterState& s = State();
        std::lock_guard<std::mutex> guard(s.Lock);
        std::string path;
        transform = FindCmykTransform(s, &path);
    }
    if (transform)
        RunTransform(*transform, inks, 4, rgb, pixels);
    else
        CmykByFormula(inks, rgb, pixels);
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
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        if (sourceKind == CLR_KIND_LAB) {
            transform = FindLabTransform(s);
            if (!transform)
                return KERNEL_ERROR_CONVERTER;
        } else {
            std::string path;
            transform = FindCmykTransform(s, &path);
        }
    }
    void* block = Allocate(sizeof(_COLORCONVERTER), true, __LINE__);
    if (!block)
        return RESULT_NO_MEMORY;
    auto* handle = new (block) _COLORCONVERTER{sourceKind, std::move(transform)};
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
    if (converter->Transform)
        RunTransform(*converter->Transform, input, step, target, pixels);
    else
        CmykByFormula(input, target, pixels);
    return RESULT_SUCCESS;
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

void SetCmykFormulaOnly(bool formulaOnly) {
    ConverterState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.FormulaOnly = formulaOnly;
}

std::string CmykProfileInUse() {
    ConverterState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    std::string path;
    FindCmykTransform(s, &path);
    return path;
}

} // namespace KernelControl
