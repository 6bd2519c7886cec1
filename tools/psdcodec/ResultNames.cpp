/*
 * Translates numeric result codes of the codec and the imaging kernel into text for people. Both
 * lookups walk one constant table from the top and differ in their answer to a code it does not
 * list: ResultName gives null, DescribeResult still gives a printable string.
 */
#include "ResultNames.h"

#include "API/Filters/Psd/Host/Kernel.h"

namespace Tool {

namespace {

// Name and Meaning point to string literals, so they stay valid for the whole run and need no
// freeing.
struct ResultText {
    int32_t Code;
    const char* Name;
    const char* Meaning;
};

// Order matters only if two codes are equal, as the first match wins. A new code needs just a row
// here to be known to both functions.
const ResultText kResults[] = {
    {RESULT_SUCCESS, "RESULT_SUCCESS", "success"},
    {RESULT_NO_MEMORY, "RESULT_NO_MEMORY", "not enough memory, or layer data cut short"},
    {RESULT_SEEK_FAILED, "RESULT_SEEK_FAILED", "a seek in the file failed"},
    {RESULT_WRITE_FAILED, "RESULT_WRITE_FAILED", "writing the file failed (disk full?)"},
    {RESULT_READ_FAILED, "RESULT_READ_FAILED", "reading failed: the file is truncated or damaged"},
    {RESULT_NO_FILE_NAME, "RESULT_NO_FILE_NAME",
     "no usable file name (paths must be shorter than 260 units)"},
    {RESULT_BAD_FORMAT, "RESULT_BAD_FORMAT",
     "not a PSD file, or data the codec does not accept (damaged or of an unsupported kind)"},
    {RESULT_OPEN_FAILED, "RESULT_OPEN_FAILED", "the file cannot be opened"},
    {RESULT_UNSUPPORTED_MODE, "RESULT_UNSUPPORTED_MODE",
     "unsupported colour mode (multichannel, or CMYK of an unsupported depth or channel count)"},
    {RESULT_BAD_LAYER_SETUP, "RESULT_BAD_LAYER_SETUP", "the layers do not fit the document or the request"},
    {RESULT_CREATE_FAILED, "RESULT_CREATE_FAILED", "the output file cannot be created"},
    {RESULT_UNSUPPORTED_COMPRESSION, "RESULT_UNSUPPORTED_COMPRESSION",
     "unsupported compression (raw, PackBits and ZIP data are read)"},
    {RESULT_UNSUPPORTED_BPP, "RESULT_UNSUPPORTED_BPP", "unsupported bit depth"},
    {RESULT_LAYER_NOT_FOUND, "RESULT_LAYER_NOT_FOUND", "no such layer"},
    {RESULT_CHANNEL_NOT_FOUND, "RESULT_CHANNEL_NOT_FOUND", "no such channel"},
    {KERNEL_ERROR_INVALID_PARAMETER, "KERNEL_ERROR_INVALID_PARAMETER",
     "the imaging kernel refused a parameter"},
    {KERNEL_ERROR_NO_BITMAP, "KERNEL_ERROR_NO_BITMAP",
     "the imaging kernel was given a bitmap without pixels"},
    {KERNEL_ERROR_INDEX_OUT_OF_RANGE, "KERNEL_ERROR_INDEX_OUT_OF_RANGE",
     "a bitmap list index is out of range"},
    {KERNEL_ERROR_CONVERTER, "KERNEL_ERROR_CONVERTER", "the colour converter could not be set up"},
};

} // namespace

// The caller must check for null before printing or building a string from the result.
const char* ResultName(int32_t code) {
    for (const ResultText& r : kResults)
        if (r.Code == code)
            return r.Name;
    return nullptr;
}

// Gives the name, the number in brackets and the meaning. An unlisted code n becomes "result n",
// so its number is never lost from a message.
std::string DescribeResult(int32_t code) {
    for (const ResultText& r : kResults)
        if (r.Code == code)
            return std::string(r.Name) + " (" + std::to_string(code) + "): " + r.Meaning;
    return "result " + std::to_string(code);
}

} // namespace Tool
