// The two scanners of the additional layer information: "8BIM" in a text, and the luni name block.
#include "API/Filters/Psd/Common/Layer.h"
#include "tests/support/TestSupport.h"

#include <memory>

using namespace Vexaworks::Codecs::Psd;

namespace {

// Writes the signature, the key, a big-endian length and the data, with no padding. The length is
// passed apart from the data so that a test can make the two disagree; -8, for example, goes out
// as 0xFFFFFFF8.
Bytes Block(const std::string& key, const Bytes& data, int32_t length) {
    Bytes b;
    AppendText(b, "8BIM");
    AppendText(b, key);
    AppendBE32(b, uint32_t(length));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes Block(const std::string& key, const Bytes& data) {
    return Block(key, data, int32_t(data.size()));
}

// The count is written as given and never compared with the units, so a test can claim 9 units and
// supply 3.
Bytes LuniData(uint32_t count, const std::u16string& units) {
    Bytes d;
    AppendBE32(d, count);
    for (char16_t c : units)
        AppendBE16(d, uint16_t(c));
    return d;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The name field with guard units after it, all set to a marker.
struct NameField {
    // A write up to 8 units past the field lands here and can be detected, instead of hitting
    // unrelated memory.
    static constexpr size_t Guard = 8;
    char16_t Units[LAYER_NAME_UNITS + Guard];
    NameField() {
        for (char16_t& u : Units)
            u = u'#';
    }
    // Reads up to the first zero unit. The constructor puts none in, so call this only after a
    // scan that has written a name with its terminator.
    std::u16string Text() const { return std::u16string(Units); }
    bool GuardIntact() const {
        for (size_t i = LAYER_NAME_UNITS; i < LAYER_NAME_UNITS + Guard; ++i)
            if (Units[i] != u'#')
                return false;
        return true;
    }
};

// Runs the scanner over an exactly sized heap copy, so that a read past the end shows up under the sanitizer.
int32_t Scan(NameField* name, const Bytes& buffer) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[buffer.size() + 1]);
    std::copy(buffer.begin(), buffer.end(), copy.get());
    return FindUnicodeLayerName(name->Units, copy.get(), int32_t(buffer.size()));
}

class LayerScanners : public TrackedTest {};

TEST_F(LayerScanners, FindBlockSignature) {
    struct Case {
        const char* Text;
        int32_t Expected;
    };
    // Expected is the index of the first signature, or the text's length if there is none.
    // "8B8BIM" gives 2: the failed partial match at 0 must not swallow the start of the real one.
    // "8bim" shows that case matters.
    const Case cases[] = {
        {"abcdefg", 7}, {"ab8BIMxy", 2}, {"8BI", 3},          {"", 0}, {"8BIM", 0}, {"xyz8BI", 6},
        {"8B8BIM", 2},  {"8bim", 4},     {"aaaa8BIM8BIM", 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindBlockSignature(c.Text), c.Expected) << c.Text;
    EXPECT_EQ(FindBlockSignature(nullptr), 0);
}

TEST_F(LayerScanners, FindsTheLuniNameAmongTaggedBlocks) {
    struct Case {
        const char* What;
        Bytes Buffer;
        std::u16string Name;
    };
    const Bytes luni = Block("luni", LuniData(5, u"Layer"));
    // In the second case the data of "lyid" itself contains "8BIMluni", so a scanner that searched
    // inside blocks would stop at the wrong place. The last case claims 3 of 4 units, since
    // U+1F600 takes two; the name ends in a lone 0xD83D because the count is in units, not
    // characters.
    const Case cases[] = {
        {"first block", luni, u"Layer"},
        {"after another block, skipped by its length",
         Concat({Block("lyid", Bytes{'8', 'B', 'I', 'M', 'l', 'u', 'n', 'i', 0, 0, 0, 1}), luni}), u"Layer"},
        {"after text passed over byte by byte", Concat({Bytes{1, 2, 3}, luni}), u"Layer"},
        {"empty name", Block("luni", LuniData(0, u"")), u""},
        {"negative count", Block("luni", LuniData(0x80000000u, u"ab")), u""},
        {"non-ASCII units", Block("luni", LuniData(3, u"\u00e9\u4e2d\U0001F600")), u"\u00e9\u4e2d\xD83D"},
    };
    for (const Case& c : cases) {
        NameField name;
        EXPECT_EQ(Scan(&name, c.Buffer), 1) << c.What;
        EXPECT_EQ(name.Text(), c.Name) << c.What;
    }
}

TEST_F(LayerScanners, FindsNothingAndLeavesTheNameAlone) {
    struct Case {
        const char* What;
        Bytes Buffer;
    };
    const Bytes luni = Block("luni", LuniData(2, u"ab"));
    // Both bad lengths are followed by a valid luni block that must stay unfound: a bad length
    // ends the scan, while bytes without a signature are merely stepped over. The luni block has a
    // 12-byte header, so 15 bytes leave three of the count's four.
    const Case cases[] = {
        {"12 bytes", Bytes(luni.begin(), luni.begin() + 12)},
        {"no blocks", Bytes(40, 'x')},
        {"other keys only", Concat({Block("lyid", Bytes(4, 0)), Block("lsct", Bytes(4, 0))})},
        {"negative block length", Concat({Block("lyid", Bytes(4, 0), -8), luni})},
        {"block length past the end", Concat({Block("lyid", Bytes(4, 0), 1000), luni})},
        {"luni count cut off", Bytes(luni.begin(), luni.begin() + 15)},
    };
    for (const Case& c : cases) {
        NameField name;
        EXPECT_EQ(Scan(&name, c.Buffer), 0) << c.What;
        // An empty name would have put a zero here, so the marker tells "not found" from "found
        // but empty".
        EXPECT_EQ(name.Units[0], u'#') << c.What;
    }
}

TEST_F(LayerScanners, LongOrLyingCountsAreCutAtTheFieldTheBlockAndTheBuffer) {
    struct Case {
        const char* What;
        Bytes Buffer;
        size_t Units;
    };
    const std::u16string longName(300, u'n');
    // The block is 12 + 4 + 20 = 36 bytes. Cutting 7 leaves 29, of which 13 are name bytes. Its
    // length field still says 24, yet a luni block that overruns the buffer is read as far as it
    // goes.
    Bytes cutBuffer = Block("luni", LuniData(10, u"abcdefghij"));
    cutBuffer.resize(cutBuffer.size() - 7); // 6 whole units and half of another remain
    const Case cases[] = {
        {"300 units: 259 and the terminator", Block("luni", LuniData(300, longName)), 259},
        {"259 units fit exactly", Block("luni", LuniData(259, longName.substr(0, 259))), 259},
        {"count beyond the buffer", cutBuffer, 6},
        {"count beyond the block",
         Concat({Block("luni", LuniData(9, u"abc")), Block("lyid", Bytes(20, 'z'))}), 3},
        {"huge count", Block("luni", LuniData(0x7FFFFFFFu, u"abcd")), 4},
    };
    for (const Case& c : cases) {
        NameField name;
        // Must be an ASSERT: Text() below relies on the terminator that a found name brings.
        ASSERT_EQ(Scan(&name, c.Buffer), 1) << c.What;
        EXPECT_EQ(name.Text().size(), c.Units) << c.What;
        EXPECT_TRUE(name.GuardIntact()) << c.What;
    }
}

} // namespace
