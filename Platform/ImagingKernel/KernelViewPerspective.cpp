// Re-laying bitmaps between view perspectives.
#include "Platform/ImagingKernel/KernelControl.h"

int32_t V_ChangeBitmapViewPerspective(_BITMAPHANDLE*, const _BITMAPHANDLE*, uint32_t, int32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
