// Redirected files: buffered handles must behave exactly like plain POSIX I/O; memory handles,
// named memory files, open flags and injected faults.
#include "support/TestSupport.h"

#include <algorithm>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drives redirected file calls and checks them against an independent reference: a plain
// descriptor on identical bytes, or literal expected results. The core is a seeded replay that
// issues the same seek, read or write on both sides and compares result and position after each
// step, so buffering inside a handle cannot show. Disk contents are compared after the handle is
// closed, but an unnamed memory file is looked up by its handle and so must be read before
// closing. Fault tests arm a countdown just before the calls it should hit and compare cumulative
// counters with a baseline.
class KernelFilesTest : public TrackedTest {};

std::u16string Path16(const std::string& path) {
    return U16(path);
}

// The UTF-16 string is a temporary that lives until the call returns, which is long enough for the
// pointer. Tests that need a null, empty or "mem:" path call V_RedirectedOpen directly.
REDIRECTED_HANDLE Open(const std::string& path, int32_t flags, int32_t mode = REDIRECT_MODE_WRITE) {
    return V_RedirectedOpen(Path16(path).c_str(), flags, mode);
}

// Replays one random sequence of seeks, reads and writes on a kernel handle and on a plain file
// descriptor over the same initial bytes, comparing every result.
void ReplayAgainstPlainFile(REDIRECTED_HANDLE handle, int fd, uint32_t seed, int64_t initialSize,
                            bool writable) {
    // The output of mt19937 is fixed by the C++ standard, so a seed reported by a failure replays
    // the same operations on another machine. A standard distribution would not promise that,
    // hence the plain modulo in pick.
    std::mt19937 random(seed);
    // Gives 0 to n - 1, so n must not be zero. The slight bias of the modulo does not matter here.
    auto pick = [&](uint64_t n) { return uint64_t(random() % n); };
    // Mixes empty, tiny, medium and large transfers. The largest possible result is 60000 + 79999
    // = 139999, which must stay within the 200000-byte buffers below.
    auto transferSize = [&]() -> uint32_t {
        switch (pick(6)) {
        case 0:
            return 0;
        case 1:
            return 1 + uint32_t(pick(4));
        case 2:
            return 1 + uint32_t(pick(64));
        case 3:
            return 1 + uint32_t(pick(20000)); // crosses pages
        case 4:
            return 60000 + uint32_t(pick(80000)); // around and past the direct-transfer size
        default:
            return 2;
        }
    };
    // Steers the seek targets towards the data. It may run ahead of the real file length, because
    // a zero-byte write past the end moves it without extending the file.
    int64_t size = initialSize;
    std::vector<uint8_t> ours(200000), theirs(200000);
    for (int step = 0; step < 2500; ++step) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
        // Out of ten values, three seek, three read and four write. A read-only run draws from
        // six, so it cannot reach the write branch.
        uint64_t op = pick(writable ? 10 : 6);
        if (op < 3) {
            // A target near the data (sometimes before 0, sometimes far past the end, across many
            // pages), expressed relative to a random origin.
            int32_t origin = int32_t(pick(3));
            // With size 0 this gives -8 to 49153. The negative targets must be refused with -1 by
            // both sides, and those past the end must be accepted.
            int64_t target = int64_t(pick(uint64_t(size + 3 * 16384 + 10))) - 8;
            // One seek in eight goes anywhere in the first 2 MiB instead, which for a small file
            // leaves a long gap before the next write.
            if (pick(8) == 0)
                target = int64_t(pick(2 * 1024 * 1024));
            int64_t base = origin == SEEK_FROM_START     ? 0
                           : origin == SEEK_FROM_CURRENT ? ::lseek(fd, 0, SEEK_CUR)
                                                         : ::lseek(fd, 0, SEEK_END);
            int64_t offset = target - base;
            int64_t a = V_RedirectedSeek(handle, offset, origin);
            // The same origin number goes to both calls, so the kernel's three origins must have
            // the values of SEEK_SET, SEEK_CUR and SEEK_END.
            int64_t b = ::lseek(fd, offset, origin);
            ASSERT_EQ(a, b) << "offset " << offset << " origin " << origin;
        } else if (op < 6) {
            uint32_t n = transferSize();
            uint32_t a = V_RedirectedRead(handle, ours.data(), n);
            ssize_t b = ::read(fd, theirs.data(), n);
            // Widening the unsigned count to 64 bits keeps a plain -1 from matching it, so a
            // failing reference read also fails the test.
            ASSERT_EQ(int64_t(a), int64_t(b)) << "read " << n;
            // Compares the bytes that were moved. What lies behind them in the buffers is left
            // over from earlier steps and may differ.
            ASSERT_TRUE(std::equal(ours.begin(), ours.begin() + a, theirs.begin()));
        } else {
            uint32_t n = transferSize();
            // The data comes from the same generator as the operations, so the seed determines the
            // contents too.
            for (uint32_t i = 0; i < n; ++i)
                ours[i] = uint8_t(random());
            uint32_t a = V_RedirectedWrite(handle, ours.data(), n);
            ssize_t b = ::write(fd, ours.data(), n);
            ASSERT_EQ(int64_t(a), int64_t(b)) << "write " << n;
            int64_t end = ::lseek(fd, 0, SEEK_CUR);
            // A write inside the file must not shrink the range, hence the maximum of the old size
            // and the new position.
            size = std::max(size, end);
        }
        // Checked after each operation, including short reads at the end and zero-byte transfers,
        // so a position that drifts is caught at the step that caused it.
        ASSERT_EQ(V_RedirectedSeek(handle, 0, SEEK_FROM_CURRENT), ::lseek(fd, 0, SEEK_CUR));
    }
    // The lengths must agree as well, with writes possibly still held in the handle's buffer.
    ASSERT_EQ(V_RedirectedSeek(handle, 0, SEEK_FROM_END), ::lseek(fd, 0, SEEK_END));
}

// The same length and seed give the same bytes, so a test can write one block to two files or
// compare against it later.
Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (auto& b : bytes)
        b = uint8_t(random());
    return bytes;
}

TEST_F(KernelFilesTest, BufferedHandleMatchesPlainIo) {
    // Covers an empty file, a single byte, both sides of a 16384-byte boundary, and sizes spanning
    // many such pages.
    const size_t sizes[] = {0, 1, 16383, 16384, 100000, 1500000};
    // Runs on across sizes and rounds, giving seeds 1 to 12, so no two replays share a sequence.
    uint32_t seed = 1;
    for (size_t initial : sizes) {
        for (int round = 0; round < 2; ++round, ++seed) {
            Bytes start = RandomBytes(initial, seed);
            std::string oursPath = WriteTempFile("ours.bin", start);
            // Both sides write, so they need separate files that start out identical.
            std::string plainPath = WriteTempFile("plain.bin", start);
            REDIRECTED_HANDLE handle = Open(oursPath, REDIRECT_OPEN_RDWR | REDIRECT_OPEN_BINARY);
            ASSERT_NE(handle, INVALID_REDIRECTED_HANDLE);
            int fd = ::open(plainPath.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            // A fatal assertion in the helper returns from the helper alone. The closes and the
            // file comparison below still run.
            ReplayAgainstPlainFile(handle, fd, seed, int64_t(initial), true);
            // The close has to come before the files are compared, since buffered writes may not
            // have reached the disk earlier.
            EXPECT_EQ(V_RedirectedClose(handle), RESULT_SUCCESS);
            ::close(fd);
            EXPECT_EQ(ReadFileBytes(oursPath), ReadFileBytes(plainPath)) << "seed " << seed;
        }
    }
}

TEST_F(KernelFilesTest, ReadOnlyHandleMatchesPlainIoAndRefusesWrites) {
    Bytes start = RandomBytes(300000, 77);
    std::string path = WriteTempFile("ro.bin", start);
    REDIRECTED_HANDLE handle = Open(path, REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    ASSERT_NE(handle, INVALID_REDIRECTED_HANDLE);
    // Both sides can share one file here, because neither of them changes it.
    int fd = ::open(path.c_str(), O_RDONLY);
    ReplayAgainstPlainFile(handle, fd, 77, int64_t(start.size()), false);
    uint8_t byte = 1;
    // A refused write reports zero bytes moved. The return type is an unsigned count, so there is
    // no negative error value to test for.
    EXPECT_EQ(V_RedirectedWrite(handle, &byte, 1), 0u);
    EXPECT_EQ(V_RedirectedWriteBig(handle, &byte, 1), 0u);
    V_RedirectedClose(handle);
    ::close(fd);
    EXPECT_EQ(ReadFileBytes(path), start);
}

TEST_F(KernelFilesTest, MemoryHandleMatchesPlainIo) {
    for (uint32_t seed = 100; seed < 103; ++seed) {
        // A new memory file is empty, so its reference must start empty as well.
        std::string plainPath = WriteTempFile("plain.bin", {});
        REDIRECTED_HANDLE handle = KernelControl::CreateMemoryFile();
        ASSERT_NE(handle, INVALID_REDIRECTED_HANDLE);
        int fd = ::open(plainPath.c_str(), O_RDWR);
        ReplayAgainstPlainFile(handle, fd, seed, 0, true);
        ::close(fd);
        // The contents are fetched by handle, so this has to happen before the close below.
        EXPECT_EQ(KernelControl::MemoryFileContents(handle), ReadFileBytes(plainPath));
        EXPECT_EQ(V_RedirectedClose(handle), RESULT_SUCCESS);
    }
}

TEST_F(KernelFilesTest, WritesSurviveCloseAndReopen) {
    // The codec's save pattern: placeholders written, then patched by seeking back.
    std::string path = WriteTempFile("out.psd", {});
    // The file already exists and is empty, so the create flag has nothing to create here.
    REDIRECTED_HANDLE file = Open(path, REDIRECT_OPEN_RDWR | REDIRECT_OPEN_CREATE);
    ASSERT_NE(file, INVALID_REDIRECTED_HANDLE);
    const uint8_t placeholder[4] = {0, 0, 0, 0};
    EXPECT_EQ(V_RedirectedWrite(file, "8BPS", 4), 4u);
    EXPECT_EQ(V_RedirectedWrite(file, placeholder, 4), 4u);
    EXPECT_EQ(V_RedirectedWrite(file, "tail", 4), 4u);
    // Bytes 0 to 3 hold the signature, 4 to 7 the placeholder and 8 to 11 the tail. Seeking to 4
    // makes the next write replace exactly the placeholder.
    EXPECT_EQ(V_RedirectedSeek(file, 4, SEEK_FROM_START), 4);
    EXPECT_EQ(V_RedirectedWrite(file, "LENS", 4), 4u);
    // Patching in the middle must not change the length: three writes of 4 bytes still end at 12.
    EXPECT_EQ(V_RedirectedSeek(file, 0, SEEK_FROM_END), 12);
    EXPECT_EQ(V_RedirectedClose(file), RESULT_SUCCESS);
    Bytes expected = {'8', 'B', 'P', 'S', 'L', 'E', 'N', 'S', 't', 'a', 'i', 'l'};
    EXPECT_EQ(ReadFileBytes(path), expected);
}

TEST_F(KernelFilesTest, OpenFlags) {
    Bytes content = {1, 2, 3, 4, 5};
    std::string existing = WriteTempFile("existing.bin", content);
    // Used both to name sibling files and as a directory that must not open as a file.
    std::string dir = existing.substr(0, existing.rfind('/'));

    // Missing file without create, a directory, a null or empty path: the all-ones handle.
    EXPECT_EQ(Open(dir + "/missing.bin", REDIRECT_OPEN_READ), INVALID_REDIRECTED_HANDLE);
    EXPECT_EQ(Open(dir, REDIRECT_OPEN_READ), INVALID_REDIRECTED_HANDLE);
    EXPECT_EQ(V_RedirectedOpen(nullptr, 0, REDIRECT_MODE_READ), INVALID_REDIRECTED_HANDLE);
    EXPECT_EQ(V_RedirectedOpen(u"", 0, REDIRECT_MODE_READ), INVALID_REDIRECTED_HANDLE);
    EXPECT_EQ(Open(existing, 0x3), INVALID_REDIRECTED_HANDLE); // no such access mode

    // Output file (0x102, 0x80): created with 0666 less the umask, existing bytes kept.
    std::string created = dir + "/created.bin";
    REDIRECTED_HANDLE file = Open(created, REDIRECT_OPEN_RDWR | REDIRECT_OPEN_CREATE, REDIRECT_MODE_WRITE);
    ASSERT_NE(file, INVALID_REDIRECTED_HANDLE);
    // A count of exactly 1 also shows that the five refused opens above left no handle behind.
    EXPECT_EQ(KernelControl::OpenHandleCount(), 1);
    V_RedirectedClose(file);
    EXPECT_EQ(KernelControl::OpenHandleCount(), 0);
    // The umask can be read only by setting it, so it is set to 0 and put straight back. It
    // belongs to the whole process, so no file should be created in between.
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info;
    ASSERT_EQ(::stat(created.c_str(), &info), 0);
    // With a umask of 022, for example, 0666 becomes 0644.
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);

    file = Open(existing, REDIRECT_OPEN_RDWR | REDIRECT_OPEN_CREATE);
    // Opening with the create flag must leave the five existing bytes in place.
    EXPECT_EQ(V_RedirectedSeek(file, 0, SEEK_FROM_END), 5);
    V_RedirectedClose(file);

    // Temporary copy (0x8302, 0x80): truncated.
    file = Open(existing, 0x8302);
    ASSERT_NE(file, INVALID_REDIRECTED_HANDLE);
    EXPECT_EQ(V_RedirectedSeek(file, 0, SEEK_FROM_END), 0);
    EXPECT_EQ(V_RedirectedWrite(file, "ab", 2), 2u);
    // Reads and writes share one position, so the test must go back to 0 to see the two bytes it
    // has just written. They must be readable before the close.
    EXPECT_EQ(V_RedirectedSeek(file, 0, SEEK_FROM_START), 0);
    char back[2];
    EXPECT_EQ(V_RedirectedRead(file, back, 2), 2u);
    // The buffer has no terminating zero, so the length is passed explicitly.
    EXPECT_EQ(std::string(back, 2), "ab");
    V_RedirectedClose(file);

    // Write-only: writes land, reads move nothing.
    file = Open(existing, 0x1);
    ASSERT_NE(file, INVALID_REDIRECTED_HANDLE);
    EXPECT_EQ(V_RedirectedRead(file, back, 2), 0u);
    EXPECT_EQ(V_RedirectedWrite(file, "X", 1), 1u);
    V_RedirectedClose(file);
    // The file held "ab" from the step before. The refused read must leave the position at 0, so
    // "X" replaces the "a" and the "b" stays.
    EXPECT_EQ(ReadFileBytes(existing), (Bytes{'X', 'b'}));
}

TEST_F(KernelFilesTest, UnknownHandlesFail) {
    uint8_t byte;
    // Covers the failure value of an open, zero, and a number that no open returned to this test.
    for (REDIRECTED_HANDLE handle :
         {INVALID_REDIRECTED_HANDLE, REDIRECTED_HANDLE(0), REDIRECTED_HANDLE(123456789)}) {
        EXPECT_EQ(V_RedirectedRead(handle, &byte, 1), 0u);
        EXPECT_EQ(V_RedirectedWrite(handle, &byte, 1), 0u);
        EXPECT_EQ(V_RedirectedWriteBig(handle, &byte, 1), 0u);
        // Each call has its own failure value: transfers give 0, a seek gives -1 and a close gives
        // something negative.
        EXPECT_EQ(V_RedirectedSeek(handle, 0, SEEK_FROM_START), -1);
        EXPECT_LT(V_RedirectedClose(handle), 0);
    }
    REDIRECTED_HANDLE file = KernelControl::CreateMemoryFile();
    V_RedirectedClose(file);
    EXPECT_LT(V_RedirectedClose(file), 0); // closing twice
}

TEST_F(KernelFilesTest, SeekEdgeCases) {
    // Six bytes, so the end is at 6.
    REDIRECTED_HANDLE file = KernelControl::OpenMemoryFile("abcdef", 6);
    // Worked from position 3: -4 would land on -1 and is refused, and INT64_MAX would overflow
    // when added to 3. From the end, -6 gives 0 and is allowed, -7 is refused, and +100 gives 106,
    // since a position past the end is valid. Origin 3 does not exist.
    struct Case {
        int64_t Offset;
        int32_t Origin;
        int64_t Expected; // position after, -1 = failure and position unchanged (3)
    } cases[] = {{3, SEEK_FROM_START, 3},   {-4, SEEK_FROM_CURRENT, -1},        {-6, SEEK_FROM_END, 0},
                 {-7, SEEK_FROM_END, -1},   {INT64_MAX, SEEK_FROM_CURRENT, -1}, {0, 3, -1},
                 {-1, SEEK_FROM_START, -1}, {100, SEEK_FROM_END, 106}};
    for (const Case& c : cases) {
        // Starting each case from 3 makes them independent and gives a failed seek a position it
        // must preserve.
        V_RedirectedSeek(file, 3, SEEK_FROM_START);
        EXPECT_EQ(V_RedirectedSeek(file, c.Offset, c.Origin), c.Expected) << c.Offset << " " << c.Origin;
        EXPECT_EQ(V_RedirectedSeek(file, 0, SEEK_FROM_CURRENT), c.Expected < 0 ? 3 : c.Expected);
    }
    uint8_t buffer[4];
    EXPECT_EQ(V_RedirectedSeek(file, 5, SEEK_FROM_START), 5);
    // One byte is left at position 5, so a request for 4 moves 1. The next read is at the end and
    // moves 0.
    EXPECT_EQ(V_RedirectedRead(file, buffer, 4), 1u);
    EXPECT_EQ(V_RedirectedRead(file, buffer, 4), 0u);
    EXPECT_EQ(V_RedirectedWrite(file, "x", 1), 0u); // read-only copy
    V_RedirectedClose(file);
}

TEST_F(KernelFilesTest, NamedMemoryFiles) {
    // Registered under the bare name, but opened with the "mem:" prefix in the path.
    KernelControl::RegisterMemoryFile("in.psd", {'8', 'B', 'P', 'S'});
    REDIRECTED_HANDLE file = V_RedirectedOpen(u"mem:in.psd", REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    ASSERT_NE(file, INVALID_REDIRECTED_HANDLE);
    char text[8];
    // The entry has 4 bytes, so a request for 8 comes back short.
    EXPECT_EQ(V_RedirectedRead(file, text, 8), 4u);
    EXPECT_EQ(V_RedirectedWrite(file, "x", 1), 0u);
    V_RedirectedClose(file);

    EXPECT_EQ(V_RedirectedOpen(u"mem:missing", REDIRECT_OPEN_READ, REDIRECT_MODE_READ),
              INVALID_REDIRECTED_HANDLE);
    // A failed open without the create flag must not add an entry as a side effect.
    EXPECT_FALSE(KernelControl::IsMemoryFileRegistered("missing"));

    // Output through a path: the entry is created and the writes are visible at once.
    file = V_RedirectedOpen(u"mem:out.psd", REDIRECT_OPEN_RDWR | REDIRECT_OPEN_CREATE, REDIRECT_MODE_WRITE);
    ASSERT_NE(file, INVALID_REDIRECTED_HANDLE);
    EXPECT_EQ(V_RedirectedWrite(file, "abc", 3), 3u);
    EXPECT_EQ(KernelControl::RegisteredMemoryFile("out.psd"), (Bytes{'a', 'b', 'c'}));
    V_RedirectedClose(file);
    file = V_RedirectedOpen(u"mem:out.psd", REDIRECT_OPEN_RDWR | REDIRECT_OPEN_CREATE, REDIRECT_MODE_WRITE);
    // A reopened entry keeps its bytes and starts at position 0, so "abc" becomes "Xbc".
    EXPECT_EQ(V_RedirectedWrite(file, "X", 1), 1u);
    V_RedirectedClose(file);
    EXPECT_EQ(KernelControl::RegisteredMemoryFile("out.psd"), (Bytes{'X', 'b', 'c'}));
    file = V_RedirectedOpen(u"mem:out.psd", 0x8302, REDIRECT_MODE_WRITE); // truncates
    V_RedirectedClose(file);
    // Checked separately from the contents, so that an emptied entry is not confused with a
    // removed one.
    EXPECT_TRUE(KernelControl::IsMemoryFileRegistered("out.psd"));
    EXPECT_TRUE(KernelControl::RegisteredMemoryFile("out.psd").empty());

    // Entries outlive the handles opened on them, so the test has to remove its own.
    KernelControl::UnregisterMemoryFile("in.psd");
    KernelControl::UnregisterMemoryFile("out.psd");
    EXPECT_FALSE(KernelControl::IsMemoryFileRegistered("in.psd"));
    EXPECT_EQ(V_RedirectedOpen(u"mem:in.psd", REDIRECT_OPEN_READ, REDIRECT_MODE_READ),
              INVALID_REDIRECTED_HANDLE);
}

TEST_F(KernelFilesTest, InjectedShortTransfersAndFailedOpens) {
    Bytes data(100, 7);
    REDIRECTED_HANDLE file = KernelControl::OpenMemoryFile(data.data(), data.size());
    uint8_t buffer[10];
    uint64_t reads = KernelControl::ReadCount();
    // Counts from the moment of arming, so the second read below is the one that moves half: 5 of
    // 10 bytes.
    KernelControl::ShortReadAt(2);
    EXPECT_EQ(V_RedirectedRead(file, buffer, 10), 10u);
    EXPECT_EQ(V_RedirectedRead(file, buffer, 10), 5u);
    EXPECT_EQ(V_RedirectedRead(file, buffer, 10), 10u); // fires once
    // The shortened read counts like the others.
    EXPECT_EQ(KernelControl::ReadCount(), reads + 3);
    KernelControl::ShortReadAt(1);
    // Without this the read below would be the armed one and return 5.
    KernelControl::ClearFaults();
    EXPECT_EQ(V_RedirectedRead(file, buffer, 10), 10u);
    V_RedirectedClose(file);

    file = KernelControl::CreateMemoryFile();
    uint64_t writes = KernelControl::WriteCount();
    KernelControl::ShortWriteAt(1);
    EXPECT_EQ(V_RedirectedWrite(file, buffer, 10), 5u);
    // Arming again restarts the count, so the write already made does not use up one of the two.
    // V_RedirectedWrite and V_RedirectedWriteBig share the counter.
    KernelControl::ShortWriteAt(2);
    EXPECT_EQ(V_RedirectedWriteBig(file, buffer, 10), 10u);
    EXPECT_EQ(V_RedirectedWriteBig(file, buffer, 10), 5u);
    EXPECT_EQ(KernelControl::WriteCount(), writes + 3);
    // Only the bytes reported as moved are stored: 5 + 10 + 5 = 20.
    EXPECT_EQ(KernelControl::MemoryFileContents(file).size(), 20u);
    V_RedirectedClose(file);

    std::string path = WriteTempFile("open.bin", data);
    uint64_t opens = KernelControl::OpenCount();
    KernelControl::FailOpenAt(2);
    REDIRECTED_HANDLE first = Open(path, REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    EXPECT_NE(first, INVALID_REDIRECTED_HANDLE);
    EXPECT_EQ(Open(path, REDIRECT_OPEN_READ, REDIRECT_MODE_READ), INVALID_REDIRECTED_HANDLE);
    REDIRECTED_HANDLE third = Open(path, REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    EXPECT_NE(third, INVALID_REDIRECTED_HANDLE);
    // The refused open is counted too, so a test can find the number of an open by counting a run
    // without faults.
    EXPECT_EQ(KernelControl::OpenCount(), opens + 3);
    V_RedirectedClose(first);
    V_RedirectedClose(third);
}

// Reads at an offset leave the position where it was, on disk and memory handles; past the end they move
// what is there; they count as reads and take injected short reads.
TEST_F(KernelFilesTest, ReadsAtAnOffsetLeaveThePositionAlone) {
    Bytes data(300000);
    // The first term repeats every 256 bytes and the shift adds 1 every 512, so the pattern
    // repeats only after 131072 bytes. Reading at 0 in place of 140000 would therefore give
    // different data.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + (i >> 9));
    const std::string path = WriteTempFile("at.bin", data);
    const REDIRECTED_HANDLE handles[] = {Open(path, REDIRECT_OPEN_READ, REDIRECT_MODE_READ),
                                         KernelControl::OpenMemoryFile(data.data(), data.size())};
    for (REDIRECTED_HANDLE file : handles) {
        ASSERT_NE(file, INVALID_REDIRECTED_HANDLE);
        // Parks the position away from the offsets read below, so that a change to it is noticed.
        ASSERT_EQ(V_RedirectedSeek(file, 1000, SEEK_FROM_START), 1000);
        Bytes got(20000);
        for (uint64_t offset : {uint64_t(0), uint64_t(140000), uint64_t(299990)}) {
            const uint32_t moved = V_RedirectedReadAt(file, offset, got.data(), uint32_t(got.size()));
            // At offset 299990 only 10 of the 300000 bytes remain, so 10 are expected although
            // 20000 were requested.
            const size_t expected = std::min<size_t>(got.size(), data.size() - size_t(offset));
            ASSERT_EQ(moved, expected);
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(expected), data.begin() + long(offset)));
            EXPECT_EQ(V_RedirectedSeek(file, 0, SEEK_FROM_CURRENT), 1000);
        }
        EXPECT_EQ(V_RedirectedReadAt(file, 400000, got.data(), 10), 0u);
        const uint64_t reads = KernelControl::ReadCount();
        KernelControl::ShortReadAt(1);
        EXPECT_EQ(V_RedirectedReadAt(file, 0, got.data(), 10), 5u);
        EXPECT_EQ(KernelControl::ReadCount(), reads + 1);
        uint8_t byte = 0;
        EXPECT_EQ(V_RedirectedRead(file, &byte, 1), 1u);
        // An ordinary read continues at 1000 after all the offset reads, including the short one.
        // That byte is (7000 + 1) mod 256 = 89, while offset 0 holds 0.
        EXPECT_EQ(byte, data[1000]);
        V_RedirectedClose(file);
    }
    EXPECT_EQ(V_RedirectedReadAt(handles[0], 0, &data[0], 1), 0u); // closed
}

} // namespace
