// The PSD codec class: a thin layer over the three free functions of the codec.
#pragma once

#include "../Host/CodecFramework.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

class PsdCodec : public Internal::DefaultCodec {
  public:
    PsdCodec();
    int32_t fltInfo(_INFODISPATCH* info) override;
    int32_t fltLoad(_LOADDISPATCH* load) override;
    int32_t fltSave(_SAVEDISPATCH* save) override;
    // Kind and enclosing group of every layer record; see _LAYERTREEDISPATCH.
    int32_t fltLayerTree(_LAYERTREEDISPATCH* request);
    // Embedded colour profiles: describe a document's (and copy its bytes), save with one.
    int32_t fltProfile(_PROFILEDISPATCH* request);
    int32_t fltSaveProfile(_SAVEDISPATCH* save, const uint8_t* profile, uint32_t profileSize);
};

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
