// Source staging: open the file to load, copying it to a temporary file first when it lives on
// removable media.
#include "PsdLoad.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t OpenLoadSource(PSDLoadState* state) {
    return RESULT_OPEN_FAILED;
}
int32_t GetDriveMediaType(const char16_t* path) {
    return DRIVE_QUERY_FAILED;
}
bool IsUncPath(const char16_t* path) {
    return false;
}
int32_t CopyFileToTemp(char16_t* path, REDIRECTED_HANDLE* file, bool* created) {
    if (created)
        *created = false;
    return 0;
}
void CloseLoadSource(PSDLoadState* state) {}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
