// Base codec of the framework: an operation a codec does not override is not supported.
#include "../../API/Filters/Psd/Host/CodecFramework.h"

namespace Vexaworks {
namespace Internal {

DefaultCodec::DefaultCodec() = default;
DefaultCodec::~DefaultCodec() = default;
int32_t DefaultCodec::fltInfo(_INFODISPATCH*) {
    return RESULT_NOT_SUPPORTED;
}
int32_t DefaultCodec::fltLoad(_LOADDISPATCH*) {
    return RESULT_NOT_SUPPORTED;
}
int32_t DefaultCodec::fltSave(_SAVEDISPATCH*) {
    return RESULT_NOT_SUPPORTED;
}

} // namespace Internal
} // namespace Vexaworks
