// Row colour converter: CMYK and Lab to RGB through LittleCMS.
#include "Platform/ImagingKernel/KernelControl.h"

int32_t V_ClrInit(HCOLORCONVERTER*, int32_t, int32_t, const _CONVERSION_PARAMS*) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_ClrConvert(HCOLORCONVERTER, const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_ClrFree(HCOLORCONVERTER) {
    return RESULT_SUCCESS;
}

namespace KernelControl {
void SetCmykProfilePath(const std::string&) {}
std::string CmykProfileInUse() {
    return {};
}
} // namespace KernelControl
