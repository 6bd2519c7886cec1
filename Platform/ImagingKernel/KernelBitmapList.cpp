// Bitmap lists: each item is a copy owned by the list, and each fetch hands out another copy that
// belongs to the caller (released with V_FreeBitmap).
#include "Platform/ImagingKernel/KernelInternal.h"

#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

using namespace KernelInternal;

// Keeps lists of bitmaps behind handles. Creating a list enters its handle in a global set of live
// lists, and the other calls look the handle up there before touching the list, so a destroyed
// handle gets an error. The set has its own lock, and each list has another that guards its items.
// Bitmaps are deep-copied on the way in and again on the way out, so neither side shares pixels
// with the list.
struct _BITMAPLIST {
    std::mutex Lock;
    std::vector<_BITMAPHANDLE*> Items;
};

namespace {

// An item is two layers: the blocks its record points to, then the record's own block. The record
// must go last because ReleaseAll reads the pointers from it.
void ReleaseItem(_BITMAPHANDLE* item) {
    ReleaseAll(item);
    Release(item, __LINE__);
}

// Live lists, so that a stale or foreign handle is refused instead of followed.
std::mutex listsLock;
std::unordered_set<HBITMAPLIST>& Lists() {
    // The set is never destroyed, so a list call made late in program exit still finds it.
    static auto* lists = new std::unordered_set<HBITMAPLIST>;
    return *lists;
}

bool IsList(HBITMAPLIST list) {
    std::lock_guard<std::mutex> guard(listsLock);
    return list && Lists().count(list) != 0;
}

} // namespace

int32_t V_CreateBitmapList(HBITMAPLIST* list) {
    if (!list)
        return KERNEL_ERROR_INVALID_PARAMETER;
    *list = nullptr;
    // The list lives in a kernel block and is built with placement new, so it is taken down by an
    // explicit destructor call followed by Release, never by delete.
    void* block = Allocate(sizeof(_BITMAPLIST), true, __LINE__);
    if (!block)
        return RESULT_NO_MEMORY;
    *list = new (block) _BITMAPLIST;
    std::lock_guard<std::mutex> guard(listsLock);
    try {
        Lists().insert(*list);
    } catch (const std::bad_alloc&) {
        (*list)->~_BITMAPLIST();
        Release(block, __LINE__);
        *list = nullptr;
        return RESULT_NO_MEMORY;
    }
    return RESULT_SUCCESS;
}

int32_t V_DestroyBitmapList(HBITMAPLIST list) {
    {
        std::lock_guard<std::mutex> guard(listsLock);
        // Erasing the handle before anything is freed makes a second destroy of the same handle
        // fail here instead of freeing twice.
        if (!list || Lists().erase(list) == 0)
            return KERNEL_ERROR_INVALID_PARAMETER;
    }
    for (_BITMAPHANDLE* item : list->Items)
        ReleaseItem(item);
    list->~_BITMAPLIST();
    Release(list, __LINE__);
    return RESULT_SUCCESS;
}

int32_t V_InsertBitmapListItem(HBITMAPLIST list, const _BITMAPHANDLE* bitmap) {
    if (!IsList(list) || !bitmap)
        return KERNEL_ERROR_INVALID_PARAMETER;
    if (!IsUsable(bitmap))
        return KERNEL_ERROR_NO_BITMAP;
    auto* item = static_cast<_BITMAPHANDLE*>(Allocate(sizeof(_BITMAPHANDLE), true, __LINE__));
    if (!item)
        return RESULT_NO_MEMORY;
    int32_t result = CloneInto(item, bitmap);
    if (result != RESULT_SUCCESS) {
        Release(item, __LINE__);
        return result;
    }
    std::lock_guard<std::mutex> guard(list->Lock);
    try {
        list->Items.push_back(item);
    } catch (const std::bad_alloc&) {
        // The list did not take the item, so the copy still belongs to this call.
        ReleaseItem(item);
        return RESULT_NO_MEMORY;
    }
    return RESULT_SUCCESS;
}

int32_t V_GetBitmapListCount(HBITMAPLIST list, int32_t* count) {
    if (!IsList(list) || !count)
        return KERNEL_ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(list->Lock);
    *count = int32_t(list->Items.size());
    return RESULT_SUCCESS;
}

int32_t V_GetBitmapListItem(HBITMAPLIST list, int32_t index, _BITMAPHANDLE* bitmap, uint32_t structSize) {
    if (!IsList(list) || !bitmap || structSize < sizeof(_BITMAPHANDLE))
        return KERNEL_ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(list->Lock);
    if (index < 0 || size_t(index) >= list->Items.size())
        return KERNEL_ERROR_INDEX_OUT_OF_RANGE;
    // Cloning into a local leaves the caller's record as it was when the copy fails.
    _BITMAPHANDLE copy;
    int32_t result = CloneInto(&copy, list->Items[size_t(index)]);
    if (result != RESULT_SUCCESS)
        return result;
    // A record reused for the next item gives back the previous copy's pixels.
    if (bitmap->Flags & BITMAP_ALLOCATED)
        ReleaseAll(bitmap);
    *bitmap = copy;
    bitmap->StructSize = structSize;
    return RESULT_SUCCESS;
}
