// Source staging: drive media query, network paths, the temporary copy of sources on removable
// media, and its removal on every path.
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "API/Filters/Psd/Common/PsdLoad.h"
#include "Platform/WindowsServices/WindowsSettings.h"

#include "support/TestFiles.h"
#include "support/TestSupport.h"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using namespace Vexaworks::Codecs::Psd;
using WindowsSettings::Narrow;
using WindowsSettings::Widen;

// Checks how a load source is opened, copied and cleaned up, against a fake set of drives. Each
// test gets a base directory with a "drive" and a "temp" directory in it, and the tests compare
// what is left in "temp" before and after OpenLoadSource, CopyFileToTemp and CloseLoadSource.
// Drives, temporary directory and block device root are settings outside the fixture, so SetUp
// installs them before a test and TearDown resets them. StagingLoadTest builds on this fixture to
// run the same checks through a whole codec load.
class StagingTest : public TrackedTest {
  protected:
    void SetUp() override {
        TrackedTest::SetUp();
        // The anchor file matters only for its location: its directory becomes the base, so files
        // from WriteTempFile and the two directories below share one parent.
        base_ = DirectoryOf(WriteTempFile(".anchor", {}));
        drive_ = base_ + "/drive";
        temp_ = base_ + "/temp";
        mkdir(drive_.c_str(), 0700);
        mkdir(temp_.c_str(), 0700);
        WindowsSettings::SetTempDirectory(temp_);
        // Both letters map to the same directory, so one file can be opened as removable through
        // R: and as fixed through F:, and only the media type can explain a different result.
        WindowsSettings::SetDrive('R', drive_, MEDIA_TYPE_REMOVABLE);
        WindowsSettings::SetDrive('F', drive_, MEDIA_TYPE_FIXED);
    }
    void TearDown() override {
        WindowsSettings::ClearDrives();
        WindowsSettings::SetTempDirectory("");
        WindowsSettings::SetBlockDeviceRoot("");
        // Media queries open device handles, so a nonzero count here means that some path of a
        // query did not close its handle.
        EXPECT_EQ(WindowsSettings::OpenDeviceHandleCount(), 0);
        TrackedTest::TearDown();
    }

    // Writes a file on the drive directory and returns its POSIX path.
    std::string PutOnDrive(const std::string& name, const Bytes& bytes) {
        const std::string path = drive_ + "/" + name;
        // The stream is a temporary that is destroyed at the end of this statement, so the data is
        // flushed and the file closed before the path is returned. Empty bytes still create the
        // file.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    // Files of the temporary directory (all of them: nothing else may appear there).
    std::vector<std::string> TempFiles() const { return ListDirectory(temp_); }

    // A fake block device tree in which the device holding the test files is removable.
    void MarkTestDeviceRemovable() {
        struct stat info;
        // ASSERT_EQ leaves only this helper when it fails, and the calling test goes on without
        // the fake tree.
        ASSERT_EQ(stat(base_.c_str(), &info), 0);
        const std::string root = base_ + "/sys";
        // The entry is named after the device numbers: a device with major 8 and minor 1 gets
        // "8:1", with a file "removable" holding 1.
        const std::string entry =
            root + "/" + std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
        mkdir(root.c_str(), 0700);
        mkdir(entry.c_str(), 0700);
        std::ofstream(entry + "/removable") << "1\n";
        // The root is set last, once the tree is complete. From here on every path on this device
        // counts as removable, the temporary directory's own included.
        WindowsSettings::SetBlockDeviceRoot(root);
    }

    // Builds the state OpenLoadSource expects: all zero, no open file, and the path in its fixed
    // buffer.
    static PSDLoadState StateFor(const std::u16string& path) {
        PSDLoadState state;
        std::memset(&state, 0, sizeof state);
        state.SourceFile = INVALID_REDIRECTED_HANDLE;
        // u16string::copy writes no terminator. The zeroed buffer supplies it, so a path may have
        // at most SOURCE_PATH_UNITS - 1 units.
        EXPECT_LT(path.size(), size_t(SOURCE_PATH_UNITS));
        path.copy(state.SourcePath, path.size());
        return state;
    }

    // Takes the size from a seek to the end, then reads everything from the start in one call,
    // whatever the position was before. The file is left positioned after its last byte.
    static Bytes ReadAll(REDIRECTED_HANDLE file) {
        const int64_t size = V_RedirectedSeek(file, 0, SEEK_FROM_END);
        V_RedirectedSeek(file, 0, SEEK_FROM_START);
        // A failed seek gives a negative size, which is treated as empty instead of becoming a
        // huge size_t.
        Bytes bytes(size_t(size > 0 ? size : 0));
        if (!bytes.empty()) {
            EXPECT_EQ(V_RedirectedRead(file, bytes.data(), uint32_t(bytes.size())), bytes.size());
        }
        return bytes;
    }

    std::string base_, drive_, temp_;
};

// Gives 3, 10, 17 and so on, wrapping at 256: index 36 gives 255 and index 37 gives 6. As 7 is
// odd, the values repeat only after 256 bytes, so a copy shifted by a few bytes does not compare
// equal.
Bytes Pattern(size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(i * 7 + 3);
    return bytes;
}

TEST_F(StagingTest, DriveMediaTypeComesFromTheDeviceOfTheFirstTwoUnits) {
    const std::string onDisk = WriteTempFile("plain.psd", {1});
    struct Case {
        std::u16string Path;
        int32_t Expected;
    };
    // No doc.psd or sub directory exists on the drives in this test, so a drive letter answers for
    // its device whether or not the file is there. A POSIX path has to exist, as the last row
    // shows.
    const Case cases[] = {
        {u"F:\\doc.psd", 12},
        {u"R:\\doc.psd", 11},
        {u"r:/sub/doc.psd", 11},
        {u"Q:\\doc.psd", DRIVE_QUERY_FAILED}, // no such drive
        {u"doc.psd", DRIVE_QUERY_FAILED},     // "\\.\do" cannot be opened
        {u"d", DRIVE_QUERY_FAILED},
        {u"", DRIVE_QUERY_FAILED},
        {u"\\\\server\\share\\doc.psd", DRIVE_QUERY_FAILED},
        {Widen(onDisk), 12}, // an ordinary disk
        {Widen(onDisk + ".missing"), DRIVE_QUERY_FAILED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetDriveMediaType(c.Path.c_str()), c.Expected) << Narrow(c.Path);
    EXPECT_EQ(GetDriveMediaType(nullptr), DRIVE_QUERY_FAILED);

    MarkTestDeviceRemovable();
    // The path that gave 12 above now gives 11: only the device's removable entry has changed.
    EXPECT_EQ(GetDriveMediaType(Widen(onDisk).c_str()), 11);
    // An unterminated 260-unit buffer is not read past.
    char16_t unterminated[SOURCE_PATH_UNITS];
    for (char16_t& unit : unterminated)
        unit = u'/';
    EXPECT_EQ(GetDriveMediaType(unterminated), DRIVE_QUERY_FAILED);
}

TEST_F(StagingTest, UncPathsStartWithTwoBackslashesAfterSpaces) {
    struct Case {
        const char16_t* Path;
        bool Expected;
    };
    // The two backslashes must be adjacent and be the first units after any spaces; nothing has to
    // follow them.
    const Case cases[] = {
        {u"  \\\\server\\share", true},
        {u"\\\\server", true},
        {u"\\\\", true},
        {u"\\server", false},
        {u"a\\\\server", false},
        {u"", false},
        {u"   ", false},
        {u"\t\\\\server", false}, // only U+0020 is skipped
        {u" \\/server", false},
        {u"//server", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsUncPath(c.Path), c.Expected) << Narrow(c.Path);
    EXPECT_FALSE(IsUncPath(nullptr));
}

TEST_F(StagingTest, SourceOnRemovableMediaIsReadFromATemporaryCopy) {
    const Bytes content = Pattern(5000);
    const std::string source = PutOnDrive("doc.psd", content);
    PSDLoadState state = StateFor(u"R:\\doc.psd");

    ASSERT_EQ(OpenLoadSource(&state), RESULT_SUCCESS);
    EXPECT_TRUE(state.IsTempCopy);
    ASSERT_NE(state.SourceFile, INVALID_REDIRECTED_HANDLE);
    const std::vector<std::string> during = TempFiles();
    ASSERT_EQ(during.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(during[0].rfind("PSD", 0), 0u);
    // Opening replaces SourcePath with the path of the copy, and it is this path that the clean-up
    // has to delete, not the original one.
    EXPECT_EQ(Narrow(state.SourcePath), temp_ + "/" + during[0]);
    struct stat info;
    ASSERT_EQ(stat((temp_ + "/" + during[0]).c_str(), &info), 0);
    // Only the owner may read or write the copy, since it holds the whole content of the user's
    // document.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The copy is positioned after its data; the load seeks back.
    EXPECT_EQ(V_RedirectedSeek(state.SourceFile, 0, SEEK_FROM_CURRENT), int64_t(content.size()));
    EXPECT_EQ(ReadAll(state.SourceFile), content);

    CloseLoadSource(&state);
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_FALSE(state.IsTempCopy);
    EXPECT_EQ(state.SourceFile, INVALID_REDIRECTED_HANDLE);
    EXPECT_EQ(ReadFileBytes(source), content); // the source itself is never touched
    CloseLoadSource(&state);                   // a second clean-up finds nothing to do
}

TEST_F(StagingTest, EmptySourceOnRemovableMediaIsCopiedToo) {
    PutOnDrive("empty.psd", {});
    PSDLoadState state = StateFor(u"R:/empty.psd");
    // Reading 0 of 0 bytes must count as a complete read, not as a short one.
    ASSERT_EQ(OpenLoadSource(&state), RESULT_SUCCESS);
    EXPECT_TRUE(state.IsTempCopy);
    EXPECT_TRUE(ReadAll(state.SourceFile).empty());
    CloseLoadSource(&state);
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(StagingTest, SourcesOnFixedDisksAndUnqueryableDrivesAreReadInPlace) {
    const Bytes content = Pattern(300);
    const std::string source = PutOnDrive("doc.psd", content);
    // This file lands in the working directory, outside the fixture's base, so the process id
    // keeps parallel runs apart and the test removes it itself.
    const std::string relative = "staging-relative-" + std::to_string(getpid()) + ".psd";
    {
        std::ofstream(relative, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    }
    // The three ways to stay in place: a fixed drive letter, a POSIX path on an ordinary disk, and
    // a relative path whose first two units, "st", name no device. A failed media query therefore
    // does not stop the load.
    const std::u16string paths[] = {u"F:\\doc.psd", Widen(source), Widen(relative)};
    for (const std::u16string& path : paths) {
        PSDLoadState state = StateFor(path);
        ASSERT_EQ(OpenLoadSource(&state), RESULT_SUCCESS) << Narrow(path);
        EXPECT_FALSE(state.IsTempCopy);
        EXPECT_EQ(std::u16string(state.SourcePath), path);
        EXPECT_EQ(ReadAll(state.SourceFile), content);
        EXPECT_TRUE(TempFiles().empty());
        CloseLoadSource(&state);
        // Checked after the clean-up, which must delete a file only if it is a temporary copy.
        EXPECT_EQ(ReadFileBytes(source), content);
    }
    unlink(relative.c_str());
}

TEST_F(StagingTest, PosixPathOnARemovableDeviceIsCopied) {
    const Bytes content = Pattern(64);
    const std::string source = WriteTempFile("usb.psd", content);
    MarkTestDeviceRemovable();
    PSDLoadState state = StateFor(Widen(source));
    ASSERT_EQ(OpenLoadSource(&state), RESULT_SUCCESS);
    EXPECT_TRUE(state.IsTempCopy);
    EXPECT_EQ(TempFiles().size(), 1u);
    EXPECT_EQ(ReadAll(state.SourceFile), content);
    CloseLoadSource(&state);
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ(ReadFileBytes(source), content);
}

TEST_F(StagingTest, MissingSourcesFailToOpenAndCreateNothing) {
    // R: would need a copy, F: would be read in place and Q: has no drive at all, yet each ends
    // with the same code and an unchanged path.
    const std::u16string paths[] = {u"R:\\missing.psd", u"F:\\missing.psd", u"Q:\\missing.psd"};
    for (const std::u16string& path : paths) {
        PSDLoadState state = StateFor(path);
        EXPECT_EQ(OpenLoadSource(&state), RESULT_OPEN_FAILED) << Narrow(path);
        EXPECT_FALSE(state.IsTempCopy);
        EXPECT_EQ(state.SourceFile, INVALID_REDIRECTED_HANDLE);
        EXPECT_EQ(std::u16string(state.SourcePath), path);
        CloseLoadSource(&state);
    }
    EXPECT_TRUE(TempFiles().empty());
}

// Every failure of the copy ends with the load's code and leaves no temporary file, no handle and no
// block behind; the source is never deleted.
TEST_F(StagingTest, FailedCopiesLeaveNothingBehind) {
    const Bytes content = Pattern(1000);
    const std::string source = PutOnDrive("doc.psd", content);
    struct Case {
        const char* Fault;
        void (*Arm)();
        int32_t Expected;
    };
    // The counts follow the order of the copy: the source is the first open and the temporary file
    // the second. Only a failure to open the source gives RESULT_OPEN_FAILED; once it is open, any
    // failure of the copy is reported as a failed read.
    const Case cases[] = {
        {"source open fails", [] { KernelControl::FailOpenAt(1); }, RESULT_OPEN_FAILED},
        {"buffer allocation fails", [] { KernelControl::FailAllocationAt(1); }, RESULT_READ_FAILED},
        {"short read of the source", [] { KernelControl::ShortReadAt(1); }, RESULT_READ_FAILED},
        {"temporary file open fails", [] { KernelControl::FailOpenAt(2); }, RESULT_READ_FAILED},
        {"short write of the copy", [] { KernelControl::ShortWriteAt(1); }, RESULT_READ_FAILED},
    };
    for (const Case& c : cases) {
        PSDLoadState state = StateFor(u"R:\\doc.psd");
        c.Arm();
        EXPECT_EQ(OpenLoadSource(&state), c.Expected) << c.Fault;
        // Disarmed before the checks, so that a fault the load did not reach cannot fire in them
        // or in the next case.
        KernelControl::ClearFaults();
        EXPECT_TRUE(TempFiles().empty()) << c.Fault;
        EXPECT_EQ(state.SourceFile, INVALID_REDIRECTED_HANDLE) << c.Fault;
        // Handles and blocks are counted before CloseLoadSource runs, so OpenLoadSource must have
        // released them itself.
        EXPECT_EQ(KernelControl::OpenHandleCount(), 0) << c.Fault;
        EXPECT_TRUE(KernelControl::Outstanding().empty()) << c.Fault << KernelControl::OutstandingReport();
        CloseLoadSource(&state);
        EXPECT_EQ(ReadFileBytes(source), content) << c.Fault;
    }
}

TEST_F(StagingTest, CopyReportsTheTemporaryFileItCreated) {
    const Bytes content = Pattern(100);
    PutOnDrive("doc.psd", content);
    const std::u16string original = u"R:\\doc.psd";
    char16_t path[SOURCE_PATH_UNITS] = {};
    // Both outputs start with values the failing call must not leave, which proves that it sets
    // them even when it fails.
    REDIRECTED_HANDLE file = 0;
    bool created = true;

    // Failing before a name is made: nothing created, the path untouched.
    original.copy(path, original.size());
    KernelControl::FailAllocationAt(1);
    EXPECT_EQ(CopyFileToTemp(path, &file, &created), 0);
    EXPECT_FALSE(created);
    EXPECT_EQ(file, INVALID_REDIRECTED_HANDLE);
    EXPECT_EQ(std::u16string(path), original);

    // Failing after: the path names the temporary file, which the caller deletes.
    KernelControl::ShortWriteAt(1);
    // The path still holds the original name here, because the failure above left it untouched.
    EXPECT_EQ(CopyFileToTemp(path, &file, &created), 0);
    EXPECT_TRUE(created);
    EXPECT_EQ(file, INVALID_REDIRECTED_HANDLE);
    ASSERT_EQ(TempFiles().size(), 1u);
    EXPECT_EQ(Narrow(path), temp_ + "/" + TempFiles()[0]);
    EXPECT_EQ(DeleteFileW(path), 1);

    // Success: open for reading and writing.
    original.copy(path, original.size());
    // The buffer still holds the temporary path of the failed copy. The original has 10 units, so
    // without a zero at index 10 the name would run on into the old text.
    path[original.size()] = 0;
    ASSERT_EQ(CopyFileToTemp(path, &file, &created), 1);
    EXPECT_TRUE(created);
    EXPECT_EQ(ReadAll(file), content);
    const uint8_t extra = 0x5A;
    // ReadAll left the position at the end, so this appends one byte and shows that the handle can
    // write.
    EXPECT_EQ(V_RedirectedWrite(file, &extra, 1), 1u);
    V_RedirectedClose(file);
    EXPECT_EQ(DeleteFileW(path), 1);
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(StagingTest, CopyFailsWithoutAUsableTemporaryDirectory) {
    PutOnDrive("doc.psd", Pattern(10));
    // Missing directory: no name can be made.
    WindowsSettings::SetTempDirectory(temp_ + "/missing");
    PSDLoadState state = StateFor(u"R:\\doc.psd");
    EXPECT_EQ(OpenLoadSource(&state), RESULT_READ_FAILED);
    EXPECT_FALSE(state.IsTempCopy);
    CloseLoadSource(&state);
    // A directory whose path does not fit the 260-unit buffer.
    WindowsSettings::SetTempDirectory("/" + std::string(300, 't'));
    state = StateFor(u"R:\\doc.psd");
    EXPECT_EQ(OpenLoadSource(&state), RESULT_READ_FAILED);
    CloseLoadSource(&state);
    EXPECT_TRUE(TempFiles().empty());
}

// A source of 4 GiB or more cannot be copied with 32-bit counts; a sparse file stands for it, and
// nothing is allocated for it.
TEST_F(StagingTest, SourceTooLargeForOneReadIsRefused) {
    const std::string source = PutOnDrive("huge.psd", {});
    // The size is 4294967296, whose low 32 bits are all 0: cut to a 32-bit count, the file would
    // look empty and be copied as such.
    ASSERT_EQ(truncate(source.c_str(), int64_t(1) << 32), 0);
    const uint64_t allocations = KernelControl::AllocationCount();
    PSDLoadState state = StateFor(u"R:\\huge.psd");
    EXPECT_EQ(OpenLoadSource(&state), RESULT_READ_FAILED);
    // An unchanged count shows that the size is refused before a buffer is requested.
    EXPECT_EQ(KernelControl::AllocationCount(), allocations);
    EXPECT_EQ(KernelControl::OpenHandleCount(), 0);
    CloseLoadSource(&state);
    EXPECT_TRUE(TempFiles().empty());
    unlink(source.c_str());
}

// ---------------------------------------------------------------------------------------------
// Through the codec: the copy exists during the load and is gone after it, whatever the outcome.
// ---------------------------------------------------------------------------------------------

struct LoadWatch {
    std::string TempDirectory;
    // One entry for each row delivered: the number of files in the temporary directory at that
    // moment.
    std::vector<size_t> TempFilesPerRow;
    // Row indexes start at 0, so -1 matches none and the load runs to its end.
    int StopAtRow = -1;
};

class StagingLoadTest : public StagingTest {
  protected:
    // Static because the load takes a plain function; the watch comes back through the user value.
    // The count is recorded before the stop is decided, so the stopping row has an entry too.
    static int32_t Row(_FILEINFO*, _BITMAPHANDLE*, uint8_t*, uint32_t, int32_t rowIndex, int32_t,
                       uint64_t user) {
        auto* watch = reinterpret_cast<LoadWatch*>(user);
        watch->TempFilesPerRow.push_back(ListDirectory(watch->TempDirectory).size());
        return rowIndex == watch->StopAtRow ? 0 : RESULT_SUCCESS;
    }

    // Runs one load through a new codec. The dispatch only borrows the path, bitmap, file
    // information and watch, which all stay alive until fltLoad returns.
    int32_t Load(const std::u16string& path, LoadWatch* watch, int32_t width, int32_t height) {
        watch->TempDirectory = temp_;
        _FILEINFO fileInfo = {};
        fileInfo.StructSize = sizeof(_FILEINFO);
        _BITMAPHANDLE bitmap = {};
        bitmap.Width = width;
        bitmap.Height = height;
        bitmap.BitsPerPixel = 24;
        _LOADDISPATCH load = {};
        load.FileName = path.c_str();
        load.Bitmap = &bitmap;
        load.RowCallback = Row;
        load.UserData = reinterpret_cast<uint64_t>(watch);
        load.FileInfo = &fileInfo;
        PsdCodec codec;
        return codec.fltLoad(&load);
    }

    static Bytes SmallRgb(uint32_t rows) {
        PsdBuilder psd;
        psd.Rows = rows;
        psd.Columns = 3;
        // One byte per sample and 3 columns: 8 rows give 24 bytes in each of the three planes.
        psd.Planes = {Bytes(rows * 3, 1), Bytes(rows * 3, 2), Bytes(rows * 3, 3)};
        return psd.Build();
    }
};

TEST_F(StagingLoadTest, CopyExistsDuringTheLoadAndIsGoneAfterIt) {
    PutOnDrive("doc.psd", SmallRgb(8));
    LoadWatch watch;
    EXPECT_EQ(Load(u"R:\\doc.psd", &watch, 3, 8), RESULT_SUCCESS);
    EXPECT_EQ(watch.TempFilesPerRow, std::vector<size_t>(8, 1u));
    EXPECT_TRUE(TempFiles().empty());

    // Stopped by the callback on row 5.
    LoadWatch stopped;
    stopped.StopAtRow = 5;
    EXPECT_EQ(Load(u"R:\\doc.psd", &stopped, 3, 8), 0);
    // Rows 0 to 5 make six entries, and the 0 returned by the callback is also the result of the
    // load.
    EXPECT_EQ(stopped.TempFilesPerRow, std::vector<size_t>(6, 1u));
    EXPECT_TRUE(TempFiles().empty());

    // On a fixed drive no copy is ever made.
    LoadWatch fixed;
    EXPECT_EQ(Load(u"F:\\doc.psd", &fixed, 3, 8), RESULT_SUCCESS);
    EXPECT_EQ(fixed.TempFilesPerRow, std::vector<size_t>(8, 0u));
}

TEST_F(StagingLoadTest, FailingLoadsFromRemovableMediaDeleteTheCopy) {
    PutOnDrive("short.psd", Bytes(20, '8')); // shorter than a header
    PutOnDrive("cut.psd", [] {
        Bytes b = SmallRgb(8);
        b.resize(b.size() - 10); // image data cut short
        return b;
    }());
    struct Case {
        const char16_t* Path;
        int32_t Expected;
    };
    // The first two are copied and then fail while the copy is parsed; the last fails before there
    // is a copy to delete.
    const Case cases[] = {
        {u"R:\\short.psd", RESULT_READ_FAILED},
        {u"R:\\cut.psd", RESULT_READ_FAILED},
        {u"R:\\missing.psd", RESULT_OPEN_FAILED},
    };
    for (const Case& c : cases) {
        LoadWatch watch;
        EXPECT_EQ(Load(c.Path, &watch, 3, 8), c.Expected) << Narrow(c.Path);
        EXPECT_TRUE(TempFiles().empty()) << Narrow(c.Path);
    }
}

// Every allocation, read and open of a load from removable media made to fail in turn: the load
// fails with a code and leaves no copy, block or handle behind.
TEST_F(StagingLoadTest, EveryInjectedFaultOfALoadDeletesTheCopy) {
    PutOnDrive("doc.psd", SmallRgb(4));
    struct Fault {
        const char* Name;
        void (*Arm)(uint64_t);
    };
    const Fault faults[] = {
        {"allocation", KernelControl::FailAllocationAt},
        {"read", KernelControl::ShortReadAt},
        {"write", KernelControl::ShortWriteAt},
        {"open", KernelControl::FailOpenAt},
    };
    for (const Fault& fault : faults) {
        bool completed = false;
        // Fails the first operation of a kind, then the second, and so on until a load succeeds.
        // If a load makes 5 reads, n = 6 is never reached by them, the load completes, and each of
        // the 5 has been tried. The limit of 200 only keeps the loop finite.
        for (uint64_t n = 1; n <= 200 && !completed; ++n) {
            fault.Arm(n);
            LoadWatch watch;
            const int32_t result = Load(u"R:\\doc.psd", &watch, 3, 4);
            KernelControl::ClearFaults();
            completed = result == RESULT_SUCCESS;
            if (!completed) {
                // A fault must give a negative code; 0 is what a load stopped by its callback
                // returns.
                EXPECT_LT(result, 0) << fault.Name << " " << n;
            }
            EXPECT_TRUE(TempFiles().empty()) << fault.Name << " " << n;
            EXPECT_EQ(KernelControl::OpenHandleCount(), 0) << fault.Name << " " << n;
            EXPECT_TRUE(KernelControl::Outstanding().empty())
                << fault.Name << " " << n << KernelControl::OutstandingReport();
        }
        // Fails if 200 rounds were not enough to get past the last operation, as some would then
        // be untested.
        EXPECT_TRUE(completed) << fault.Name;
    }
}

} // namespace
