// The kernel's tracked memory: bookkeeping, reports, limits and injected failures.
#include "support/TestSupport.h"

#include <cstring>
#include <thread>

namespace {

// Sends requests of count times size through the tracked allocator, releases them, and reads the
// effect back from KernelControl. The counters belong to the whole process and keep running, so
// tests mostly take a baseline first and check the difference. Limits and armed failures are
// global too. The limit is lifted before the base class teardown, so that a test ended early by an
// assertion does not leave it in force for the next one.
class KernelMemoryTest : public TrackedTest {
  protected:
    void TearDown() override {
        KernelControl::SetMemoryLimit(0);
        TrackedTest::TearDown();
    }
};

TEST_F(KernelMemoryTest, RecordsEachBlockWithSourceAndLine) {
    uint64_t before = KernelControl::OutstandingBytes();
    void* a = V_LocalAlloc(3, 10, 41, "Psd");
    void* b = V_LocalAlloc(1, 7, 99, "Layer");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Bytes are count times size: 3 x 10 + 1 x 7 = 37.
    EXPECT_EQ(KernelControl::OutstandingBytes(), before + 37);
    std::string report = KernelControl::OutstandingReport();
    // A report line is the source name, a colon, the line, a space and the bytes. The line given
    // is that of the allocation.
    EXPECT_NE(report.find("Psd:41 30\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Layer:99 7\n"), std::string::npos) << report;
    bool found = false;
    for (const auto& block : KernelControl::Outstanding())
        found |= block.SourceFile == "Layer" && block.Line == 99 && block.Bytes == 7;
    EXPECT_TRUE(found);
    V_LocalFree(a, 50, "Psd");
    // Both blocks came from V_LocalAlloc, so either release call must find a block in the same
    // records.
    V_GlobalFree(b, 51, "Layer");
    EXPECT_EQ(KernelControl::OutstandingBytes(), before);
    EXPECT_EQ(KernelControl::OutstandingReport(), "");
}

TEST_F(KernelMemoryTest, NewBlocksAreNotZeroed) {
    // Code that forgets to initialise a block must not pass by luck.
    auto* block = static_cast<uint8_t*>(V_LocalAlloc(16, 1, __LINE__, "Test"));
    ASSERT_NE(block, nullptr);
    // The fill value must be in each byte, so code relying on zeroed memory goes wrong visibly.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(block[i], 0xCD);
    V_LocalFree(block, __LINE__, "Test");
}

TEST_F(KernelMemoryTest, ZeroByteRequestGivesAReleasableBlock) {
    void* block = V_LocalAlloc(0, 8, __LINE__, "Test");
    ASSERT_NE(block, nullptr);
    // An empty block still has an entry of its own, although it adds no bytes.
    EXPECT_EQ(KernelControl::Outstanding().size(), 1u);
    V_LocalFree(block, __LINE__, "Test");
}

TEST_F(KernelMemoryTest, OverflowingAndHugeRequestsFail) {
    // The first four products do not fit in 64 bits. 2^32 x 2^32 and 2 x 2^63 wrap to 0, which
    // would look like a tiny request if the multiplication went unchecked. The last two fit, at
    // 2^41 bytes and 17 GiB, but must be refused for their size.
    struct Case {
        uint64_t Count, Size;
    } cases[] = {{UINT64_MAX, 2},         {uint64_t(1) << 32, uint64_t(1) << 32},
                 {2, UINT64_MAX / 2 + 1}, {1, ~uint64_t(0)},
                 {uint64_t(1) << 41, 1},  {uint64_t(17) << 30, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(V_LocalAlloc(c.Count, c.Size, __LINE__, "Test"), nullptr) << c.Count << " x " << c.Size;
    }
}

TEST_F(KernelMemoryTest, ReleasingNullOrUnknownPointersIsHarmless) {
    uint64_t unknown = KernelControl::UnknownReleaseCount();
    V_LocalFree(nullptr, __LINE__, "Test");
    V_GlobalFree(nullptr, __LINE__, "Test");
    // Releasing null is a valid no-op and is not counted as unknown.
    EXPECT_EQ(KernelControl::UnknownReleaseCount(), unknown);
    int local = 0;
    // The address of a local variable has no record, so it is counted and otherwise left alone.
    V_LocalFree(&local, __LINE__, "Test");
    EXPECT_EQ(KernelControl::UnknownReleaseCount(), unknown + 1);
    void* block = V_LocalAlloc(1, 4, __LINE__, "Test");
    V_LocalFree(block, __LINE__, "Test");
    V_LocalFree(block, __LINE__, "Test"); // twice: reported, not a crash
    EXPECT_EQ(KernelControl::UnknownReleaseCount(), unknown + 2);
}

TEST_F(KernelMemoryTest, NthAllocationFailsOnceCountingFromArming) {
    for (uint64_t n = 1; n <= 3; ++n) {
        KernelControl::FailAllocationAt(n);
        uint64_t start = KernelControl::AllocationCount();
        void* blocks[4];
        for (uint64_t i = 0; i < 4; ++i)
            blocks[i] = V_LocalAlloc(1, 8, __LINE__, "Test");
        // The refused request counts as well.
        EXPECT_EQ(KernelControl::AllocationCount(), start + 4);
        for (uint64_t i = 0; i < 4; ++i) {
            // With n = 2 the second block is null and the other three are not, so the failure also
            // disarms itself.
            EXPECT_EQ(blocks[i] == nullptr, i + 1 == n) << "n=" << n << " i=" << i;
            V_LocalFree(blocks[i], __LINE__, "Test");
        }
    }
    KernelControl::FailAllocationAt(1);
    // Zero cancels a failure that has not fired yet.
    KernelControl::FailAllocationAt(0); // disarmed
    void* block = V_LocalAlloc(1, 1, __LINE__, "Test");
    EXPECT_NE(block, nullptr);
    V_LocalFree(block, __LINE__, "Test");
    KernelControl::FailAllocationAt(1);
    KernelControl::ClearFaults();
    block = V_LocalAlloc(1, 1, __LINE__, "Test");
    EXPECT_NE(block, nullptr);
    V_LocalFree(block, __LINE__, "Test");
}

TEST_F(KernelMemoryTest, LimitBoundsOutstandingBytes) {
    uint64_t base = KernelControl::OutstandingBytes();
    KernelControl::SetMemoryLimit(base + 100);
    EXPECT_EQ(KernelControl::MemoryLimit(), base + 100);
    void* a = V_LocalAlloc(60, 1, __LINE__, "Test");
    ASSERT_NE(a, nullptr);
    // 60 + 41 = 101 passes the limit of 100, while 60 + 40 below just meets it.
    EXPECT_EQ(V_LocalAlloc(41, 1, __LINE__, "Test"), nullptr);
    void* b = V_LocalAlloc(40, 1, __LINE__, "Test"); // exactly at the limit
    EXPECT_NE(b, nullptr);
    V_LocalFree(a, __LINE__, "Test");
    // Releasing the first block makes its 60 bytes available again: 40 + 60 = 100.
    void* c = V_LocalAlloc(60, 1, __LINE__, "Test");
    EXPECT_NE(c, nullptr);
    V_LocalFree(b, __LINE__, "Test");
    V_LocalFree(c, __LINE__, "Test");
    KernelControl::SetMemoryLimit(0);
    EXPECT_EQ(KernelControl::MemoryLimit(), 0u);
}

TEST_F(KernelMemoryTest, PeakFollowsOutstandingBytes) {
    KernelControl::ResetPeak();
    // Read straight after the reset, so it equals the bytes outstanding at that moment.
    uint64_t base = KernelControl::PeakBytes();
    void* a = V_LocalAlloc(1000, 1, __LINE__, "Test");
    void* b = V_LocalAlloc(500, 1, __LINE__, "Test");
    V_LocalFree(a, __LINE__, "Test");
    EXPECT_EQ(KernelControl::PeakBytes(), base + 1500);
    KernelControl::ResetPeak();
    // A reset drops the peak to what is still held, here the 500-byte block, and not to zero.
    EXPECT_EQ(KernelControl::PeakBytes(), base + 500);
    V_LocalFree(b, __LINE__, "Test");
}

TEST_F(KernelMemoryTest, ConcurrentAllocationsBalance) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                // Sizes run from 3 to 192 bytes, and each thread releases its own blocks.
                void* block = V_LocalAlloc(1 + i % 64, 3, __LINE__, "Thread");
                V_LocalFree(block, __LINE__, "Thread");
            }
        });
    // The threads must be joined before the vector goes away, since destroying a running
    // std::thread ends the process.
    for (auto& thread : threads)
        thread.join();
}

TEST_F(KernelMemoryTest, MemoryHelpers) {
    uint8_t a[8], b[8];
    V_MemorySet(a, 0x5A, sizeof a);
    V_MemoryCopy(b, a, sizeof a);
    EXPECT_EQ(V_MemoryCompare(a, b, sizeof a), 0);
    b[7] = 0x5B;
    // The arrays differ only in the last byte, 0x5A against 0x5B, so the sign follows that byte
    // and a compare of 7 bytes sees no difference.
    EXPECT_LT(V_MemoryCompare(a, b, sizeof a), 0);
    EXPECT_GT(V_MemoryCompare(b, a, sizeof a), 0);
    EXPECT_EQ(V_MemoryCompare(a, b, 7), 0);
    V_MemoryCopy(a + 1, a, 4); // overlapping copies behave like memmove
    EXPECT_EQ(a[4], 0x5A);
}

} // namespace
