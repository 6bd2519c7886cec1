// Output files written atomically (a temporary file beside the target, renamed on success), and
// the progress line shown on a terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Tool {

// Creates an empty temporary file in the directory of target (name ".<target>.XXXXXX"), owner-only
// until committed. Commit gives it the permissions a new file would get (or the existing target's)
// and renames it over target; Discard (also run by the destructor) removes it.
class AtomicFile {
  public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // keepOpen: also open it as a stdio stream (Stream()); otherwise only the name is made.
    bool Create(const std::string& target, bool keepOpen, std::string* error);
    FILE* Stream() const { return stream_; }
    const std::string& TempPath() const { return tempPath_; }
    bool Commit(std::string* error);
    void Discard();

  private:
    std::string target_;
    std::string tempPath_;
    FILE* stream_ = nullptr;
};

// An output that is either standard output ("-") or an AtomicFile.
class OutputFile {
  public:
    bool Open(const std::string& path, std::string* error);
    FILE* Stream() const;
    bool Commit(std::string* error);
    void Discard();
    bool IsStdout() const { return stdout_; }

  private:
    bool stdout_ = false;
    AtomicFile file_;
};

// "label  42%" on stderr, rewritten in place; only when stderr is a terminal, progress is not
// switched off, and the work is large enough to be worth it.
class Progress {
  public:
    Progress(const std::string& label, int64_t total, int64_t pixels);
    ~Progress();
    void Update(int64_t done);
    void Done();
    static void Disable(); // --quiet

  private:
    std::string label_;
    int64_t total_;
    int lastPercent_ = -1;
    bool enabled_;
    bool shown_ = false;
};

bool IsDirectory(const std::string& path);
// Creates path (and missing parents); true when it exists as a directory afterwards.
bool MakeDirectories(const std::string& path, std::string* error);
std::string DirectoryOf(const std::string& path); // "" for a bare file name
std::string JoinPath(const std::string& directory, const std::string& name);
std::string FileStem(const std::string& path); // "dir/sun.png" -> "sun"
// True when the file name ends in extension (".psd"), in any case.
bool HasExtension(const std::string& path, const std::string& extension);
bool ReadTextFile(const std::string& path, std::string* text, std::string* error);

} // namespace Tool
