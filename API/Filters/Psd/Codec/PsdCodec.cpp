/*
 * Forwards each codec request to the Psd free function of the same name and returns its result
 * unchanged. Loading, saving and both profile calls run between Startup and Shutdown of the colour
 * engine; the info and layer tree queries run without it.
 */
#include "PsdCodec.h"

#include "../Common/PsdLoad.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

using ColorConversion::RasterColorConverterEngine;

PsdCodec::PsdCodec() : Internal::DefaultCodec() {}

int32_t PsdCodec::fltInfo(_INFODISPATCH* info) {
    // The Psd:: qualifier is needed: a bare fltInfo would find this member and call itself without
    // end.
    return Psd::fltInfo(info);
}

int32_t PsdCodec::fltLoad(_LOADDISPATCH* load) {
    RasterColorConverterEngine::Startup();
    // The result is kept so that Shutdown also follows a load that returns an error code.
    const int32_t result = Psd::fltLoad(load);
    RasterColorConverterEngine::Shutdown();
    return result;
}

int32_t PsdCodec::fltSave(_SAVEDISPATCH* save) {
    RasterColorConverterEngine::Startup();
    const int32_t result = Psd::fltSave(save);
    RasterColorConverterEngine::Shutdown();
    return result;
}

int32_t PsdCodec::fltLayerTree(_LAYERTREEDISPATCH* request) {
    return Psd::fltLayerTree(request);
}

// The profile query asks the colour engine whether it opens the profile.
int32_t PsdCodec::fltProfile(_PROFILEDISPATCH* request) {
    RasterColorConverterEngine::Startup();
    const int32_t result = Psd::fltProfile(request);
    RasterColorConverterEngine::Shutdown();
    return result;
}

int32_t PsdCodec::fltSaveProfile(_SAVEDISPATCH* save, const uint8_t* profile, uint32_t profileSize) {
    RasterColorConverterEngine::Startup();
    const int32_t result = Psd::fltSaveProfile(save, profile, profileSize);
    RasterColorConverterEngine::Shutdown();
    return result;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
