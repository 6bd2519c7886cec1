// Colour-conversion engine start-up counting. Startup and Shutdown may nest and may run on several
// threads at once; an unmatched Shutdown never drives the count below zero.
#include "../../API/Filters/Psd/Host/CodecFramework.h"

#include <atomic>

namespace Vexaworks {
namespace ColorConversion {

namespace {
std::atomic<int32_t> startCount{0};
}

void RasterColorConverterEngine::Startup() {
    startCount.fetch_add(1);
}

void RasterColorConverterEngine::Shutdown() {
    int32_t current = startCount.load();
    while (current > 0 && !startCount.compare_exchange_weak(current, current - 1)) {
    }
}

int32_t RasterColorConverterEngine::StartCount() {
    return startCount.load();
}

} // namespace ColorConversion
} // namespace Vexaworks
