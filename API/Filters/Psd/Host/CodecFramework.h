// The host codec framework: the codec base class and the colour-conversion engine. Declarations only.
#pragma once

#include "HostTypes.h"

namespace Vexaworks {
namespace Internal {

// Result of a DefaultCodec operation that the codec does not override. Chosen apart from the codec's
// result codes and the kernel's failure codes.
constexpr int32_t RESULT_NOT_SUPPORTED = -1000;

// Base class of every codec. The framework creates one codec object and calls one operation per request.
class DefaultCodec {
  public:
    DefaultCodec();
    virtual ~DefaultCodec();
    virtual int32_t fltInfo(_INFODISPATCH* info);
    virtual int32_t fltLoad(_LOADDISPATCH* load);
    virtual int32_t fltSave(_SAVEDISPATCH* save);
};

} // namespace Internal

namespace ColorConversion {

// Colour-conversion engine; Startup and Shutdown are counted and may nest or run on several threads.
class RasterColorConverterEngine {
  public:
    static void Startup();
    static void Shutdown();
    static int32_t StartCount(); // number of Startup calls not yet matched by Shutdown
};

} // namespace ColorConversion
} // namespace Vexaworks
