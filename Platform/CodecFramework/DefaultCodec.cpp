// Base codec of the framework: every operation is unsupported until a codec overrides it.
#include "../../API/Filters/Psd/Host/CodecFramework.h"

namespace Vexaworks {
namespace Internal {

DefaultCodec::DefaultCodec() = default;
DefaultCodec::~DefaultCodec() = default;
int32_t DefaultCodec::fltInfo(_INFODISPATCH*) {
    return -1000;
}
int32_t DefaultCodec::fltLoad(_LOADDISPATCH*) {
    return -1000;
}
int32_t DefaultCodec::fltSave(_SAVEDISPATCH*) {
    return -1000;
}

} // namespace Internal
} // namespace Vexaworks
