// Depth changes between 1, 4, 8, 16, 24, 32, 48 and 64 bits per pixel.
#include "Platform/ImagingKernel/KernelControl.h"

int32_t V_ColorResBitmap(_BITMAPHANDLE*, _BITMAPHANDLE*, uint32_t, int32_t, uint32_t, const _RGBQUAD*, void*,
                         int32_t, COLORRESCALLBACK, void*) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
