/*
 * Turns a binary Netpbm file into a checked image description and then serves its pixels by row.
 * Open must succeed first: it parses the header from one bounded read, rejects sizes, sample
 * ranges and channel layouts it does not take, and stores the shape and the byte offset of the
 * first pixel. ReadRow computes a row's place from those two, so rows can be asked for in any
 * order, and ReadAll is a loop over it. The descriptor stays open from Open until the reader is
 * destroyed.
 */
#include "PnmRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace Tool {

namespace {

constexpr int64_t kMaxSide = 300000;
// The whole header, comments included, has to end within this many bytes, since Open parses only
// this first block.
constexpr size_t kMaxHeader = 4096;

// The header's tokens, without comments; offset receives where the pixels start.
bool ReadHeaderText(int fd, std::string* text, std::string* error) {
    char buffer[kMaxHeader];
    // pread leaves the file position alone. A small file gives a short text, so the parsers check
    // every index against its size.
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
        *error = std::strerror(errno);
        return false;
    }
    text->assign(buffer, size_t(got));
    return true;
}

// Leaves pos on the first character of the next token; false means the text ran out first. A
// comment stops at its newline, which the next turn skips as white space.
bool SkipSpaceAndComments(const std::string& t, size_t* pos) {
    while (*pos < t.size()) {
        if (t[*pos] == '#') {
            while (*pos < t.size() && t[*pos] != '\n')
                ++*pos;
        } else if (std::isspace(static_cast<unsigned char>(t[*pos]))) {
            ++*pos;
        } else {
            return true;
        }
    }
    return false;
}

// Leaves pos on the character after the last digit and does not consume it, because after maxval
// that character decides where the pixels start.
bool ReadNumber(const std::string& t, size_t* pos, int64_t* value) {
    if (!SkipSpaceAndComments(t, pos) || !std::isdigit(static_cast<unsigned char>(t[*pos])))
        return false;
    int64_t v = 0;
    while (*pos < t.size() && std::isdigit(static_cast<unsigned char>(t[*pos]))) {
        v = v * 10 + (t[*pos] - '0');
        // Tested after each digit, so v is at most 2^40 before the next multiplication by 10 and
        // cannot overflow 64 bits.
        if (v > (int64_t(1) << 40))
            return false;
        ++*pos;
    }
    *value = v;
    return true;
}

} // namespace

// The path "-" is answered with false without opening anything. A file of fewer than two bytes is
// also false.
bool IsPnmFile(const std::string& path) {
    FILE* f = path == "-" ? nullptr : std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char magic[2] = {};
    const bool pnm =
        std::fread(magic, 1, 2, f) == 2 && magic[0] == 'P' && (magic[1] >= '5' && magic[1] <= '7');
    std::fclose(f);
    return pnm;
}

PnmReader::~PnmReader() {
    // fd_ is still set when Open fails after opening the file, so this also closes it then.
    if (fd_ >= 0)
        ::close(fd_);
}

bool PnmReader::Open(const std::string& path, std::string* error) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        *error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    std::string t;
    if (!ReadHeaderText(fd_, &t, error))
        return false;
    if (t.size() < 3 || t[0] != 'P' || t[1] < '5' || t[1] > '7') {
        *error = "not a PAM, PPM or PGM file";
        return false;
    }
    int64_t width = 0, height = 0, depth = 0, maxval = 0;
    std::string tuple;
    // Starts just after the magic. In a PAM file the rest of that first line is empty and is
    // skipped like a blank line.
    size_t pos = 2;
    if (t[1] == '7') {
        // Lines of "KEY value" up to ENDHDR.
        bool ended = false;
        while (!ended) {
            // Only complete lines count, so a header cut off by the end of the block fails here.
            // After ENDHDR, pos is already the first pixel byte.
            const size_t end = t.find('\n', pos);
            if (end == std::string::npos) {
                *error = "damaged PAM header";
                return false;
            }
            std::istringstream line(t.substr(pos, end - pos));
            pos = end + 1;
            std::string key;
            line >> key;
            if (key.empty() || key[0] == '#')
                continue;
            if (key == "ENDHDR")
                ended = true;
            else if (key == "WIDTH")
                line >> width;
            else if (key == "HEIGHT")
                line >> height;
            else if (key == "DEPTH")
                line >> depth;
            else if (key == "MAXVAL")
                line >> maxval;
            else if (key == "TUPLTYPE")
                line >> tuple;
        }
    } else {
        depth = t[1] == '6' ? 3 : 1;
        // Exactly one white space byte is skipped after maxval, as a pixel may itself have the
        // value of a space or newline. "P6", "640 480" and "255" on three lines put the pixels at
        // offset 15.
        if (!ReadNumber(t, &pos, &width) || !ReadNumber(t, &pos, &height) || !ReadNumber(t, &pos, &maxval) ||
            pos >= t.size() || !std::isspace(static_cast<unsigned char>(t[pos]))) {
            *error = "damaged PPM/PGM header";
            return false;
        }
        ++pos; // the single white space before the pixels
    }
    // Keys missing from a PAM header leave their zeros, which are refused here and below. The
    // upper bound also makes the later narrowing to int32_t lossless.
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        *error = "unusable image size " + std::to_string(width) + " x " + std::to_string(height);
        return false;
    }
    if (!(maxval == 255 || maxval == 65535 || (maxval == 1 && depth == 1))) {
        *error = "maxval " + std::to_string(maxval) + " is not taken (1 for black and white, 255 or 65535)";
        return false;
    }
    static const struct {
        const char* Tuple;
        int64_t Depth;
        PixelKind Kind;
    } kTuples[] = {{"BLACKANDWHITE", 1, PixelKind::Gray},
                   {"GRAYSCALE", 1, PixelKind::Gray},
                   {"GRAYSCALE_ALPHA", 2, PixelKind::GrayAlpha},
                   {"RGB", 3, PixelKind::Rgb},
                   {"RGB_ALPHA", 4, PixelKind::Rgba},
                   {"", 1, PixelKind::Gray},
                   {"", 2, PixelKind::GrayAlpha},
                   {"", 3, PixelKind::Rgb},
                   {"", 4, PixelKind::Rgba}};
    bool known = false;
    // A named tuple type must come with its own depth, so RGB with depth 4 is refused. The rows
    // with an empty name serve PPM, PGM and PAM files without TUPLTYPE, by depth alone.
    for (const auto& k : kTuples)
        if (k.Depth == depth && (tuple == k.Tuple || (k.Tuple[0] == 0 && tuple.empty()))) {
            shape_.Kind = k.Kind;
            known = true;
            break;
        }
    if (!known) {
        *error = "tuple type '" + tuple + "' of depth " + std::to_string(depth) + " is not taken";
        return false;
    }
    shape_.Width = int32_t(width);
    shape_.Height = int32_t(height);
    // maxval 1 gives BitDepth 8 with SourceBitDepth 1, as each sample still fills a byte in the
    // file; 65535 gives 16 for both.
    shape_.BitDepth = maxval == 65535 ? 16 : 8;
    shape_.SourceBitDepth = maxval == 1 ? 1 : shape_.BitDepth;
    bilevel_ = maxval == 1;
    dataOffset_ = pos;
    struct stat info;
    // shape_ has to be filled before this, as RowBytes is asked of it. Extra bytes after the last
    // row are accepted.
    if (::fstat(fd_, &info) != 0 ||
        uint64_t(info.st_size) < dataOffset_ + uint64_t(shape_.RowBytes()) * uint64_t(height)) {
        *error = "the file is shorter than its " + std::to_string(width) + " x " + std::to_string(height) +
                 " pixels";
        return false;
    }
    return true;
}

bool PnmReader::ReadRow(int32_t y, uint8_t* row, std::string* error) const {
    const size_t bytes = shape_.RowBytes();
    const uint64_t offset = dataOffset_ + uint64_t(y) * bytes;
    size_t done = 0;
    // pread may return less than was asked, so the loop continues from done. Zero means the end of
    // the file, which can still happen if the file shrank after Open.
    while (done < bytes) {
        const ssize_t got = ::pread(fd_, row + done, bytes - done, off_t(offset + done));
        if (got <= 0) {
            *error = got < 0 ? std::strerror(errno) : "the file ended early";
            return false;
        }
        done += size_t(got);
    }
    // Stretches 0 and 1 to 0 and 255; any nonzero byte becomes 255.
    if (bilevel_)
        for (size_t i = 0; i < bytes; ++i)
            row[i] = row[i] ? 255 : 0;
    return true;
}

// Stops at the first row that fails, leaving image allocated with only the earlier rows filled.
bool PnmReader::ReadAll(Image* image, std::string* error) const {
    *image = shape_;
    image->Allocate();
    for (int32_t y = 0; y < shape_.Height; ++y)
        if (!ReadRow(y, image->Row(y), error))
            return false;
    return true;
}

} // namespace Tool
