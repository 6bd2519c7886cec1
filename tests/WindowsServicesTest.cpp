// The stand-in Windows services: drive table and path resolution, device media query, temporary
// files, code page conversion and the bounded C runtime functions.
#include "Platform/WindowsServices/WindowsSettings.h"

#include "support/TestFiles.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

using WindowsSettings::Narrow;
using WindowsSettings::Widen;

// A fresh directory of the running test.
std::string MakeTestDirectory(const std::string& name) {
    // The anchor file is written for its path alone: DirectoryOf gives the directory it landed in,
    // and the new directory goes beside it. The anchor therefore does not show up when a test
    // lists the returned directory.
    const std::string dir = DirectoryOf(WriteTempFile(".anchor", {})) + "/" + name;
    mkdir(dir.c_str(), 0700);
    return dir;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the text
// can be read back by the very next call.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Fixture for tests that change WindowsSettings. Those settings are reached without an object and
// outlive a single test, so they are put back after each one instead of being set up before it.
class WindowsServicesTest : public TrackedTest {
  protected:
    void TearDown() override {
        WindowsSettings::ClearDrives();
        WindowsSettings::SetTempDirectory("");
        WindowsSettings::SetBlockDeviceRoot("");
        // The code page tests count on 1252 being in force when they start; one of them checks it
        // before changing the page.
        WindowsSettings::SetAnsiCodePage(1252);
        // A test that opens a device handle and forgets to close it fails here, instead of
        // upsetting the count seen by a later test.
        EXPECT_EQ(WindowsSettings::OpenDeviceHandleCount(), 0);
        TrackedTest::TearDown();
    }
};

// ---------------------------------------------------------------------------------------------
// Drive table and path resolution
// ---------------------------------------------------------------------------------------------

TEST_F(WindowsServicesTest, ResolvesDrivePathsThroughTheTableAndOtherPathsAsTheyAre) {
    WindowsSettings::SetDrive('E', "/data/e", MEDIA_TYPE_REMOVABLE);
    // The lower-case letter and the trailing slash are deliberate: "F:\x.psd" must still find this
    // drive and give "/mnt/f/x.psd", without a doubled slash.
    WindowsSettings::SetDrive('f', "/mnt/f/", MEDIA_TYPE_FIXED);
    struct Case {
        std::u16string Path;
        bool Resolves;
        std::string Expected;
    };
    // On a drive path both separators count and runs of them collapse. "E:\a\.\b\..\c" drops ".",
    // then ".." takes "b" away again, which leaves "/data/e/a/c". "E:name.psd" has no separator
    // and is taken from the drive's root. Lone surrogates, high or low, make the whole path fail
    // because they have no UTF-8 form.
    const Case cases[] = {
        {u"E:\\a\\b.psd", true, "/data/e/a/b.psd"},
        {u"e:/a/b.psd", true, "/data/e/a/b.psd"},
        {u"E:\\a/b\\\\c.psd", true, "/data/e/a/b/c.psd"},
        {u"E:\\", true, "/data/e/"},
        {u"E:", true, "/data/e"},
        {u"E:name.psd", true, "/data/e/name.psd"},
        {u"F:\\x.psd", true, "/mnt/f/x.psd"},
        {u"E:\\..\\..\\etc\\passwd", true, "/data/e/etc/passwd"}, // ".." stops at the drive's root
        {u"E:\\a\\.\\b\\..\\c", true, "/data/e/a/c"},
        {u"/tmp/x\\y.psd", true, "/tmp/x\\y.psd"}, // POSIX paths keep their backslashes
        {u"rel.psd", true, "rel.psd"},
        {u"\\\\server\\share\\a.psd", true, "\\\\server\\share\\a.psd"},
        {u"/tmp/\u00e9\U0001F600.psd", true, "/tmp/\xc3\xa9\xf0\x9f\x98\x80.psd"},
        {u"", true, ""},
        {u"G:\\x.psd", false, ""},         // no such drive
        {u"1:\\x.psd", true, "1:\\x.psd"}, // not a drive letter
        {std::u16string(u"/tmp/") + char16_t(0xD800) + u"x", false, ""},
        {std::u16string(u"/tmp/") + char16_t(0xDC00), false, ""},
        {std::u16string(u"E:\\") + char16_t(0xDBFF), false, ""},
    };
    for (const Case& c : cases) {
        // The preset text gives the empty path its meaning: it resolves to an empty string, so the
        // call has to write that result and not just return true.
        std::string resolved = "untouched";
        EXPECT_EQ(WindowsSettings::ResolvePath(c.Path.c_str(), &resolved), c.Resolves) << Narrow(c.Path);
        if (c.Resolves) {
            EXPECT_EQ(resolved, c.Expected) << Narrow(c.Path);
        }
    }
    std::string resolved;
    EXPECT_FALSE(WindowsSettings::ResolvePath(nullptr, &resolved));

    // Removal ignores case as well: the drive was set as 'E'.
    WindowsSettings::RemoveDrive('e');
    EXPECT_FALSE(WindowsSettings::ResolvePath(u"E:\\a", &resolved));
    WindowsSettings::ClearDrives();
    EXPECT_FALSE(WindowsSettings::ResolvePath(u"F:\\a", &resolved));
}

TEST_F(WindowsServicesTest, WidenAndNarrowRoundTripWithSurrogatePairs) {
    // One character for each UTF-8 length from one to four bytes. The last, U+1F600, needs a pair:
    // 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D give 0xD83D and lower ten bits 0x200
    // give 0xDE00.
    const std::string text = "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z"; // A, e-acute, euro, emoji, z
    const std::u16string wide = Widen(text);
    EXPECT_EQ(wide, (std::u16string{u'A', 0xE9, 0x20AC, 0xD83D, 0xDE00, u'z'}));
    EXPECT_EQ(Narrow(wide), text);
    // Ill-formed UTF-8 (stray continuation, overlong, truncated sequence, encoded surrogate) -> U+FFFD.
    EXPECT_EQ(Widen("a\x80"
                    "b"),
              (std::u16string{u'a', 0xFFFD, u'b'}));
    // 0xC0 can't start any valid sequence, so both bytes are replaced separately. The next case
    // differs: E2 82 is a valid beginning that was cut short, so the two bytes together give a
    // single U+FFFD.
    EXPECT_EQ(Widen("\xc0\xaf"), (std::u16string{0xFFFD, 0xFFFD}));
    EXPECT_EQ(Widen("\xe2\x82"), (std::u16string{0xFFFD}));
    // After 0xED a valid second byte is at most 0x9F. 0xA0 breaks the sequence at once, so the
    // three bytes are replaced one by one.
    EXPECT_EQ(Widen("\xed\xa0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));
    // An unpaired surrogate narrows to U+FFFD.
    EXPECT_EQ(Narrow(std::u16string{u'x', 0xD800}), "x\xef\xbf\xbd");
}

// ---------------------------------------------------------------------------------------------
// Device media query
// ---------------------------------------------------------------------------------------------

// Opens a device path and asks its media type; -1 when CreateFileW fails, -2 when the query fails.
int64_t QueryMedia(const std::u16string& device) {
    // An access of 0 asks for neither reading nor writing; the media query needs no more than
    // that.
    HANDLE handle = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    _DISK_GEOMETRY geometry = {};
    uint32_t returned = 0;
    const int32_t ok = DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                                       sizeof(geometry), &returned, nullptr);
    // Closed before the query's result is looked at, so the early return of -2 does not leave a
    // handle open for TearDown to count.
    EXPECT_EQ(CloseHandle(handle), 1);
    if (ok != 1)
        return -2;
    EXPECT_EQ(returned, sizeof(geometry));
    return geometry.MediaType;
}

TEST_F(WindowsServicesTest, DriveDevicesReportTheirMediaType) {
    // Both drives lead to the same directory, so the differing answers can come from the type
    // given to SetDrive and not from the disk behind the path.
    WindowsSettings::SetDrive('F', "/", MEDIA_TYPE_FIXED);
    WindowsSettings::SetDrive('R', "/", MEDIA_TYPE_REMOVABLE);
    struct Case {
        std::u16string Device;
        int64_t Expected;
    };
    // The drive form is the prefix, one letter and a colon with nothing after it, in either case.
    // What follows the prefix is otherwise taken as a path, which has to exist: "ab" and
    // "/no/such/path" fail in CreateFileW, giving -1 and not -2.
    const Case cases[] = {
        {u"\\\\.\\F:", MEDIA_TYPE_FIXED},
        {u"\\\\.\\r:", MEDIA_TYPE_REMOVABLE},
        {u"\\\\.\\Q:", -1},    // not in the table
        {u"\\\\.\\F:\\x", -1}, // a file on the drive is not the drive
        {u"\\\\.\\ab", -1},    // first letters of a relative name
        {u"\\\\.\\", -1},
        {u"F:", -1}, // no device prefix
        {u"\\\\?\\F:", -1},
        {u"\\\\.\\/no/such/path", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QueryMedia(c.Device), c.Expected) << Narrow(c.Device);
    // Failure is reported as INVALID_HANDLE_VALUE, not as a null handle, so callers must compare
    // with that value.
    EXPECT_EQ(CreateFileW(nullptr, 0, 3, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
}

TEST_F(WindowsServicesTest, DeviceHandlesRefuseOtherQueriesAndCloseOnce) {
    WindowsSettings::SetDrive('F', "/", MEDIA_TYPE_FIXED);
    HANDLE handle = CreateFileW(u"\\\\.\\F:", 0, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WindowsSettings::OpenDeviceHandleCount(), 1);
    _DISK_GEOMETRY geometry = {};
    uint32_t returned = 0;
    // A different control code is refused although the handle is open and the buffer is large
    // enough.
    EXPECT_EQ(DeviceIoControl(handle, 0x70001, nullptr, 0, &geometry, sizeof(geometry), &returned, nullptr),
              0);
    // 23 bytes is one short of the 24-byte geometry structure. The next call gives the full size
    // but no buffer, so size and pointer are each checked separately.
    EXPECT_EQ(
        DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, 23, &returned, nullptr),
        0);
    EXPECT_EQ(
        DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, nullptr, 24, &returned, nullptr),
        0);
    EXPECT_EQ(CloseHandle(handle), 1);
    // A closed handle value is recognised as closed: closing it again returns 0, and so does the
    // query that follows, instead of touching released state.
    EXPECT_EQ(CloseHandle(handle), 0);
    EXPECT_EQ(
        DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, 24, &returned, nullptr),
        0);
    EXPECT_EQ(CloseHandle(INVALID_HANDLE_VALUE), 0);
    EXPECT_EQ(CloseHandle(nullptr), 0);
}

// A POSIX path's device is the block device holding it; its media type follows the kernel's
// "removable" attribute, read for a partition from the disk it belongs to.
TEST_F(WindowsServicesTest, PosixPathsReportTheMediaOfTheirBlockDevice) {
    const std::string file = WriteTempFile("probe.bin", {1, 2, 3});
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The device tree names its entries "major:minor", so a file on device major 8, minor 1 is
    // looked up as "8:1". Taking the numbers from stat makes the fake tree match whatever disk the
    // test runs on.
    const std::string entry = std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
    const std::u16string device = u"\\\\.\\" + Widen(file);

    struct Case {
        const char* Layout; // how the fake device tree is laid out
        int64_t Expected;
    };
    const Case cases[] = {
        {"disk removable=1", MEDIA_TYPE_REMOVABLE},
        {"disk removable=0", MEDIA_TYPE_FIXED},
        {"partition of removable disk", MEDIA_TYPE_REMOVABLE},
        {"partition of fixed disk", MEDIA_TYPE_FIXED},
        {"no entry", MEDIA_TYPE_FIXED},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Each layout gets its own root, sys0, sys1 and so on, so an entry or link left by one
        // case can't answer for the next.
        const std::string root = MakeTestDirectory("sys" + std::to_string(index++));
        const std::string layout = c.Layout;
        // rfind with position 0 tests for a leading word. "no entry" matches neither branch and
        // leaves the root empty, which must be reported as a fixed disk.
        if (layout.rfind("disk", 0) == 0) {
            mkdir((root + "/" + entry).c_str(), 0700);
            WriteText(root + "/" + entry + "/removable", layout.back() == '1' ? "1\n" : "0\n");
        } else if (layout.rfind("partition", 0) == 0) {
            // Parents are made before children since mkdir creates a single level. The partition's
            // directory gets a "partition" file but no "removable" file; that one lies a level up,
            // in sdz, so the lookup has to move to the parent disk to tell the two partition cases
            // apart.
            mkdir((root + "/devices").c_str(), 0700);
            mkdir((root + "/devices/sdz").c_str(), 0700);
            mkdir((root + "/devices/sdz/sdz1").c_str(), 0700);
            WriteText(root + "/devices/sdz/sdz1/partition", "1\n");
            WriteText(root + "/devices/sdz/removable",
                      layout.find("removable") != std::string::npos ? "1\n" : "0\n");
            // The entry is a link into the devices directory. The parent disk is found from the
            // link's target; the directory holding the link itself has no "removable" file.
            ASSERT_EQ(symlink((root + "/devices/sdz/sdz1").c_str(), (root + "/" + entry).c_str()), 0);
        }
        WindowsSettings::SetBlockDeviceRoot(root);
        EXPECT_EQ(QueryMedia(device), c.Expected) << c.Layout;
    }
    WindowsSettings::SetBlockDeviceRoot("");
    // A path that does not exist fails on opening, hence -1, and does not fall back to the fixed
    // type that a missing tree entry gives.
    EXPECT_EQ(QueryMedia(u"\\\\.\\" + Widen(file + ".missing")), -1);
}

// ---------------------------------------------------------------------------------------------
// Temporary directory and files
// ---------------------------------------------------------------------------------------------

TEST_F(WindowsServicesTest, TempPathComesFromTheSettingThenTmpdirThenTmp) {
    char16_t buffer[MAX_PATH];
    WindowsSettings::SetTempDirectory("/some/dir");
    // "/some/dir" has 9 units and the added separator makes 10. The count returned leaves out the
    // terminator, so 11 units are the least that will do.
    EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 10u);
    EXPECT_EQ(std::u16string(buffer), u"/some/dir/");
    EXPECT_EQ(GetTempPathW(11, buffer), 10u); // exactly fits with the terminator
    // A buffer one unit too small gives 0, not the size needed, so a caller can't use the result
    // to grow its buffer.
    EXPECT_EQ(GetTempPathW(10, buffer), 0u);
    EXPECT_EQ(GetTempPathW(MAX_PATH, nullptr), 0u);

    WindowsSettings::SetTempDirectory("");
    const char* saved = std::getenv("TMPDIR");
    // The value is copied before setenv, which may invalidate the pointer from getenv. After that,
    // the pointer serves just to tell whether the variable was set.
    const std::string savedValue = saved ? saved : "";
    // This value already ends in a slash and none is added: 9 units, as given.
    setenv("TMPDIR", "/env/tmp/", 1);
    EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 9u);
    EXPECT_EQ(std::u16string(buffer), u"/env/tmp/");
    unsetenv("TMPDIR");
    EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 5u);
    EXPECT_EQ(std::u16string(buffer), u"/tmp/");
    // The environment is shared by the whole process, so it is restored for later tests. If the
    // variable was not set before, the unsetenv above has already restored that.
    if (saved)
        setenv("TMPDIR", savedValue.c_str(), 1);
}

TEST_F(WindowsServicesTest, TempFilesAreNewEmptyOwnerOnlyAndUniqueAcrossThreads) {
    const std::string dir = MakeTestDirectory("temp");
    const std::u16string wideDir = Widen(dir + "/");
    constexpr int kThreads = 8, kPerThread = 40;
    // Both vectors have their full size of 8 x 40 = 320 before the threads start. Each thread
    // writes its own slots, for example t = 2, i = 5 gives k = 85, so no lock is needed; growing a
    // vector inside the threads would be a data race.
    std::vector<std::u16string> names(kThreads * kPerThread);
    std::vector<uint32_t> numbers(names.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t]() {
            for (int i = 0; i < kPerThread; ++i) {
                char16_t out[MAX_PATH];
                const size_t k = size_t(t) * kPerThread + i;
                numbers[k] = GetTempFileNameW(wideDir.c_str(), u"PSD", 0, out);
                names[k] = out;
            }
        });
    // The joins must come before names and numbers are read: they make the threads' writes visible
    // here.
    for (std::thread& thread : threads)
        thread.join();

    std::set<std::u16string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), names.size());
    // The listing must match too, since distinct names alone would not show that a file was
    // created for each of them.
    EXPECT_EQ(ListDirectory(dir).size(), names.size());
    for (size_t k = 0; k < names.size(); ++k) {
        ASSERT_NE(numbers[k], 0u);
        const std::string path = Narrow(names[k]);
        char hex[16];
        // The number is in upper-case hex without leading zeros: 0x1A gives "PSD1A.tmp".
        snprintf(hex, sizeof hex, "%X", numbers[k]);
        EXPECT_EQ(path, dir + "/PSD" + hex + ".tmp");
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_size, 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
        EXPECT_EQ(DeleteFileW(names[k].c_str()), 1);
    }
    EXPECT_TRUE(ListDirectory(dir).empty());
}

TEST_F(WindowsServicesTest, TempFileNamesFollowTheDirectoryAndPrefix) {
    const std::string dir = MakeTestDirectory("temp");
    char16_t out[MAX_PATH];
    // Without a trailing separator one is added; only three prefix units are used.
    ASSERT_NE(GetTempFileNameW(Widen(dir).c_str(), u"PSDX", 0, out), 0u);
    const std::string made = Narrow(out);
    EXPECT_EQ(made.rfind(dir + "/PSD", 0), 0u) << made;
    // The search starts after the directory, whose own path may contain an X. Hex digits and
    // ".tmp" have none, so a hit could come from nothing but the fourth prefix letter.
    EXPECT_EQ(made.find('X', dir.size()), std::string::npos) << made;
    EXPECT_EQ(DeleteFileW(out), 1);
    // A given unique number forms the name only.
    EXPECT_EQ(GetTempFileNameW(Widen(dir).c_str(), u"PSD", 0xBEEF, out), 0xBEEFu);
    EXPECT_EQ(Narrow(out), dir + "/PSDBEEF.tmp");
    EXPECT_TRUE(ListDirectory(dir).empty());
    // Through a drive letter, with the drive's separator style.
    WindowsSettings::SetDrive('T', dir, MEDIA_TYPE_FIXED);
    // The name returned keeps the drive form while the file appears in the mapped directory.
    // DeleteFileW then takes that same name, so both calls must resolve it through the same table.
    ASSERT_NE(GetTempFileNameW(u"T:\\", u"PSD", 0, out), 0u);
    EXPECT_EQ(Narrow(out).rfind("T:\\PSD", 0), 0u);
    EXPECT_EQ(ListDirectory(dir).size(), 1u);
    EXPECT_EQ(DeleteFileW(out), 1);
    EXPECT_TRUE(ListDirectory(dir).empty());
}

TEST_F(WindowsServicesTest, TempFileRefusedWhenItsPathCannotFitOrTheDirectoryIsMissing) {
    const std::string base = MakeTestDirectory("temp");
    // A directory long enough that "<dir>/PSDFFFF.tmp" passes 259 units: refused, nothing created.
    std::string dir = base + "/" + std::string(240, 'd');
    // "PSDFFFF.tmp" has 11 units and the separator 1. The loop stops at a directory length of 248
    // at the earliest, where 248 + 1 + 11 = 260 leaves no room for the terminator in MAX_PATH
    // units.
    while (dir.size() + 1 + 11 < MAX_PATH)
        dir += 'd';
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    // The preset text shows that a refused call leaves the caller's buffer as it was.
    char16_t out[MAX_PATH] = u"unchanged";
    EXPECT_EQ(GetTempFileNameW(Widen(dir + "/").c_str(), u"PSD", 0, out), 0u);
    EXPECT_EQ(std::u16string(out), u"unchanged");
    EXPECT_TRUE(ListDirectory(dir).empty());

    EXPECT_EQ(GetTempFileNameW(Widen(base + "/missing/").c_str(), u"PSD", 0, out), 0u);
    EXPECT_EQ(GetTempFileNameW(nullptr, u"PSD", 0, out), 0u);
    EXPECT_EQ(GetTempFileNameW(Widen(base).c_str(), u"PSD", 0, nullptr), 0u);
    EXPECT_EQ(GetTempFileNameW(u"Q:\\", u"PSD", 0, out), 0u);
}

TEST_F(WindowsServicesTest, DeleteFileRemovesFilesOnly) {
    const std::string file = WriteTempFile("victim.bin", {1});
    const std::string dir = MakeTestDirectory("keep");
    EXPECT_EQ(DeleteFileW(Widen(file).c_str()), 1);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(DeleteFileW(Widen(file).c_str()), 0);
    // The directory is empty, so a call that also removes directories, such as remove(), would
    // succeed here. DeleteFileW has to refuse it.
    EXPECT_EQ(DeleteFileW(Widen(dir).c_str()), 0);
    EXPECT_EQ(access(dir.c_str(), F_OK), 0);
    EXPECT_EQ(DeleteFileW(nullptr), 0);
    EXPECT_EQ(DeleteFileW(u""), 0);
}

// ---------------------------------------------------------------------------------------------
// Code pages
// ---------------------------------------------------------------------------------------------

std::u16string ToWide(uint32_t page, const std::string& bytes, uint32_t flags = 0) {
    // Two passes: the first call has no buffer and size 0 and returns the units needed, the second
    // must fill exactly that many. The length is passed explicitly, so no terminator is counted. A
    // refused conversion comes back as an empty string.
    const int32_t n = MultiByteToWideChar(page, flags, bytes.data(), int32_t(bytes.size()), nullptr, 0);
    std::u16string out(size_t(n > 0 ? n : 0), u'\0');
    if (n > 0) {
        EXPECT_EQ(MultiByteToWideChar(page, flags, bytes.data(), int32_t(bytes.size()), &out[0], n), n);
    }
    return out;
}

// Converts through the current ANSI page, so callers set the page first. The text must not contain
// a zero unit, because the conversion stops there.
std::string ToAnsi(const std::u16string& text, int32_t* result = nullptr) {
    // Four bytes per unit are more than UTF-8 needs, so neither truncation nor ERANGE can occur.
    // The filler is not zero, so the end that strlen finds is the terminator the call wrote.
    std::string out(text.size() * 4 + 1, '\xEE');
    size_t converted = 0;
    const int32_t r = wcstombs_s(&converted, &out[0], out.size(), text.c_str(), out.size() - 1);
    if (result)
        *result = r;
    EXPECT_EQ(converted, std::strlen(out.c_str()) + 1);
    return out.c_str();
}

TEST_F(WindowsServicesTest, CodePagesDecodeTheirBytes) {
    struct Case {
        uint32_t Page;
        std::string Bytes;
        std::u16string Expected;
    };
    // Page 1252 turns 0x80 into the euro sign but passes 0x81, which has no character there,
    // through as U+0081; 28591 maps bytes to equal code points. The literal with 0xFF is split
    // because "\xffb" would be read as one escape.
    const Case cases[] = {
        {1252,
         "A\x80\x9f\x81\x8a\x99\xa0\xe9\xff",
         {u'A', 0x20AC, 0x0178, 0x0081, 0x0160, 0x2122, 0xA0, 0xE9, 0xFF}},
        {28591, "A\x80\x9f\xe9", {u'A', 0x80, 0x9F, 0xE9}},
        {65001, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {u'A', 0xE9, 0x20AC, 0xD83D, 0xDE00}},
        {65001,
         "a\xff"
         "b",
         {u'a', 0xFFFD, u'b'}},
        {65001, "\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}}, // above U+10FFFF
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToWide(c.Page, c.Bytes), c.Expected) << c.Page << " " << c.Bytes;
    // MB_ERR_INVALID_CHARS refuses ill-formed UTF-8; unknown pages are refused.
    EXPECT_EQ(MultiByteToWideChar(65001, 0x8, "a\xff", 2, nullptr, 0), 0);
    EXPECT_EQ(MultiByteToWideChar(437, 0, "a", 1, nullptr, 0), 0);
}

TEST_F(WindowsServicesTest, MultiByteToWideCharFollowsTheSystemSizeRules) {
    char16_t out[8] = {};
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4); // the terminator counts
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, out, 4), 4);
    EXPECT_EQ(std::u16string(out), u"abc");
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, out, 3), 0);   // too small
    // With an explicit length the output is just those units. They are compared one by one because
    // nothing guarantees a terminator after them.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcdef", 2, out, 8), 2); // no terminator added
    EXPECT_EQ(out[0], u'a');
    EXPECT_EQ(out[1], u'b');
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 0, out, 8), 0);
    // -1 is the one negative length with a meaning; 0 and -2 are both refused.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -2, out, 8), 0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, 3, out, 8), 0);
    // Measuring needs a size of 0. A missing buffer together with a size of 8 is an error.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 8), 0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, out, -1), 0);

    // CP_ACP follows the configured ANSI page; an unsupported page leaves it unchanged.
    EXPECT_EQ(WindowsSettings::AnsiCodePage(), 1252u);
    EXPECT_EQ(ToWide(CP_ACP, "\x80"), std::u16string(1, 0x20AC));
    WindowsSettings::SetAnsiCodePage(28591);
    EXPECT_EQ(ToWide(CP_ACP, "\x80"), std::u16string(1, 0x80));
    WindowsSettings::SetAnsiCodePage(437);
    EXPECT_EQ(WindowsSettings::AnsiCodePage(), 28591u);
    WindowsSettings::SetAnsiCodePage(65001);
    EXPECT_EQ(ToWide(CP_ACP, "\xe2\x82\xac"), std::u16string(1, 0x20AC));
}

TEST_F(WindowsServicesTest, SingleBytePagesRoundTripEveryByte) {
    for (uint32_t page : {1252u, 28591u}) {
        WindowsSettings::SetAnsiCodePage(page);
        std::string all;
        // Starts at 1 because wcstombs_s stops at a zero. The other 255 bytes include those
        // without a character in 1252, such as 0x81, which must survive both ways as well.
        for (int b = 1; b < 256; ++b)
            all.push_back(char(b));
        const std::u16string wide = ToWide(CP_ACP, all);
        ASSERT_EQ(wide.size(), all.size());
        EXPECT_EQ(ToAnsi(wide), all) << page;
    }
}

TEST_F(WindowsServicesTest, WideToAnsiReplacesWhatThePageCannotHold) {
    struct Case {
        uint32_t Page;
        std::u16string Text;
        std::string Expected;
    };
    // In 1252 the byte 0x80 belongs to the euro sign, so U+0080 has no byte left and becomes '?'.
    // A surrogate pair is one character and gives one '?', while two lone surrogates give two.
    const Case cases[] = {
        {1252, {0x20AC, 0x0178, 0x2122, 0xE9}, "\x80\x9f\x99\xe9"},
        {1252, {u'a', 0x0080, 0x009F, 0x4E2D, u'b'}, "a???b"}, // C1 controls 0x80/0x9F are not in 1252
        {1252, {0xD83D, 0xDE00, u'x'}, "?x"},                  // one '?' for the pair
        {1252, {0xD800, u'x', 0xDC00}, "?x?"},                 // unpaired surrogates
        {28591, {0x80, 0xFF, 0x100, 0x20AC}, "\x80\xff??"},
        {65001, {u'A', 0xE9, 0xD83D, 0xDE00}, "A\xc3\xa9\xf0\x9f\x98\x80"},
        {65001, {0xDC00}, "?"},
    };
    for (const Case& c : cases) {
        WindowsSettings::SetAnsiCodePage(c.Page);
        // Starts at -1 so that the 0 checked below must come from the call: replacing characters
        // counts as success.
        int32_t result = -1;
        EXPECT_EQ(ToAnsi(c.Text, &result), c.Expected) << c.Page;
        EXPECT_EQ(result, 0);
    }
}

TEST_F(WindowsServicesTest, WideToAnsiFollowsTheBoundedSizeRules) {
    const std::u16string text = u"abcdef";
    char out[8];
    size_t converted = 99;
    // count stops the conversion; the result is terminated and counts its terminator.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(wcstombs_s(&converted, out, sizeof out, text.c_str(), 3), 0);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(converted, 4u);
    // The whole text when it fits with its terminator.
    EXPECT_EQ(wcstombs_s(&converted, out, 7, text.c_str(), 6), 0);
    EXPECT_STREQ(out, "abcdef");
    EXPECT_EQ(converted, 7u);
    // Allowed by count but not by the buffer: ERANGE, the buffer cleared.
    std::memset(out, 'x', sizeof out);
    // Six characters need seven bytes with the terminator. Unlike a small count, a small buffer
    // does not shorten the text but fails.
    EXPECT_EQ(wcstombs_s(&converted, out, 6, text.c_str(), 6), ERANGE);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[5], 0);
    EXPECT_EQ(converted, 0u);
    // _TRUNCATE fills the buffer and reports the cut.
    EXPECT_EQ(wcstombs_s(&converted, out, 4, text.c_str(), size_t(-1)), 80);
    // Four bytes hold three characters and the terminator. The return value is not 0, yet the
    // buffer is usable, unlike after ERANGE.
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(converted, 4u);
    // A multi-byte character is never split by count.
    WindowsSettings::SetAnsiCodePage(65001);
    const std::u16string euro = u"a\u20ac";
    // Count is in bytes of output: 'a' takes 1 and the euro sign 3, together 4, which exceeds 3.
    // The euro sign is left out whole, and converted is 1 plus the terminator.
    EXPECT_EQ(wcstombs_s(&converted, out, sizeof out, euro.c_str(), 3), 0);
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(converted, 2u);
    // Measuring: no destination, size 0.
    EXPECT_EQ(wcstombs_s(&converted, nullptr, 0, euro.c_str(), 0), 0);
    // 1 + 3 bytes plus the terminator. The count of 0 places no limit on measuring.
    EXPECT_EQ(converted, 5u);
    // Invalid arguments.
    EXPECT_EQ(wcstombs_s(&converted, nullptr, 4, euro.c_str(), 3), EINVAL);
    EXPECT_EQ(wcstombs_s(&converted, out, 0, euro.c_str(), 3), EINVAL);
    // A non-zero first byte makes the check below prove that a missing source still leaves an
    // empty string in a valid buffer.
    out[0] = 'x';
    EXPECT_EQ(wcstombs_s(&converted, out, sizeof out, nullptr, 3), EINVAL);
    EXPECT_EQ(out[0], 0);
}

// ---------------------------------------------------------------------------------------------
// Bounded C runtime functions
// ---------------------------------------------------------------------------------------------

TEST_F(WindowsServicesTest, WcscpySCopiesWholeStringsOrNothing) {
    struct Case {
        const char16_t* Source;
        size_t Units;
        int32_t Result;
        std::u16string Expected;
    };
    // Units includes the terminator: "abcd" needs 5 and fails with 4. Both failures leave an empty
    // string, so a caller that ignores the result does not read old text.
    const Case cases[] = {
        {u"abc", 8, 0, u"abc"},    {u"abc", 4, 0, u"abc"}, // exactly fits with the terminator
        {u"abcd", 4, ERANGE, u""}, {u"", 1, 0, u""},       {nullptr, 4, EINVAL, u""},
    };
    for (const Case& c : cases) {
        char16_t out[8] = u"zzzzzzz";
        EXPECT_EQ(wcscpy_s(out, c.Units, c.Source), c.Result);
        EXPECT_EQ(std::u16string(out), c.Expected);
        // The array holds seven 'z' and a terminator, so there is a 'z' to check at out[Units] for
        // sizes below 7. With 8 units nothing lies past the bound.
        if (c.Units < 7) {
            EXPECT_EQ(out[c.Units], u'z'); // nothing written past the bound
        }
    }
    char16_t out[4] = u"zzz";
    EXPECT_EQ(wcscpy_s(nullptr, 4, u"a"), EINVAL);
    EXPECT_EQ(wcscpy_s(out, 0, u"a"), EINVAL);
    // With a size of 0 not even the terminator may be written, so the buffer stays as it was.
    EXPECT_EQ(out[0], u'z');
}

TEST_F(WindowsServicesTest, SprintfSFormatsOrLeavesAnEmptyBuffer) {
    char out[8];
    // "VEXA" and a field of width 3 make 7 characters, which with the terminator fill the 8 bytes
    // exactly. The number 1000 widens the field to 4 and no longer fits, so the buffer is emptied,
    // not cut.
    EXPECT_EQ(sprintf_s(out, sizeof out, "VEXA%3d", 0), 7);
    EXPECT_STREQ(out, "VEXA  0");
    EXPECT_EQ(sprintf_s(out, sizeof out, "VEXA%3d", 1000), -1);
    EXPECT_STREQ(out, "");
    // An empty result is a success of length 0; failure is -1, so callers must test for a negative
    // value and not for zero.
    EXPECT_EQ(sprintf_s(out, sizeof out, "%s", ""), 0);
    EXPECT_EQ(sprintf_s(nullptr, 8, "x"), -1);
    EXPECT_EQ(sprintf_s(out, 0, "x"), -1);
}

} // namespace
