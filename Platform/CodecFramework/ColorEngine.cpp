// Colour-conversion engine start-up counting.
#include "../../API/Filters/Psd/Host/CodecFramework.h"

#include <atomic>

namespace Vexaworks {
namespace ColorConversion {

namespace {
std::atomic<int32_t> startCount{0};
}

void RasterColorConverterEngine::Startup() {
    ++startCount;
}
void RasterColorConverterEngine::Shutdown() {
    --startCount;
}
int32_t RasterColorConverterEngine::StartCount() {
    return startCount;
}

} // namespace ColorConversion
} // namespace Vexaworks
