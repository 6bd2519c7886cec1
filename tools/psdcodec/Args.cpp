/*
 * Turns a command line into positional arguments and options, parses bounded integers and prints
 * messages to stderr. ParseArgs looks each option up in the plans and records it under its long
 * name, so Has and Get need not know which form was typed. Its failures come back as text in
 * *error, whereas Error and UsageError print and return an exit code for the caller to pass on.
 * The quiet flag is shared by the whole process and silences Note, not warnings or errors.
 */
#include "Args.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace Tool {

namespace {
bool g_quiet = false;
}

bool Args::Has(const std::string& name) const {
    for (const ParsedOption& o : Options)
        if (o.Name == name)
            return true;
    return false;
}

std::string Args::Get(const std::string& name, const std::string& fallback) const {
    std::string value = fallback;
    // Runs through to the end on purpose: the last of a repeated option wins, so --size=1 --size=2
    // gives 2.
    for (const ParsedOption& o : Options)
        if (o.Name == name)
            value = o.Value;
    return value;
}

bool ParseArgs(int argc, char** argv, int first, const std::vector<OptionInfo>& plans, Args* args,
               std::string* error) {
    bool optionsEnded = false;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone - and an empty string are positional too, as is everything after --.
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            args->Positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionInfo* plan = nullptr;
        std::string value;
        bool hasInlineValue = false;
        if (arg.compare(0, 2, "--") == 0) {
            std::string name = arg.substr(2);
            // Splits at the first = only, so --key=a=b has the value a=b, and --key= still counts
            // as having a value, an empty one.
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                hasInlineValue = true;
            }
            for (const OptionInfo& s : plans)
                if (name == s.Long)
                    plan = &s;
            if (!plan) {
                *error = "unknown option '--" + name + "'";
                return false;
            }
        } else {
            if (arg.size() != 2) {
                // A negative number where a value is expected is taken by the option before it; a lone
                // one here is an unknown short option.
                *error = "unknown option '" + arg + "'";
                return false;
            }
            for (const OptionInfo& s : plans)
                if (s.Short && arg[1] == s.Short)
                    plan = &s;
            if (!plan) {
                *error = "unknown option '" + arg + "'";
                return false;
            }
        }
        if (plan->TakesValue && !hasInlineValue) {
            if (i + 1 >= argc) {
                *error = "option '--" + std::string(plan->Long) + "' needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, which lets a value such as -5
            // start with a dash.
            value = argv[++i];
        } else if (!plan->TakesValue && hasInlineValue) {
            *error = "option '--" + std::string(plan->Long) + "' takes no value";
            return false;
        }
        // Added as parsing goes on, so after a failure args still holds what came before the bad
        // argument.
        args->Options.push_back(ParsedOption{plan->Long, value});
    }
    return true;
}

bool ParseInt(const std::string& text, int64_t low, int64_t high, int64_t* value) {
    if (text.empty())
        return false;
    // strtoll reports overflow through errno, which it does not reset on success, so it is cleared
    // first. Checking *end refuses 12x, and a leading space or plus is refused separately because
    // strtoll would accept it.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0' || text[0] == ' ' || text[0] == '+')
        return false;
    // Both bounds are inclusive, and *value is written only once they hold.
    if (v < low || v > high)
        return false;
    *value = v;
    return true;
}

int Error(const std::string& what, const std::string& message) {
    if (what.empty())
        std::fprintf(stderr, "psdcodec: %s\n", message.c_str());
    else
        std::fprintf(stderr, "psdcodec: %s: %s\n", what.c_str(), message.c_str());
    return kExitError;
}

int UsageError(const std::string& command, const std::string& message) {
    if (command.empty()) {
        std::fprintf(stderr, "psdcodec: %s\nTry 'psdcodec --help' for more information.\n", message.c_str());
    } else {
        std::fprintf(stderr, "psdcodec %s: %s\nTry 'psdcodec %s --help' for more information.\n",
                     command.c_str(), message.c_str(), command.c_str());
    }
    return kExitUsage;
}

void Note(const std::string& message) {
    if (!g_quiet)
        std::fprintf(stderr, "psdcodec: note: %s\n", message.c_str());
}

void Warn(const std::string& message) {
    std::fprintf(stderr, "psdcodec: warning: %s\n", message.c_str());
}

void SetQuiet(bool quiet) {
    g_quiet = quiet;
}

bool Quiet() {
    return g_quiet;
}

} // namespace Tool
