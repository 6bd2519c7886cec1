// Result codes of the codec and the kernel in words, for error messages.
#pragma once

#include <cstdint>
#include <string>

namespace Tool {

// "RESULT_BAD_FORMAT", or null for a code the table does not know.
const char* ResultName(int32_t code);
// "RESULT_BAD_FORMAT (-9): not a PSD file, or its data are damaged"; unknown codes as "result N".
std::string DescribeResult(int32_t code);

} // namespace Tool
