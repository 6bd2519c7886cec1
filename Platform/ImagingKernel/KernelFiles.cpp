// Redirected files of the stand-in imaging kernel: POSIX files behind a small per-handle page
// cache, and memory-backed handles (anonymous buffers and named "mem:" entries).
//
// The codec positions the file before nearly every small read or write (two cursors per channel,
// one over the row byte-count table and one over the packed rows), so every handle keeps a few
// pages of the file in user space and seeks are pure bookkeeping. What a caller sees is exactly
// what plain read/write/lseek on the file would give: positions past the end are allowed, a read
// there returns 0 bytes, a write there extends the file with zeros, and reads see earlier writes.
#include "Platform/ImagingKernel/KernelInternal.h"
#include "Platform/WindowsServices/WindowsSettings.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr int32_t OPEN_ACCESS_MASK = 0x3;
constexpr int32_t OPEN_WRONLY = 0x1;
constexpr int32_t OPEN_APPEND = 0x8;
constexpr int32_t OPEN_EXCL = 0x400;

// 128 KiB pages: a row-by-row reader of several planes costs one system read per 128 KiB of each plane,
// and 32 pages (4 MiB) keep every cursor of a many-channel document in its own page.
constexpr int64_t PAGE_BYTES = 128 * 1024;
constexpr size_t MAX_PAGES = 32;
// Page buffers start on a memory page, as the file pages they hold do: the system's copy into a buffer
// misaligned against its source (malloc's 16-byte offset) runs several times slower.
constexpr size_t PAGE_ALIGNMENT = 4096;
// Transfers at least this long bypass the pages.
constexpr uint64_t DIRECT_BYTES = 4 * PAGE_BYTES;
// Writes never reach past this offset (the largest file common file systems take); a write
// there fails at once, as the system call would, instead of failing later when pages are flushed.
constexpr uint64_t MAX_DISK_END = uint64_t(1) << 43;
// A memory file never grows beyond this (a seek far past the end followed by a write would
// otherwise ask for an absurd buffer).
constexpr uint64_t MAX_MEMORY_FILE_BYTES = uint64_t(1) << 33;

bool AddPosition(int64_t base, int64_t offset, int64_t* result) {
    return !__builtin_add_overflow(base, offset, result) && *result >= 0;
}

// Where a seek lands from position in a file of size bytes: the new position, or -1 for an unknown origin,
// an overflow or a place before the start.
template <typename SizeOf> int64_t SeekTarget(int64_t offset, int32_t origin, int64_t position, SizeOf size) {
    int64_t base;
    switch (origin) {
    case SEEK_FROM_START:
        base = 0;
        break;
    case SEEK_FROM_CURRENT:
        base = position;
        break;
    case SEEK_FROM_END:
        base = size();
        break;
    default:
        return -1;
    }
    int64_t target;
    return AddPosition(base, offset, &target) ? target : -1;
}

class RedirectedFile {
  public:
    virtual ~RedirectedFile() = default;
    virtual uint64_t Read(void* buffer, uint64_t count) = 0;
    virtual uint64_t Write(const void* buffer, uint64_t count) = 0;
    virtual int64_t Seek(int64_t offset, int32_t origin) = 0;
    virtual int32_t Close() = 0;
    std::mutex Lock;
    bool Closed = false; // under Lock: set by V_RedirectedClose, seen by threads that still hold the file
};

// ---------------------------------------------------------------------------------------------
// POSIX file with a page cache.
// ---------------------------------------------------------------------------------------------
// Page buffers of closed handles wait here for the next handle, so that every open does not start with
// fresh memory the system must fault in and clear; at most one handle's worth is kept.
struct PagePool {
    std::mutex Lock;
    std::vector<uint8_t*> Free;
};

PagePool& Pool() {
    static PagePool* pool = new PagePool; // never destroyed: handles may close during exit
    return *pool;
}

uint8_t* AcquirePageBuffer() {
    PagePool& pool = Pool();
    {
        std::lock_guard<std::mutex> guard(pool.Lock);
        if (!pool.Free.empty()) {
            uint8_t* block = pool.Free.back();
            pool.Free.pop_back();
            return block;
        }
    }
    return static_cast<uint8_t*>(std::aligned_alloc(PAGE_ALIGNMENT, PAGE_BYTES));
}

void ReleasePageBuffer(uint8_t* block) {
    PagePool& pool = Pool();
    {
        std::lock_guard<std::mutex> guard(pool.Lock);
        if (pool.Free.size() < MAX_PAGES) {
            try {
                pool.Free.push_back(block);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    std::free(block);
}

int64_t ReadFully(int fd, uint8_t* buffer, uint64_t count, int64_t offset) {
    uint64_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, buffer + done, size_t(count - done), off_t(offset + int64_t(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done ? int64_t(done) : -1;
        if (n == 0)
            break;
        done += uint64_t(n);
    }
    return int64_t(done);
}

int64_t WriteFully(int fd, const uint8_t* buffer, uint64_t count, int64_t offset) {
    uint64_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd, buffer + done, size_t(count - done), off_t(offset + int64_t(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done ? int64_t(done) : -1;
        done += uint64_t(n);
    }
    return int64_t(done);
}

class DiskFile : public RedirectedFile {
  public:
    DiskFile(int fd, bool canRead, bool canWrite, bool append, bool direct, int64_t size)
        : Fd(fd), CanRead(canRead), CanWrite(canWrite), Append(append), Direct(direct), LogicalSize(size),
          PhysicalSize(size) {}

    ~DiskFile() override {
        if (Fd >= 0)
            ::close(Fd);
    }

    uint64_t Read(void* buffer, uint64_t count) override {
        if (!CanRead || count == 0 || Position >= LogicalSize)
            return 0;
        uint64_t available = std::min<uint64_t>(count, uint64_t(LogicalSize - Position));
        uint8_t* out = static_cast<uint8_t*>(buffer);
        if (Direct || available >= DIRECT_BYTES) {
            // After a flush the file on disk holds every byte written so far.
            if (!FlushAll())
                return 0;
            int64_t n = ReadFully(Fd, out, available, Position);
            if (n <= 0)
                return 0;
            Position += n;
            return uint64_t(n);
        }
        uint64_t done = 0;
        while (done < available) {
            Page* page = GetPage(Position / PAGE_BYTES);
            if (!page)
                break;
            int64_t inPage = Position - page->Start;
            uint64_t chunk = std::min<uint64_t>(available - done, uint64_t(PAGE_BYTES - inPage));
            std::memcpy(out + done, page->Data.get() + inPage, chunk);
            done += chunk;
            Position += int64_t(chunk);
        }
        return done;
    }

    uint64_t Write(const void* buffer, uint64_t count) override {
        if (!CanWrite || count == 0)
            return 0;
        if (Append)
            Position = LogicalSize;
        if (uint64_t(Position) > MAX_DISK_END || count > MAX_DISK_END - uint64_t(Position))
            return 0;
        const uint8_t* in = static_cast<const uint8_t*>(buffer);
        if (Direct || count >= DIRECT_BYTES) {
            if (!FlushAll())
                return 0;
            DropPages(Position, Position + int64_t(count));
            int64_t n = WriteFully(Fd, in, count, Position);
            if (n <= 0)
                return 0;
            Position += n;
            PhysicalSize = std::max(PhysicalSize, Position);
            LogicalSize = std::max(LogicalSize, Position);
            return uint64_t(n);
        }
        uint64_t done = 0;
        while (done < count) {
            Page* page = GetPage(Position / PAGE_BYTES);
            if (!page)
                break;
            uint32_t inPage = uint32_t(Position - page->Start);
            uint64_t chunk = std::min<uint64_t>(count - done, uint64_t(PAGE_BYTES - inPage));
            std::memcpy(page->Data.get() + inPage, in + done, chunk);
            if (page->DirtyHi == page->DirtyLo) {
                page->DirtyLo = inPage;
                page->DirtyHi = inPage + uint32_t(chunk);
            } else {
                page->DirtyLo = std::min(page->DirtyLo, inPage);
                page->DirtyHi = std::max(page->DirtyHi, inPage + uint32_t(chunk));
            }
            done += chunk;
            Position += int64_t(chunk);
            LogicalSize = std::max(LogicalSize, Position);
        }
        return done;
    }

    int64_t Seek(int64_t offset, int32_t origin) override {
        const int64_t target = SeekTarget(offset, origin, Position, [this] { return LogicalSize; });
        if (target >= 0)
            Position = target;
        return target;
    }

    int32_t Close() override {
        bool flushed = FlushAll();
        int rc = ::close(Fd);
        Fd = -1;
        // The pages go back to the pool now, even while another thread still remembers this file.
        LastHit = nullptr;
        Index.clear();
        Pages.clear();
        return flushed && rc == 0 ? RESULT_SUCCESS : RESULT_WRITE_FAILED;
    }

  private:
    struct PoolRelease {
        void operator()(uint8_t* block) const { ReleasePageBuffer(block); }
    };
    struct Page {
        int64_t Start = -1;
        std::unique_ptr<uint8_t, PoolRelease> Data;
        uint32_t DirtyLo = 0;
        uint32_t DirtyHi = 0;
        uint64_t LastUse = 0;
    };

    bool FlushPage(Page& page) {
        if (page.DirtyHi == page.DirtyLo)
            return true;
        uint64_t length = page.DirtyHi - page.DirtyLo;
        int64_t n = WriteFully(Fd, page.Data.get() + page.DirtyLo, length, page.Start + page.DirtyLo);
        if (n != int64_t(length))
            return false;
        PhysicalSize = std::max(PhysicalSize, page.Start + int64_t(page.DirtyHi));
        page.DirtyLo = page.DirtyHi = 0;
        return true;
    }

    bool FlushAll() {
        bool ok = true;
        for (Page& page : Pages)
            ok = FlushPage(page) && ok;
        return ok;
    }

    void DropPages(int64_t from, int64_t to) {
        for (size_t i = 0; i < Pages.size(); ++i) {
            Page& page = Pages[i];
            if (page.Start >= 0 && page.Start < to && page.Start + PAGE_BYTES > from) {
                Index.erase(page.Start / PAGE_BYTES);
                page.Start = -1;
                page.LastUse = 0;
            }
        }
        LastHit = nullptr;
    }

    Page* GetPage(int64_t pageNumber) {
        ++Clock;
        if (LastHit && LastHit->Start == pageNumber * PAGE_BYTES) {
            LastHit->LastUse = Clock;
            return LastHit;
        }
        auto it = Index.find(pageNumber);
        if (it != Index.end()) {
            LastHit = &Pages[it->second];
            LastHit->LastUse = Clock;
            return LastHit;
        }
        size_t slot = Pages.size();
        if (Pages.size() < MAX_PAGES) {
            Pages.emplace_back();
            Pages.back().Data.reset(AcquirePageBuffer());
            if (!Pages.back().Data) {
                Pages.pop_back();
                return nullptr;
            }
        } else {
            slot = 0;
            for (size_t i = 1; i < Pages.size(); ++i)
                if (Pages[i].LastUse < Pages[slot].LastUse)
                    slot = i;
            if (!FlushPage(Pages[slot]))
                return nullptr;
            if (Pages[slot].Start >= 0)
                Index.erase(Pages[slot].Start / PAGE_BYTES);
            Pages[slot].Start = -1;
        }
        // Slots may have moved when the vector grew.
        LastHit = nullptr;
        Page& page = Pages[slot];
        int64_t start = pageNumber * PAGE_BYTES;
        int64_t loaded = 0;
        if (start < PhysicalSize) {
            loaded =
                ReadFully(Fd, page.Data.get(), uint64_t(std::min(PAGE_BYTES, PhysicalSize - start)), start);
            if (loaded < 0)
                return nullptr;
        }
        // Bytes past the end of the file read as the zeros a later write would leave there.
        std::memset(page.Data.get() + loaded, 0, size_t(PAGE_BYTES - loaded));
        page.Start = start;
        page.DirtyLo = page.DirtyHi = 0;
        page.LastUse = Clock;
        Index[pageNumber] = slot;
        LastHit = &page;
        return &page;
    }

    int Fd;
    bool CanRead;
    bool CanWrite;
    bool Append;
    bool Direct;
    int64_t Position = 0;
    int64_t LogicalSize;  // size including bytes still in dirty pages
    int64_t PhysicalSize; // size of the file on disk as far as this handle knows
    std::vector<Page> Pages;
    std::unordered_map<int64_t, size_t> Index;
    Page* LastHit = nullptr;
    uint64_t Clock = 0;
};

// ---------------------------------------------------------------------------------------------
// Memory files.
// ---------------------------------------------------------------------------------------------
struct MemoryBlob {
    std::mutex Lock;
    std::vector<uint8_t> Bytes;
};

class MemoryFile : public RedirectedFile {
  public:
    MemoryFile(std::shared_ptr<MemoryBlob> blob, bool canRead, bool canWrite, bool append)
        : Blob(std::move(blob)), CanRead(canRead), CanWrite(canWrite), Append(append) {}

    uint64_t Read(void* buffer, uint64_t count) override {
        std::lock_guard<std::mutex> guard(Blob->Lock);
        uint64_t size = Blob->Bytes.size();
        if (!CanRead || count == 0 || uint64_t(Position) >= size)
            return 0;
        uint64_t n = std::min<uint64_t>(count, size - uint64_t(Position));
        std::memcpy(buffer, Blob->Bytes.data() + Position, n);
        Position += int64_t(n);
        return n;
    }

    uint64_t Write(const void* buffer, uint64_t count) override {
        std::lock_guard<std::mutex> guard(Blob->Lock);
        if (!CanWrite || count == 0)
            return 0;
        if (Append)
            Position = int64_t(Blob->Bytes.size());
        if (uint64_t(Position) > MAX_MEMORY_FILE_BYTES || count > MAX_MEMORY_FILE_BYTES - uint64_t(Position))
            return 0;
        uint64_t end = uint64_t(Position) + count;
        try {
            if (end > Blob->Bytes.size())
                Blob->Bytes.resize(end, 0);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        std::memcpy(Blob->Bytes.data() + Position, buffer, count);
        Position = int64_t(end);
        return count;
    }

    int64_t Seek(int64_t offset, int32_t origin) override {
        const int64_t target = SeekTarget(offset, origin, Position, [this] {
            std::lock_guard<std::mutex> guard(Blob->Lock);
            return int64_t(Blob->Bytes.size());
        });
        if (target >= 0)
            Position = target;
        return target;
    }

    int32_t Close() override { return RESULT_SUCCESS; }

    std::vector<uint8_t> Contents() {
        std::lock_guard<std::mutex> guard(Blob->Lock);
        return Blob->Bytes;
    }

  private:
    std::shared_ptr<MemoryBlob> Blob;
    bool CanRead;
    bool CanWrite;
    bool Append;
    int64_t Position = 0;
};

// ---------------------------------------------------------------------------------------------
// Handle table, registry of named memory files, counters and faults.
// ---------------------------------------------------------------------------------------------
struct FileState {
    std::mutex Lock;
    std::unordered_map<REDIRECTED_HANDLE, std::shared_ptr<RedirectedFile>> Handles;
    REDIRECTED_HANDLE NextHandle = 16;
    std::map<std::string, std::shared_ptr<MemoryBlob>> Registry;
    uint64_t OpenCount = 0;
    uint64_t FailOpenAt = 0; // absolute call numbers, 0 = disarmed
    // Transfers are counted without the lock: they run for every small read and write.
    std::atomic<uint64_t> ReadCount{0};
    std::atomic<uint64_t> WriteCount{0};
    std::atomic<uint64_t> ShortReadAt{0};
    std::atomic<uint64_t> ShortWriteAt{0};
};

FileState& State() {
    static FileState* state = new FileState;
    return *state;
}

REDIRECTED_HANDLE AddHandle(std::shared_ptr<RedirectedFile> file) {
    FileState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    REDIRECTED_HANDLE handle = s.NextHandle++;
    s.Handles.emplace(handle, std::move(file));
    return handle;
}

std::shared_ptr<RedirectedFile> FindHandle(REDIRECTED_HANDLE handle) {
    FileState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    auto it = s.Handles.find(handle);
    return it == s.Handles.end() ? nullptr : it->second;
}

// The file of a handle. Each thread remembers the last handle it used, so that the row-by-row seeks
// and transfers of one file take no table lock; handles are never reused, and a file closed meanwhile
// says so through Closed. The result stays valid while the thread's next lookup has not replaced it.
struct LastUsedFile {
    REDIRECTED_HANDLE Handle = INVALID_REDIRECTED_HANDLE;
    std::shared_ptr<RedirectedFile> File;
};
thread_local LastUsedFile LastUsed;

RedirectedFile* LookUp(REDIRECTED_HANDLE handle) {
    if (LastUsed.Handle == handle && LastUsed.File)
        return LastUsed.File.get();
    std::shared_ptr<RedirectedFile> file = FindHandle(handle);
    if (!file)
        return nullptr;
    LastUsed.Handle = handle;
    LastUsed.File = std::move(file);
    return LastUsed.File.get();
}

// Counts a read or write call and tells whether the armed short transfer hits it.
bool CountTransfer(bool write) {
    FileState& s = State();
    std::atomic<uint64_t>& count = write ? s.WriteCount : s.ReadCount;
    std::atomic<uint64_t>& at = write ? s.ShortWriteAt : s.ShortReadAt;
    const uint64_t n = count.fetch_add(1) + 1;
    uint64_t armed = at.load();
    return armed != 0 && n == armed && at.compare_exchange_strong(armed, 0);
}

// UTF-16 to UTF-8 for memory file names; false on broken surrogates.
bool NameToUtf8(const char16_t* text, std::string* out) {
    out->clear();
    for (size_t i = 0; text[i]; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            uint32_t low = text[i + 1];
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out->push_back(char(c));
        } else if (c < 0x800) {
            out->push_back(char(0xC0 | (c >> 6)));
            out->push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out->push_back(char(0xE0 | (c >> 12)));
            out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(char(0x80 | (c & 0x3F)));
        } else {
            out->push_back(char(0xF0 | (c >> 18)));
            out->push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

bool StartsWithMem(const char16_t* path) {
    return path[0] == u'm' && path[1] == u'e' && path[2] == u'm' && path[3] == u':';
}

REDIRECTED_HANDLE OpenNamedMemoryFile(const char16_t* name, int32_t flags) {
    std::string key;
    if (!NameToUtf8(name, &key))
        return INVALID_REDIRECTED_HANDLE;
    int32_t access = flags & OPEN_ACCESS_MASK;
    bool canRead = access != OPEN_WRONLY;
    bool canWrite = access != REDIRECT_OPEN_READ;
    std::shared_ptr<MemoryBlob> blob;
    {
        FileState& s = State();
        std::lock_guard<std::mutex> guard(s.Lock);
        auto it = s.Registry.find(key);
        if (it == s.Registry.end()) {
            if (!(flags & REDIRECT_OPEN_CREATE))
                return INVALID_REDIRECTED_HANDLE;
            blob = std::make_shared<MemoryBlob>();
            s.Registry[key] = blob;
        } else {
            if ((flags & REDIRECT_OPEN_CREATE) && (flags & OPEN_EXCL))
                return INVALID_REDIRECTED_HANDLE;
            blob = it->second;
            if ((flags & REDIRECT_OPEN_TRUNC) && canWrite) {
                std::lock_guard<std::mutex> blobGuard(blob->Lock);
                blob->Bytes.clear();
            }
        }
    }
    return AddHandle(std::make_shared<MemoryFile>(blob, canRead, canWrite, (flags & OPEN_APPEND) != 0));
}

REDIRECTED_HANDLE OpenDiskFile(const char16_t* path, int32_t flags, int32_t mode) {
    std::string posixPath;
    if (!WindowsSettings::ResolvePath(path, &posixPath) || posixPath.empty())
        return INVALID_REDIRECTED_HANDLE;
    int32_t access = flags & OPEN_ACCESS_MASK;
    if (access == OPEN_ACCESS_MASK)
        return INVALID_REDIRECTED_HANDLE;
    // Only plain files and devices: a directory or a pipe is never a document.
    struct stat info;
    if (::stat(posixPath.c_str(), &info) == 0 &&
        (S_ISDIR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)))
        return INVALID_REDIRECTED_HANDLE;

    int extra = O_CLOEXEC;
    if (flags & REDIRECT_OPEN_CREATE)
        extra |= O_CREAT;
    if (flags & REDIRECT_OPEN_TRUNC)
        extra |= O_TRUNC;
    if ((flags & OPEN_EXCL) && (flags & REDIRECT_OPEN_CREATE))
        extra |= O_EXCL;
    // The C runtime creates a read-only file when the write permission is not asked for.
    mode_t permissions = (mode & REDIRECT_MODE_WRITE) ? 0666 : 0444;

    bool canRead = access != OPEN_WRONLY;
    bool canWrite = access != REDIRECT_OPEN_READ;
    bool direct = false;
    int fd;
    if (access == OPEN_WRONLY) {
        // The page cache needs to read what it does not overwrite; fall back to unbuffered
        // writes when the file cannot be read.
        fd = ::open(posixPath.c_str(), O_RDWR | extra, permissions);
        if (fd < 0 && errno == EACCES) {
            fd = ::open(posixPath.c_str(), O_WRONLY | extra, permissions);
            direct = true;
        }
    } else {
        fd = ::open(posixPath.c_str(), (access == REDIRECT_OPEN_RDWR ? O_RDWR : O_RDONLY) | extra,
                    permissions);
    }
    if (fd < 0)
        return INVALID_REDIRECTED_HANDLE;
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return INVALID_REDIRECTED_HANDLE;
    }
    if (!S_ISREG(info.st_mode))
        direct = true;
    int64_t size = S_ISREG(info.st_mode) ? int64_t(info.st_size) : 0;
    if (!S_ISREG(info.st_mode))
        size = std::numeric_limits<int64_t>::max();
    try {
        return AddHandle(
            std::make_shared<DiskFile>(fd, canRead, canWrite, (flags & OPEN_APPEND) != 0, direct, size));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return INVALID_REDIRECTED_HANDLE;
    }
}

} // namespace

REDIRECTED_HANDLE V_RedirectedOpen(const char16_t* path, int32_t flags, int32_t mode) {
    {
        FileState& s = State();
        std::lock_guard<std::mutex> guard(s.Lock);
        ++s.OpenCount;
        if (s.FailOpenAt != 0 && s.OpenCount == s.FailOpenAt) {
            s.FailOpenAt = 0;
            return INVALID_REDIRECTED_HANDLE;
        }
    }
    if (!path || !path[0])
        return INVALID_REDIRECTED_HANDLE;
    if (StartsWithMem(path))
        return OpenNamedMemoryFile(path + 4, flags);
    return OpenDiskFile(path, flags, mode);
}

uint32_t V_RedirectedRead(REDIRECTED_HANDLE file, void* buffer, uint32_t count) {
    const bool shortRead = CountTransfer(false);
    RedirectedFile* f = LookUp(file);
    if (!f || (!buffer && count))
        return 0;
    if (shortRead)
        count /= 2;
    std::lock_guard<std::mutex> guard(f->Lock);
    return f->Closed ? 0 : uint32_t(f->Read(buffer, count));
}

uint32_t V_RedirectedReadAt(REDIRECTED_HANDLE file, uint64_t offset, void* buffer, uint32_t count) {
    const bool shortRead = CountTransfer(false);
    RedirectedFile* f = LookUp(file);
    if (!f || (!buffer && count) || offset > uint64_t(std::numeric_limits<int64_t>::max()))
        return 0;
    if (shortRead)
        count /= 2;
    std::lock_guard<std::mutex> guard(f->Lock);
    if (f->Closed)
        return 0;
    // The handle's position is where it was: another thread may be between a seek and a read of its own.
    const int64_t position = f->Seek(0, SEEK_FROM_CURRENT);
    if (position < 0 || f->Seek(int64_t(offset), SEEK_FROM_START) < 0)
        return 0;
    const uint64_t moved = f->Read(buffer, count);
    f->Seek(position, SEEK_FROM_START);
    return uint32_t(moved);
}

uint64_t V_RedirectedWriteBig(REDIRECTED_HANDLE file, const void* buffer, uint64_t count) {
    const bool shortWrite = CountTransfer(true);
    RedirectedFile* f = LookUp(file);
    if (!f || (!buffer && count))
        return 0;
    if (shortWrite)
        count /= 2;
    std::lock_guard<std::mutex> guard(f->Lock);
    return f->Closed ? 0 : f->Write(buffer, count);
}

uint32_t V_RedirectedWrite(REDIRECTED_HANDLE file, const void* buffer, uint32_t count) {
    return uint32_t(V_RedirectedWriteBig(file, buffer, count));
}

int64_t V_RedirectedSeek(REDIRECTED_HANDLE file, int64_t offset, int32_t origin) {
    RedirectedFile* f = LookUp(file);
    if (!f)
        return -1;
    std::lock_guard<std::mutex> guard(f->Lock);
    return f->Closed ? -1 : f->Seek(offset, origin);
}

int64_t V_RedirectedSeekBig(REDIRECTED_HANDLE file, int64_t offset, int32_t origin) {
    // This kernel's positions are 64-bit on both seeks; hosts whose V_RedirectedSeek stops at 2 GiB
    // provide this one for large documents.
    return V_RedirectedSeek(file, offset, origin);
}

int32_t V_RedirectedClose(REDIRECTED_HANDLE file) {
    std::shared_ptr<RedirectedFile> f;
    {
        FileState& s = State();
        std::lock_guard<std::mutex> guard(s.Lock);
        auto it = s.Handles.find(file);
        if (it == s.Handles.end())
            return KERNEL_ERROR_INVALID_PARAMETER;
        f = std::move(it->second);
        s.Handles.erase(it);
    }
    if (LastUsed.Handle == file)
        LastUsed = LastUsedFile{};
    std::lock_guard<std::mutex> guard(f->Lock);
    f->Closed = true;
    return f->Close();
}

namespace KernelControl {

void ShortReadAt(uint64_t n) {
    FileState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.ShortReadAt = n == 0 ? 0 : s.ReadCount + n;
}

void ShortWriteAt(uint64_t n) {
    FileState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.ShortWriteAt = n == 0 ? 0 : s.WriteCount + n;
}

void FailOpenAt(uint64_t n) {
    FileState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.FailOpenAt = n == 0 ? 0 : s.OpenCount + n;
}

void ClearFaults() {
    {
        FileState& s = State();
        std::lock_guard<std::mutex> guard(s.Lock);
        s.FailOpenAt = s.ShortReadAt = s.ShortWriteAt = 0;
    }
    KernelInternal::ClearAllocationFault();
}

uint64_t ReadCount() {
    FileState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    return s.ReadCount;
}

uint64_t WriteCount() {
    FileState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    return s.WriteCount;
}

uint64_t OpenCount() {
    FileState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    return s.OpenCount;
}

int32_t OpenHandleCount() {
    FileState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    return int32_t(s.Handles.size());
}

REDIRECTED_HANDLE OpenMemoryFile(const void* data, uint64_t size) {
    if (!data && size)
        return INVALID_REDIRECTED_HANDLE;
    try {
        auto blob = std::make_shared<MemoryBlob>();
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        if (size)
            blob->Bytes.assign(bytes, bytes + size);
        return AddHandle(std::make_shared<MemoryFile>(std::move(blob), true, false, false));
    } catch (const std::bad_alloc&) {
        return INVALID_REDIRECTED_HANDLE;
    }
}

REDIRECTED_HANDLE CreateMemoryFile() {
    return AddHandle(std::make_shared<MemoryFile>(std::make_shared<MemoryBlob>(), true, true, false));
}

std::vector<uint8_t> MemoryFileContents(REDIRECTED_HANDLE file) {
    std::shared_ptr<RedirectedFile> f = FindHandle(file);
    auto* memory = dynamic_cast<MemoryFile*>(f.get());
    return memory ? memory->Contents() : std::vector<uint8_t>();
}

void RegisterMemoryFile(const std::string& name, std::vector<uint8_t> data) {
    auto blob = std::make_shared<MemoryBlob>();
    blob->Bytes = std::move(data);
    FileState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Registry[name] = std::move(blob);
}

std::vector<uint8_t> RegisteredMemoryFile(const std::string& name) {
    std::shared_ptr<MemoryBlob> blob;
    {
        FileState& s = State();
        std::lock_guard<std::mutex> guard(s.Lock);
        auto it = s.Registry.find(name);
        if (it == s.Registry.end())
            return {};
        blob = it->second;
    }
    std::lock_guard<std::mutex> guard(blob->Lock);
    return blob->Bytes;
}

bool IsMemoryFileRegistered(const std::string& name) {
    FileState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    return s.Registry.count(name) != 0;
}

void UnregisterMemoryFile(const std::string& name) {
    FileState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Registry.erase(name);
}

} // namespace KernelControl
