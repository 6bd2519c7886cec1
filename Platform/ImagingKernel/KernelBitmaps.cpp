// Bitmap records, pixel storage and row access of the stand-in imaging kernel.
#include "Platform/ImagingKernel/KernelControl.h"

int32_t V_InitBitmap(_BITMAPHANDLE*, uint32_t, int32_t, int32_t, int32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_AllocateBitmap(_BITMAPHANDLE*, int32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_CreateBitmap(_BITMAPHANDLE*, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const _RGBQUAD*,
                       int32_t, const uint8_t*, uint64_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_FreeBitmap(_BITMAPHANDLE*) {
    return RESULT_SUCCESS;
}
int32_t V_AccessBitmap(_BITMAPHANDLE*) {
    return RESULT_SUCCESS;
}
int32_t V_ReleaseBitmap(_BITMAPHANDLE*) {
    return RESULT_SUCCESS;
}
int64_t V_GetBitmapRow(_BITMAPHANDLE*, uint8_t*, int32_t, uint32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int64_t V_PutBitmapRow(_BITMAPHANDLE*, const uint8_t*, int32_t, uint32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int64_t V_GetBitmapRowCol(_BITMAPHANDLE*, uint8_t*, int32_t, int32_t, uint32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int64_t V_PutBitmapRowCol(_BITMAPHANDLE*, const uint8_t*, int32_t, int32_t, uint32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_CreateBitmapGrayPalette(_BITMAPHANDLE*) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_SetBitmapNewPalette(_BITMAPHANDLE*, const _RGBQUAD*, int32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
