// The corpus manifest (manifest.tsv beside the files): one row a file, with the facts its header and
// sections hold and what the codec is expected to do with its composite and its layers.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct CorpusEntry {
    std::string Path; // below CorpusDir()
    int64_t FileBytes = 0;
    int Version = 0, Mode = 0, Depth = 0, Channels = 0;
    int64_t Width = 0, Height = 0;
    int Compression = 0;
    int LayerCount = 0; // the signed count of the layer section
    std::string LayerChannelCompressions;
    std::string Lr16Lr32;  // the Lr16 / Lr32 block holding the layers, or "-"
    std::string Composite; // "load" or "refuse"
    std::string Layers;    // "load", "refuse" or "none"
};

// The number of layer records: those of the layer section, or of the Lr16 / Lr32 block holding them.
int LayerRecordCount(const CorpusEntry& entry);

// The rows of the manifest that have all its columns, in its order. The layers expectation of large
// documents (version 2) is derived from their fact columns.
std::vector<CorpusEntry> ReadCorpusManifest();

// Names the file in test parameters and messages.
void PrintTo(const CorpusEntry& entry, std::ostream* os);
