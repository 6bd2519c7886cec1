#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t WalkPsdSections(REDIRECTED_HANDLE, const PSDHeaderStruct&, PsdSectionMap*) {
    return RESULT_READ_FAILED;
}
int32_t LocateLayerSection(REDIRECTED_HANDLE, uint32_t*) {
    return RESULT_READ_FAILED;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
