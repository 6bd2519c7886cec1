/*
 * Keeps a target file whole or untouched: AtomicFile writes to a temporary file beside it, and
 * Commit flushes, closes, sets the mode and renames. A failed step, or destruction without Commit,
 * ends in Discard, which unlinks the temporary. One process-wide slot holds the name of the latest
 * temporary file, so that a signal handler can remove it. OutputFile puts standard output behind
 * the same calls, where nothing can be taken back. Progress and the path helpers are independent
 * of this, except that Create builds its name with DirectoryOf and JoinPath.
 */
#include "Output.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tool {

namespace {

bool g_progressDisabled = false;

// Pixels below which a conversion is quick enough to need no progress line.
constexpr int64_t kProgressMinPixels = 1000000;

// The temporary file being written, removed by the signal handler when the tool is interrupted.
char g_pendingTemp[4096];
volatile sig_atomic_t g_pendingSet = 0;

// Uses only calls allowed inside a signal handler. Restoring the default action and raising the
// signal again makes the process end by that signal, so a calling shell sees an interruption and
// not a normal exit.
extern "C" void RemovePendingAndExit(int signal) {
    if (g_pendingSet)
        unlink(g_pendingTemp);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// There is one slot, so a later file replaces an earlier one here. A path that does not fit with
// its terminating zero is not registered.
void SetPending(const std::string& path) {
    // The flag goes down before the copy and up after it: the handler must not unlink a
    // half-copied name.
    g_pendingSet = 0;
    if (path.size() < sizeof(g_pendingTemp)) {
        std::memcpy(g_pendingTemp, path.c_str(), path.size() + 1);
        g_pendingSet = 1;
    }
    static bool installed = false;
    if (!installed) {
        installed = true;
        std::signal(SIGINT, RemovePendingAndExit);
        std::signal(SIGTERM, RemovePendingAndExit);
        std::signal(SIGHUP, RemovePendingAndExit);
    }
}

// The umask can only be read by setting it, hence the second call to put it back. A mask of 022
// gives 0644.
mode_t DefaultFileMode() {
    mode_t mask = umask(0);
    umask(mask);
    return mode_t(0666) & ~mask;
}

} // namespace

AtomicFile::~AtomicFile() {
    Discard();
}

bool AtomicFile::Create(const std::string& target, bool keepOpen, std::string* error) {
    // Makes the object reusable: an earlier file that was not committed is dropped first.
    Discard();
    // A file cannot be renamed over a directory, so this fails before any work is done.
    if (IsDirectory(target)) {
        *error = "is a directory";
        return false;
    }
    target_ = target;
    std::string dir = DirectoryOf(target);
    // For "out/a.psd" the directory is "out" and the rest "/a.psd"; stripping the slash leads to
    // "out/.a.psd.XXXXXX". Staying in the same directory keeps the rename within one file system.
    std::string base = target.substr(dir.size());
    while (!base.empty() && base[0] == '/')
        base.erase(0, 1);
    std::string pattern = JoinPath(dir, "." + base + ".XXXXXX");
    std::string buffer = pattern;
    // mkstemp replaces the X characters in buffer itself, so buffer holds the real name
    // afterwards.
    int fd = mkstemp(&buffer[0]);
    if (fd < 0) {
        *error = std::string("cannot create a temporary file beside it: ") + std::strerror(errno);
        return false;
    }
    tempPath_ = buffer;
    SetPending(tempPath_);
    if (keepOpen) {
        stream_ = fdopen(fd, "wb");
        if (!stream_) {
            *error = std::strerror(errno);
            // Without a stream Discard only unlinks, so the descriptor has to be closed here.
            close(fd);
            Discard();
            return false;
        }
    } else {
        close(fd);
    }
    return true;
}

bool AtomicFile::Commit(std::string* error) {
    if (tempPath_.empty()) {
        *error = "internal error: nothing to commit";
        return false;
    }
    if (stream_) {
        // The data must reach the disk before the rename, or a crash could leave the target name
        // on an incomplete file.
        bool ok = std::fflush(stream_) == 0 && fsync(fileno(stream_)) == 0;
        int saved = errno;
        // fclose stands first so that it runs even when flushing failed; the other order would
        // leak the stream.
        ok = (std::fclose(stream_) == 0) && ok;
        stream_ = nullptr;
        if (!ok) {
            *error = std::string("writing failed: ") + std::strerror(saved ? saved : errno);
            Discard();
            return false;
        }
    }
    struct stat existing;
    // mkstemp created the file with mode 0600, which the rename would otherwise carry over to the
    // target.
    mode_t mode = stat(target_.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : DefaultFileMode();
    chmod(tempPath_.c_str(), mode);
    if (std::rename(tempPath_.c_str(), target_.c_str()) != 0) {
        *error = std::string("cannot rename the temporary file into place: ") + std::strerror(errno);
        Discard();
        return false;
    }
    // An empty name marks the object as done: Discard then does nothing, and a second Commit
    // reports an error.
    tempPath_.clear();
    g_pendingSet = 0;
    return true;
}

void AtomicFile::Discard() {
    if (stream_) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (!tempPath_.empty()) {
        g_pendingSet = 0;
        unlink(tempPath_.c_str());
        tempPath_.clear();
    }
}

bool OutputFile::Open(const std::string& path, std::string* error) {
    if (path == "-") {
        stdout_ = true;
        return true;
    }
    return file_.Create(path, true, error);
}

FILE* OutputFile::Stream() const {
    return stdout_ ? stdout : file_.Stream();
}

bool OutputFile::Commit(std::string* error) {
    if (stdout_) {
        if (std::fflush(stdout) != 0) {
            *error = std::string("writing to standard output failed: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    return file_.Commit(error);
}

void OutputFile::Discard() {
    // Bytes already sent to standard output cannot be withdrawn, so only the file case has work to
    // do.
    if (!stdout_)
        file_.Discard();
}

// Requiring total above 0 also protects the division in Update, which is reached only when
// enabled.
Progress::Progress(const std::string& label, int64_t total, int64_t pixels)
    : label_(label), total_(total),
      enabled_(!g_progressDisabled && total > 0 && pixels >= kProgressMinPixels && isatty(STDERR_FILENO)) {}

Progress::~Progress() {
    Done();
}

void Progress::Disable() {
    g_progressDisabled = true;
}

void Progress::Update(int64_t done) {
    if (!enabled_)
        return;
    // Rounds down: 5 of 8 gives 500 / 8 = 62. Output happens only when this number changes, so
    // calling once per row stays cheap.
    int percent = int(done * 100 / total_);
    if (percent == lastPercent_)
        return;
    lastPercent_ = percent;
    std::fprintf(stderr, "\r%s %3d%%", label_.c_str(), percent);
    std::fflush(stderr);
    shown_ = true;
}

void Progress::Done() {
    if (shown_) {
        // Clear the line so that what follows starts clean.
        std::fprintf(stderr, "\r%*s\r", int(label_.size()) + 6, "");
        std::fflush(stderr);
        shown_ = false;
    }
    // Ends the line for good: later calls to Update print nothing.
    enabled_ = false;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works from the top down by recursion: "a/b/c" first asks for "a/b", that for "a", and the empty
// parent of "a" ends it.
bool MakeDirectories(const std::string& path, std::string* error) {
    if (path.empty() || IsDirectory(path))
        return true;
    std::string parent = DirectoryOf(path);
    // The parent of "/" is "/" itself; comparing the two stops an endless recursion.
    if (!parent.empty() && parent != path && !MakeDirectories(parent, error))
        return false;
    // A failed mkdir still counts as success if the directory is there now, as when another
    // process made it, or for "a/b/", whose parent "a/b" was just created.
    if (mkdir(path.c_str(), 0777) != 0 && !IsDirectory(path)) {
        *error = std::string("cannot create directory ") + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return "";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    // Adding a slash to an empty directory would turn a relative name into one at the root.
    if (directory.empty())
        return name;
    if (directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

std::string FileStem(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.find_last_of('.');
    // A leading dot is part of the name, so ".psd" stays whole; "a.tar.gz" loses only its last
    // part and gives "a.tar".
    if (dot != std::string::npos && dot > 0)
        base = base.substr(0, dot);
    return base;
}

bool HasExtension(const std::string& path, const std::string& extension) {
    if (path.size() < extension.size())
        return false;
    const size_t from = path.size() - extension.size();
    // The casts matter because tolower is undefined for negative char values.
    for (size_t i = 0; i < extension.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(path[from + i])) !=
            std::tolower(static_cast<unsigned char>(extension[i])))
            return false;
    return true;
}

bool ReadTextFile(const std::string& path, std::string* text, std::string* error) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        *error = std::strerror(errno);
        return false;
    }
    text->clear();
    char buffer[65536];
    size_t n = 0;
    // fread returns 0 at the end and on an error alike, so ferror has to tell them apart. After an
    // error text keeps what was read so far.
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
        text->append(buffer, n);
    bool ok = !std::ferror(file);
    std::fclose(file);
    if (!ok)
        *error = "read error";
    return ok;
}

} // namespace Tool
