#include "SaveHost.h"

namespace SaveHost {

void Attach(_SAVEDISPATCH* save, _BITMAPHANDLE* source) {}
Counters LastCounters() {
    return Counters{};
}

} // namespace SaveHost
