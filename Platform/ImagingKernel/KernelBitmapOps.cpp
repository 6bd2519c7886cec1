// Whole-bitmap operations: fill, copy, combine, merge/separate planes, invert and alpha.
#include "Platform/ImagingKernel/KernelControl.h"

int32_t V_FillBitmap(_BITMAPHANDLE*, uint32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_CopyBitmap(_BITMAPHANDLE*, const _BITMAPHANDLE*, uint32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_CombineBitmap(_BITMAPHANDLE*, int32_t, int32_t, int32_t, int32_t, const _BITMAPHANDLE*, int32_t,
                        int32_t, int32_t, int32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_ColorMergeBitmap(_BITMAPHANDLE*, _BITMAPHANDLE**, uint32_t, int32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_ColorSeparateBitmap(const _BITMAPHANDLE*, _BITMAPHANDLE**, uint32_t, int32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_InvertBitmap(_BITMAPHANDLE*, int32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_GetBitmapAlpha(const _BITMAPHANDLE*, _BITMAPHANDLE*, uint32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_SetBitmapAlpha(_BITMAPHANDLE*, const _BITMAPHANDLE*) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
