// The layer tree: record kinds from the section divider blocks, enclosing groups, the rules for damaged
// nesting, hostile blocks, and groups written by the save and read back.
#include "SaveKit.h"

#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "API/Filters/Psd/Common/Layer.h"
#include "API/Filters/Psd/Common/PsdLoad.h"
#include "tests/support/MemoryHandle.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace savekit;

namespace {

// The same constants serve as the divider type written into a block and as the Kind expected back,
// which is why L can also be passed to DividerBlock.
constexpr uint32_t L = LAYER_KIND_LAYER, OPEN = LAYER_KIND_OPEN_GROUP, CLOSED = LAYER_KIND_CLOSED_GROUP,
                   END = LAYER_KIND_GROUP_END;
constexpr int32_t TOP = LAYER_PARENT_NONE;

// A length of 0 means the true one: 4 for the type alone, 12 when a signature and blend key
// follow. Any other value is written as it is while the body stays the same, which is how the
// tests build blocks with a false length.
Bytes DividerBlock(const char* key, uint32_t type, const char* blend = nullptr, uint32_t length = 0) {
    Bytes block;
    AppendText(block, "8BIM");
    AppendText(block, key);
    AppendBE32(block, length != 0 ? length : (blend ? 12 : 4));
    AppendBE32(block, type);
    if (blend) {
        AppendText(block, "8BIM");
        AppendText(block, blend);
    }
    return block;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One record of a hand-built stack: its name, and the divider blocks it carries.
struct Record {
    std::string Name;
    Bytes Blocks;
    // The record's own key, separate from the one a divider block may carry. For a group the
    // divider's key takes precedence.
    std::string BlendKey = "norm";
    // These are the flags as stored in the file, where 0x02 marks a hidden layer. The tree's
    // answer uses the same bit the other way round, set for visible.
    uint8_t Flags = 0;
};

Record Plain(const std::string& name) {
    return {name, {}};
}
// The record's own blend key stays "norm", so a "pass" in the answer can only have come from the
// divider.
Record Group(const std::string& name, uint32_t type = OPEN, const char* blend = "pass") {
    return {name, DividerBlock("lsct", type, blend)};
}
// Carries no blend key in its divider, so the block takes the short form of 4 bytes.
Record End() {
    return {"</Layer group>", DividerBlock("lsct", END)};
}

// Builds a 4 x 4 file with three planes of 16 bytes. Records go in bottom first, so a group's
// closing record comes before its members and the group itself after them. The layers have
// channels without pixel data, as the tree depends only on the records.
Bytes Document(const std::vector<Record>& records) {
    PsdBuilder b;
    b.Rows = b.Columns = 4;
    for (const Record& r : records) {
        BuiltLayer layer;
        layer.Name = r.Name;
        layer.BlendKey = r.BlendKey;
        layer.Flags = r.Flags;
        layer.ExtraBlocks = r.Blocks;
        layer.Channels = {{-1, {}, 0}, {0, {}, 0}, {1, {}, 0}, {2, {}, 0}};
        b.Layers.push_back(layer);
    }
    b.Planes.assign(3, Bytes(16, 0x80));
    return b.Build();
}

struct Tree {
    int32_t Result = 0;
    _LAYERTREEDISPATCH Answer{};
    std::vector<_LAYERTREEINFO> Records;
};

// Asks twice on the same handle: first with no array and a capacity of 0, which yields just the
// count, then with an array of that size. If the first call fails, its result is returned and
// Records stays empty. The handle object ends with this function, so use the returned tree for
// reading, not for a further query.
Tree AskTree(const Bytes& file) {
    MemoryHandle handle(file);
    Tree tree;
    tree.Answer.FileHandle = handle.Handle;
    Vexaworks::Codecs::Psd::PsdCodec codec;
    tree.Result = codec.fltLayerTree(&tree.Answer);
    if (tree.Result != RESULT_SUCCESS)
        return tree;
    tree.Records.resize(size_t(tree.Answer.RecordCount));
    tree.Answer.Records = tree.Records.data();
    tree.Answer.RecordCapacity = tree.Answer.RecordCount;
    tree.Result = codec.fltLayerTree(&tree.Answer);
    return tree;
}

std::string Key(const _LAYERTREEINFO& r) {
    // Takes exactly four characters, so the key needs no terminator.
    return std::string(r.BlendKey, 4);
}

std::u16string Name(const _LAYERTREEINFO& r) {
    return std::u16string(r.Name);
}

class LayerTreeTest : public TrackedTest {};

TEST_F(LayerTreeTest, KindsAndEnclosingGroupsFollowTheNesting) {
    struct Case {
        const char* What;
        std::vector<Record> Records; // bottom first
        std::vector<uint32_t> Kinds;
        std::vector<int32_t> Parents;
        int32_t Unclosed, Stray;
    };
    // Parents are easiest to check from the top down. In the first case outer (6) opens, c belongs
    // to 6, inner (4) opens within 6, b belongs to 4, the closing record 2 ends inner and has 4 as
    // its parent, a is back in 6, and record 0 ends outer. A closing record thus counts as inside
    // the group it closes. When one is missing, the innermost open group takes the next one found,
    // and the outer group is the one reported as unclosed.
    const std::vector<Case> cases = {
        {"nested groups",
         {End(), Plain("a"), End(), Plain("b"), Group("inner", CLOSED), Plain("c"), Group("outer"),
          Plain("d")},
         {END, L, END, L, CLOSED, L, OPEN, L},
         {6, 6, 4, 4, 6, 6, TOP, TOP},
         0,
         0},
        {"an empty group", {Plain("a"), End(), Group("empty")}, {L, END, OPEN}, {TOP, 2, TOP}, 0, 0},
        {"a group at the top of the stack",
         {Plain("a"), End(), Plain("b"), Group("top")},
         {L, END, L, OPEN},
         {TOP, 3, 3, TOP},
         0,
         0},
        {"only groups, the bottom record a closing one",
         {End(), End(), Group("inner"), Group("outer")},
         {END, END, OPEN, OPEN},
         {3, 2, 3, TOP},
         0,
         0},
        // Damage: a closing record without a group closes nothing and stays where it is.
        {"a closing record without its group",
         {Plain("a"), End(), Plain("b")},
         {L, END, L},
         {TOP, TOP, TOP},
         0,
         1},
        // Damage: a group without a closing record reaches down to the bottom of the stack.
        {"a group without its closing record",
         {Plain("a"), Group("open"), Plain("b")},
         {L, OPEN, L},
         {1, TOP, TOP},
         1,
         0},
        {"an inner group without its closing record takes the outer one's",
         {Plain("a"), End(), Plain("b"), Group("inner"), Plain("c"), Group("outer")},
         {L, END, L, OPEN, L, OPEN},
         {5, 3, 3, 5, 5, TOP},
         1,
         0},
        {"divider settings only in lsdk",
         {{"</Layer group>", DividerBlock("lsdk", END)},
          Plain("a"),
          {"g", DividerBlock("lsdk", CLOSED, "pass")}},
         {END, L, CLOSED},
         {2, 2, TOP},
         0,
         0},
        {"lsct wins over a disagreeing lsdk",
         {{"x", DividerBlock("lsdk", END)},
          {"g", Concat(DividerBlock("lsdk", END), DividerBlock("lsct", L))}},
         {END, L},
         {TOP, TOP},
         0,
         1},
        {"an unknown divider type is an ordinary layer", {{"x", DividerBlock("lsct", 7)}}, {L}, {TOP}, 0, 0},
        {"no layers", {}, {}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const Tree tree = AskTree(Document(c.Records));
        ASSERT_EQ(tree.Result, RESULT_SUCCESS);
        // Stops the case on a wrong count, because the loop indexes the answer by the expected
        // size.
        ASSERT_EQ(tree.Answer.RecordCount, int32_t(c.Kinds.size()));
        for (size_t i = 0; i < c.Kinds.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i));
            EXPECT_EQ(tree.Records[i].Kind, c.Kinds[i]);
            EXPECT_EQ(tree.Records[i].Parent, c.Parents[i]);
        }
        EXPECT_EQ(tree.Answer.UnclosedGroups, c.Unclosed);
        EXPECT_EQ(tree.Answer.StrayGroupEnds, c.Stray);
    }
}

TEST_F(LayerTreeTest, GroupsCarryTheDividersBlendKeyNameOpacityAndVisibility) {
    Record hidden = Group("Hidden folder", CLOSED, "mul ");
    // Hidden in the file, so the visible bit must be clear in the answer; the other two groups
    // keep 0 and come back with it set.
    hidden.Flags = 0x02;
    Record keyless{"keyless", DividerBlock("lsct", OPEN), "scrn"};
    Record unicode = Group("pascal");
    // A luni block of 8 bytes: a count of 2, then the units 0x00C4 and 0x20AC. It is put before
    // the divider, so the walk has to go past it to find the group, and its name must win over
    // "pascal".
    unicode.Blocks.insert(unicode.Blocks.begin(), {'8', 'B', 'I', 'M', 'l', 'u', 'n',  'i',  0,    0,
                                                   0,   8,   0,   0,   0,   2,   0x00, 0xC4, 0x20, 0xAC});
    // Three closing records at the bottom match the three groups above, which makes the groups
    // nest in one another and puts them at indexes 3, 4 and 5.
    const Tree tree = AskTree(Document({End(), End(), End(), hidden, keyless, unicode}));
    ASSERT_EQ(tree.Result, RESULT_SUCCESS);
    ASSERT_EQ(tree.Records.size(), 6u);
    EXPECT_EQ(Key(tree.Records[3]), "mul ");
    EXPECT_EQ(tree.Records[3].Flags & 0x2, 0u);
    EXPECT_EQ(Name(tree.Records[3]), u"Hidden folder");
    EXPECT_EQ(Key(tree.Records[4]), "scrn"); // no key in the divider: the record's
    EXPECT_EQ(tree.Records[4].Flags & 0x2, 0x2u);
    EXPECT_EQ(Key(tree.Records[5]), "pass");
    EXPECT_EQ(Name(tree.Records[5]), u"\u00C4\u20AC");
    EXPECT_EQ(tree.Records[5].Opacity, 255);
    EXPECT_EQ(Key(tree.Records[0]), "norm"); // the closing record keeps its own
}

TEST_F(LayerTreeTest, HostileBlocksEndTheWalkAndTruncationIsAReadFailure) {
    // A divider whose length runs past the extra data, and one behind a block without the signature.
    Record lying{"lying", DividerBlock("lsct", OPEN, "pass", 0x7FFFFFF0)};
    // The 12 leading bytes look like a block header with a length of 0. A walk that did not check
    // the signature would step straight onto the divider and report a group.
    Record hidden{"hidden",
                  Concat({'x', 'x', 'x', 'x', 'y', 'y', 'y', 'y', 0, 0, 0, 0}, DividerBlock("lsct", OPEN))};
    // The four type bytes are present, but the block claims only 2, too few to hold a type, so the
    // divider must be ignored.
    Record shortDivider{"short", DividerBlock("lsct", OPEN, nullptr, 2)};
    // Bad blocks cost a record its group status and nothing more: the file still reads, and all
    // three come back as ordinary layers.
    Tree tree = AskTree(Document({lying, hidden, shortDivider}));
    ASSERT_EQ(tree.Result, RESULT_SUCCESS);
    for (const auto& r : tree.Records)
        EXPECT_EQ(r.Kind, L);

    Bytes file = Document({End(), Plain("a"), Group("g")});
    // The uncut file has to succeed first, so that the failures below can be put down to the cut
    // alone.
    const Tree whole = AskTree(file);
    ASSERT_EQ(whole.Result, RESULT_SUCCESS);
    // Cut inside the last divider, inside the records, inside the header: a short read, never past the end.
    const Bytes tag = {'l', 's', 'c', 't'};
    // Records are stored bottom first, so the last "lsct" belongs to the group "g". Counted from
    // the key, 10 bytes cover the key (4), the length (4) and half of the type, which places the
    // cut in the middle of the type.
    const size_t lastDivider =
        size_t(std::find_end(file.begin(), file.end(), tag.begin(), tag.end()) - file.begin());
    for (size_t cut : {lastDivider + 10, file.size() / 2, size_t(20)}) {
        SCOPED_TRACE(cut);
        const Tree cutTree = AskTree(Bytes(file.begin(), file.begin() + long(cut)));
        EXPECT_LT(cutTree.Result, 0);
    }
    // A capacity below the count answers the count only.
    MemoryHandle handle(file);
    // Zeroed so that any write by the call shows. Had the call filled in as many records as fit,
    // this would hold the closing record with its non-empty name.
    _LAYERTREEINFO one{};
    _LAYERTREEDISPATCH small{};
    small.FileHandle = handle.Handle;
    small.Records = &one;
    small.RecordCapacity = 1;
    // Too small an array is not an error: the caller gets success and the count of 3, and can come
    // back with enough room.
    EXPECT_EQ(Vexaworks::Codecs::Psd::fltLayerTree(&small), RESULT_SUCCESS);
    EXPECT_EQ(small.RecordCount, 3);
    EXPECT_EQ(one.Kind, 0u);
    EXPECT_EQ(one.Name[0], 0);
}

TEST_F(LayerTreeTest, SavedGroupsComeBackWithTheirKindsKeysAndVisibility) {
    TestBitmap pixels(2, 2, 32);
    // Group and closing records have no pixels, but each still needs an entry in the layer list,
    // so they share this 0 x 0 bitmap.
    TestBitmap none(0, 0, 32);
    ASSERT_EQ(none.Created, RESULT_SUCCESS);
    // Bottom first, in step with kinds below: 0 closes Folder, 2 closes Empty, and Empty lies
    // inside Folder.
    std::vector<_LAYERINFO> infos = {Info(u"</Layer group>"),    Info(u"inside", 1, 1),
                                     Info(u"</Layer group>"),    Info(u"Empty"),
                                     Info(u"Folder", 0, 0, 128), Info(u"above")};
    std::memcpy(infos[4].BlendKey, "pass", 4);
    // On this side bit 0x2 means visible, the reverse of the flag stored in the file, so 0 hides
    // Folder and 0x2 on the next line keeps Empty visible.
    infos[4].Flags = 0; // hidden
    infos[3].Flags = 0x2;
    const std::vector<uint32_t> kinds = {END, L, END, CLOSED, OPEN, L};
    LayerList list;
    // One entry per record, in the order of kinds, because the list, the infos and the kinds are
    // matched by index.
    for (uint32_t kind : kinds)
        list.Add(kind == L ? pixels.B : none.B);
    SaveSetup setup;
    TestBitmap source(4, 4, 32);
    setup.Source = &source.B;
    setup.Bits = 32;
    setup.List = list.H;
    // The setup holds bare pointers into infos and kinds, so both vectors must stay alive and
    // unchanged in size until Save returns.
    setup.Infos = infos.data();
    setup.LayerCount = int32_t(kinds.size());
    setup.Kinds = kinds.data();
    const SaveRun run = Save(setup);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);

    const Tree tree = AskTree(run.File);
    ASSERT_EQ(tree.Result, RESULT_SUCCESS);
    ASSERT_EQ(tree.Records.size(), kinds.size());
    // From the top down: "above" and Folder (4) are outside any group, Empty (3) is in 4, record 2
    // closes 3, and "inside" and the closing record 0 both belong to 4.
    const std::vector<int32_t> parents = {4, 4, 3, 4, TOP, TOP};
    for (size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tree.Records[i].Kind, kinds[i]);
        EXPECT_EQ(tree.Records[i].Parent, parents[i]);
    }
    EXPECT_EQ(Key(tree.Records[4]), "pass");
    EXPECT_EQ(tree.Records[4].Opacity, 128);
    EXPECT_EQ(tree.Records[4].Flags & 0x2, 0u);
    EXPECT_EQ(tree.Records[3].Flags & 0x2, 0x2u);
    EXPECT_EQ(Name(tree.Records[3]), u"Empty");
    // Ordinary layers are written as before: visible, their own key.
    EXPECT_EQ(tree.Records[5].Flags & 0x2, 0x2u);
    EXPECT_EQ(Key(tree.Records[1]), "norm");

    // The group's records hold no pixels and are not counted as layers.
    MemoryHandle handle(run.File);
    _FILEINFO info{};
    info.StructSize = sizeof info;
    _INFODISPATCH query{handle.Handle, &info, nullptr};
    ASSERT_EQ(Vexaworks::Codecs::Psd::fltInfo(&query), RESULT_SUCCESS);
    // Six records were written, but only "inside" and "above" count.
    EXPECT_EQ(info.LayerCount, 2);
}

TEST_F(LayerTreeTest, SavesWithGroupsThatDoNotNestAreRefused) {
    TestBitmap pixels(2, 2, 24);
    // The save is stricter than the reader, which accepts a missing or stray closing record and
    // merely counts it. {L, OPEN, END} has one of each but in the wrong order: bottom first, END
    // must come before its group. The next two have a group too many and a closing record too
    // many. The last nests correctly and is refused for the kind 4 alone.
    const std::vector<std::vector<uint32_t>> refused = {
        {OPEN}, {END}, {L, OPEN, END}, {END, OPEN, OPEN}, {END, END, OPEN}, {L, 4}};
    for (const auto& kinds : refused) {
        SCOPED_TRACE(::testing::PrintToString(kinds));
        // The infos and bitmaps are the same plain ones for every record, so the cases differ only
        // in their kinds and number of records.
        std::vector<_LAYERINFO> infos(kinds.size(), Info(u"x"));
        LayerList list;
        for (size_t i = 0; i < kinds.size(); ++i)
            list.Add(pixels.B);
        TestBitmap source(4, 4, 24);
        SaveSetup setup;
        setup.Source = &source.B;
        setup.List = list.H;
        setup.Infos = infos.data();
        setup.LayerCount = int32_t(kinds.size());
        setup.Kinds = kinds.data();
        EXPECT_EQ(Save(setup).Result, RESULT_BAD_LAYER_SETUP);
    }
}

} // namespace
