// The information query over every real file of the corpus, against the facts its manifest lists.
#include "API/Filters/Psd/Common/PsdLoad.h"
#include "tests/support/CorpusManifest.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>

using namespace Vexaworks::Codecs::Psd;

namespace {

// Asks the codec's query about each corpus file held in memory and compares the filled structures
// with the manifest, and the layer counts with a Python reader. Ask is the one path to fltInfo: it
// sets up the request, runs the query, closes the handle and returns an Answer. The pointers in
// Load are set while Ask fills its own local object, so read results from Info, Layer and Channel
// directly. RawCompositeLargerThanTheFile separates the files that must be refused from those
// whose description is compared.
struct Answer {
    int32_t Result;
    _FILEINFO Info;
    _LOADDISPATCH Load;
    _LAYERINFO Layer;
    _CHANNELINFO Channel;
};

// One query through a host handle; layerIndex / channelIndex below 0 ask for nothing.
Answer Ask(const Bytes& file, int32_t layerIndex, int32_t channelIndex) {
    Answer a;
    // Every structure starts at zero, so a field the query leaves alone reads as 0 and an unasked
    // layer or channel has a null pointer in Load.
    std::memset(&a.Info, 0, sizeof a.Info);
    a.Info.StructSize = FILEINFO_FULL_SIZE;
    std::memset(&a.Load, 0, sizeof a.Load);
    std::memset(&a.Layer, 0, sizeof a.Layer);
    std::memset(&a.Channel, 0, sizeof a.Channel);
    a.Layer.StructSize = LAYERINFO_SIZE;
    a.Load.FileInfo = &a.Info;
    if (layerIndex >= 0) {
        a.Load.LayerInfo = &a.Layer;
        // In and out: the host's index goes in, counting non-empty layers, and the query puts the
        // layer's record index in its place. With record 0 empty, index 0 comes back as 1.
        a.Load.LayerIndex = layerIndex;
    }
    if (channelIndex >= 0) {
        a.Load.ChannelInfo = &a.Channel;
        a.Load.ChannelIndex = channelIndex;
    }
    const REDIRECTED_HANDLE h = KernelControl::OpenMemoryFile(file.data(), file.size());
    _INFODISPATCH dispatch = {h, &a.Info, &a.Load};
    a.Result = fltInfo(&dispatch);
    // The handle closes before the Answer is returned, so a caller can expect OutstandingBytes to
    // be 0 straight after Ask.
    V_RedirectedClose(h);
    return a;
}

// A raw composite whose planes need more bytes than the whole file has cannot be described: the query refuses
// it as a short file.
bool RawCompositeLargerThanTheFile(const CorpusEntry& row) {
    // At most one plane beyond the colours is counted for CMYK, 5 in all, and at most 4 in other
    // modes. Rows round up to whole bytes, so 10 pixels of 1 bit take 2. A raw RGB image of 100 x
    // 100 at 8 bits with 3 channels needs 30000 bytes, and a file of 20000 gives true.
    const int64_t planes = row.Mode == PSD_MODE_CMYK ? std::min(row.Channels, 5) : std::min(row.Channels, 4);
    return row.Compression == 0 && row.Height * ((row.Width * row.Depth + 7) / 8) * planes > row.FileBytes;
}

class CorpusInfo : public TrackedTest {};

TEST_F(CorpusInfo, EveryFileIsDescribedOrRefusedAsItsHeaderSays) {
    PSD_REQUIRE_CORPUS();
    const std::vector<CorpusEntry> rows = ReadCorpusManifest();
    // A short or empty manifest would let the loop below pass with little or nothing checked.
    ASSERT_GT(rows.size(), 200u);
    for (const CorpusEntry& row : rows) {
        const Bytes file = ReadFileBytes(CorpusDir() + "/" + row.Path);
        ASSERT_FALSE(file.empty()) << row.Path;
        const Answer a = Ask(file, -1, -1);
        EXPECT_EQ(KernelControl::OutstandingBytes(), 0u) << row.Path;
        // Tested before the size rule: a multichannel file with an oversized raw composite must
        // still report its mode, not a failed read.
        if (row.Mode == PSD_MODE_MULTICHANNEL) {
            EXPECT_EQ(a.Result, RESULT_UNSUPPORTED_MODE) << row.Path;
            continue;
        }
        if (RawCompositeLargerThanTheFile(row)) {
            EXPECT_EQ(a.Result, RESULT_READ_FAILED) << row.Path;
            // The width is expected even though the query fails, so the header fields must be
            // filled in before the data size is judged.
            EXPECT_EQ(a.Info.Width, row.Width) << row.Path;
            continue;
        }
        ASSERT_EQ(a.Result, RESULT_SUCCESS) << row.Path;
        EXPECT_EQ(a.Info.Width, row.Width) << row.Path;
        EXPECT_EQ(a.Info.Height, row.Height) << row.Path;
        EXPECT_EQ(a.Info.ChannelCount, row.Channels) << row.Path;
        EXPECT_EQ(a.Info.Version, row.Version) << row.Path;
        // Non-empty records only.
        EXPECT_GE(a.Info.LayerCount, 0) << row.Path;
        // The upper bound counts empty records too. Five records of which two are empty give a
        // LayerCount of 3.
        EXPECT_LE(a.Info.LayerCount, LayerRecordCount(row)) << row.Path;
        if (LayerRecordCount(row) == 0) {
            EXPECT_EQ(a.Info.LayerCount, 0) << row.Path;
        }
        EXPECT_GT(a.Info.BitsPerPixel, 0) << row.Path;
    }
}

TEST_F(CorpusInfo, LayerAndChannelRequestsOnEveryReadableFile) {
    PSD_REQUIRE_CORPUS();
    for (const CorpusEntry& row : ReadCorpusManifest()) {
        // The two kinds of file refused in the test above are passed over, which is why success
        // can be asserted for the rest.
        if (row.Mode == PSD_MODE_MULTICHANNEL || RawCompositeLargerThanTheFile(row))
            continue;
        const Bytes file = ReadFileBytes(CorpusDir() + "/" + row.Path);
        const Answer plain = Ask(file, -1, -1);
        ASSERT_EQ(plain.Result, RESULT_SUCCESS) << row.Path;
        // The last channel by its stored index, and the first and last non-empty layers.
        const Answer channel = Ask(file, -1, row.Channels - 1);
        EXPECT_EQ(channel.Result, RESULT_SUCCESS) << row.Path;
        // 32-bit channels are delivered at 16 bits.
        EXPECT_EQ(channel.Info.BitsPerPixel, row.Depth == 32 ? 16 : row.Depth) << row.Path;
        EXPECT_EQ(channel.Info.Order, 2) << row.Path;
        // The type of a colour channel is its stored index plus one, so index 2 of a three-channel
        // file gives 3. With more channels the last one is no longer a colour, and its type is not
        // compared.
        if (row.Mode == PSD_MODE_RGB && row.Channels <= 3) {
            EXPECT_EQ(channel.Channel.ChannelType, uint32_t(row.Channels)) << row.Path;
        }
        EXPECT_EQ(KernelControl::OutstandingBytes(), 0u) << row.Path;
        // Without layers the last index would be -1, which Ask takes as no layer request at all.
        if (plain.Info.LayerCount == 0)
            continue;
        // With a single layer both values are 0 and the same query simply runs twice.
        for (int32_t index : {0, plain.Info.LayerCount - 1}) {
            const Answer layer = Ask(file, index, -1);
            // ZIP layer data (in the layer or before it) are refused by the query, as the load would.
            const bool zip = row.LayerChannelCompressions.find_first_of("23") != std::string::npos;
            // ZIP data may be refused but need not be: a successful answer goes on to the ordinary
            // checks below.
            if (zip && layer.Result < 0) {
                EXPECT_TRUE(layer.Result == RESULT_UNSUPPORTED_COMPRESSION ||
                            layer.Result == RESULT_BAD_FORMAT)
                    << row.Path << " layer " << index;
                continue;
            }
            EXPECT_EQ(layer.Result, RESULT_SUCCESS) << row.Path << " layer " << index;
            // Skipping empty records can only move the index up, so the record index is never
            // below the one asked for.
            EXPECT_GE(layer.Load.LayerIndex, index) << row.Path;
            EXPECT_LT(layer.Load.LayerIndex, LayerRecordCount(row)) << row.Path;
            EXPECT_GE(layer.Info.Width, 0) << row.Path << " layer " << index;
            EXPECT_GE(layer.Info.Height, 0) << row.Path << " layer " << index;
            EXPECT_EQ(KernelControl::OutstandingBytes(), 0u) << row.Path;
        }
    }
}

// Non-empty layer records (Right and Bottom both non-zero) of every file as psd-tools reads them, from the
// layer info or, when that has none, from the Lr16 / Lr32 block of a 16- or 32-bit document:
// "path count" lines; files it cannot read are left out.
const char* const ORACLE = R"(
import csv, sys, warnings
warnings.simplefilter('ignore')
from psd_tools.constants import Tag
from psd_tools.psd import PSD
base = sys.argv[1] + '/'
for r in csv.DictReader(open(base + 'manifest.tsv'), delimiter='\t'):
    if r['mode'] == '7':
        continue
    try:
        with open(base + r['path'], 'rb') as f:
            psd = PSD.read(f)
        info = psd.layer_and_mask_information.layer_info
        blocks = psd.layer_and_mask_information.tagged_blocks
        key = {16: Tag.LAYER_16, 32: Tag.LAYER_32}.get(psd.header.depth)
        if (info is None or not info.layer_records) and blocks is not None and key is not None and key in blocks:
            info = blocks.get_data(key)
        records = info.layer_records if info is not None and info.layer_records is not None else []
        print(r['path'], sum(1 for x in records if x.right != 0 and x.bottom != 0))
    except Exception:
        pass
)";

// Gives the count for each path the script prints. The map stays empty when the pipe cannot be
// opened or the script prints nothing, as when its import of psd_tools fails.
std::map<std::string, int> OracleLayerCounts() {
    std::map<std::string, int> counts;
    const std::string script = WriteTempFile("oracle.py", Bytes(ORACLE, ORACLE + std::strlen(ORACLE)));
    const std::string command = "/usr/bin/python3 '" + script + "' '" + CorpusDir() + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return counts;
    char path[1024];
    int count = 0;
    // The width 1023 leaves room for the closing zero in path. Reading ends at the end of the
    // output or at the first entry that is not a word and a number.
    while (std::fscanf(pipe, "%1023s %d", path, &count) == 2)
        counts[path] = count;
    pclose(pipe);
    return counts;
}

TEST_F(CorpusInfo, LayerCountMatchesAnIndependentReader) {
    PSD_REQUIRE_CORPUS();
    const std::map<std::string, int> oracle = OracleLayerCounts();
    if (oracle.empty())
        GTEST_SKIP() << "python3-psd-tools is not installed";
    size_t compared = 0;
    for (const CorpusEntry& row : ReadCorpusManifest()) {
        const auto found = oracle.find(row.Path);
        // Multichannel files need no test of their own here, because the script prints no line for
        // mode 7 and they are not found in the map.
        if (found == oracle.end() || RawCompositeLargerThanTheFile(row))
            continue;
        const Answer a = Ask(ReadFileBytes(CorpusDir() + "/" + row.Path), -1, -1);
        ASSERT_EQ(a.Result, RESULT_SUCCESS) << row.Path;
        EXPECT_EQ(a.Info.LayerCount, found->second) << row.Path;
        ++compared;
    }
    // Keeps the test from passing when the script answered for only a few files.
    EXPECT_GT(compared, 200u);
}

} // namespace
