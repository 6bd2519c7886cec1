#include "CorpusManifest.h"

#include "TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// The layers column of large documents was written when the codec refused them all; their layers load as
// those of a version 1 document with the same facts do: layers of 8 and 16-bit documents whose layer
// channels are raw or PackBits. (Composite expectations are derived from the facts by the composite suite.)
void ExpectAsVersion1(CorpusEntry* r) {
    if (r->LayerCount == 0) {
        r->Layers = "none";
        return;
    }
    bool channelsRead = true;
    std::stringstream list(r->LayerChannelCompressions);
    for (std::string c; std::getline(list, c, ',');)
        channelsRead = channelsRead && (c == "0" || c == "1");
    r->Layers = channelsRead && (r->Depth == 8 || r->Depth == 16) ? "load" : "refuse";
}

} // namespace

std::vector<CorpusEntry> ReadCorpusManifest() {
    std::vector<CorpusEntry> rows;
    std::ifstream in(CorpusDir() + "/manifest.tsv");
    std::string line;
    std::getline(in, line); // column names
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream cellStream(line);
        for (std::string cell; std::getline(cellStream, cell, '\t');)
            cells.push_back(cell);
        if (cells.size() < 14)
            continue;
        CorpusEntry r;
        r.Path = cells[0];
        r.FileBytes = std::atoll(cells[1].c_str());
        r.Version = std::atoi(cells[2].c_str());
        r.Mode = std::atoi(cells[3].c_str());
        r.Depth = std::atoi(cells[4].c_str());
        r.Channels = std::atoi(cells[5].c_str());
        r.Width = std::atoll(cells[6].c_str());
        r.Height = std::atoll(cells[7].c_str());
        r.Compression = std::atoi(cells[8].c_str());
        r.LayerCount = std::atoi(cells[9].c_str());
        r.LayerChannelCompressions = cells[10];
        r.Lr16Lr32 = cells[11];
        r.Composite = cells[12];
        r.Layers = cells[13];
        if (r.Version == 2)
            ExpectAsVersion1(&r);
        rows.push_back(r);
    }
    return rows;
}

void PrintTo(const CorpusEntry& entry, std::ostream* os) {
    *os << entry.Path;
}

int LayerRecordCount(const CorpusEntry& entry) {
    // "Lr16:3": the key and the block's record count.
    const size_t colon = entry.Lr16Lr32.find(':');
    if (colon != std::string::npos)
        return std::abs(std::atoi(entry.Lr16Lr32.c_str() + colon + 1));
    return std::abs(entry.LayerCount);
}
