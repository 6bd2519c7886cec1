// Helpers of the layer suites: a plain canvas to put layers on, the host rows a layer's channels make,
// the kernel's CMYK merge as the reference for CMYK layers, and layer records read back through the
// directory.
#pragma once

#include "TestSupport.h"

#include "API/Filters/Psd/Common/Layer.h"

#include <vector>

// A document of rows x columns whose every channel is 0x80 throughout.
PsdBuilder FlatDocument(uint16_t mode, int16_t channels, uint32_t rows, uint32_t columns, int16_t depth = 8);

// The samples of the layer's first channel with this id (none when it has no such channel).
const Bytes& Samples(const BuiltLayer& layer, int16_t id);
// Interleaves the channels with the given ids, pixel by pixel, row by row.
std::vector<Bytes> Interleave(const BuiltLayer& layer, const std::vector<int16_t>& ids);

// The kernel's CMYK merge of w x h stored planes of channels 0 to 3 (cyan, magenta, yellow, black), turned
// into inks first as the codec must: RGB rows of 3 x w bytes. With a profile (not empty), through a
// converter given that profile as the document's own.
std::vector<Bytes> KernelCmykMerge(const Bytes& cyan, const Bytes& magenta, const Bytes& yellow,
                                   const Bytes& black, int32_t w, int32_t h, const Bytes& profile = Bytes());

// The layer directory of an open file as the codec reads it: the count first, then that many records.
int32_t ReadLayerRecords(REDIRECTED_HANDLE file, Vexaworks::Codecs::Psd::_PSDLayerInfoStruct* directory,
                         std::vector<Vexaworks::Codecs::Psd::_LayerRecordStruct>* records,
                         uint32_t* nonEmpty);
