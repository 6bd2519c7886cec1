// Command-line parsing and the tool's exit codes and messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tool {

constexpr int kExitOk = 0;
constexpr int kExitError = 1; // codec, file or data error
constexpr int kExitUsage = 2; // bad command line

struct OptionInfo {
    const char* Long; // without the leading "--"
    char Short;       // 0 when there is none
    bool TakesValue;
};

struct ParsedOption {
    std::string Name; // long name
    std::string Value;
};

struct Args {
    std::string Command;
    std::vector<std::string> Positional;
    std::vector<ParsedOption> Options; // in command-line order (save's layer groups rely on it)

    bool Has(const std::string& name) const;
    std::string Get(const std::string& name, const std::string& fallback = "") const; // last value
};

// Parses argv[first..]: "--name value", "--name=value", "-x value", "--" ends options, "-" is a
// positional argument. Unknown options and missing values are errors.
bool ParseArgs(int argc, char** argv, int first, const std::vector<OptionInfo>& plans, Args* args,
               std::string* error);

// Whole-string integer in [low, high].
bool ParseInt(const std::string& text, int64_t low, int64_t high, int64_t* value);

// Messages on stderr. Error: "psdcodec: WHAT: MESSAGE", returns kExitError. Usage: the message, a hint
// to --help, returns kExitUsage. Note: informational, suppressed by --quiet. Warn: "psdcodec: warning:
// MESSAGE", about a result that may surprise (the command still succeeds), shown even with --quiet.
int Error(const std::string& what, const std::string& message);
int UsageError(const std::string& command, const std::string& message);
void Note(const std::string& message);
void Warn(const std::string& message);
void SetQuiet(bool quiet);
bool Quiet();

} // namespace Tool
