// Bitmap lists: each item is an owned copy.
#include "Platform/ImagingKernel/KernelControl.h"

int32_t V_CreateBitmapList(HBITMAPLIST*) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_DestroyBitmapList(HBITMAPLIST) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_InsertBitmapListItem(HBITMAPLIST, const _BITMAPHANDLE*) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_GetBitmapListCount(HBITMAPLIST, int32_t*) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
int32_t V_GetBitmapListItem(HBITMAPLIST, int32_t, _BITMAPHANDLE*, uint32_t) {
    return KERNEL_ERROR_INVALID_PARAMETER;
}
