// Files and commands of the test machine: directory listings and arguments quoted for the shell.
#pragma once

#include <string>
#include <vector>

// The directory part of a POSIX path (everything before its last '/').
std::string DirectoryOf(const std::string& path);
// The names in a directory, without "." and "..", in the order the system lists them.
std::vector<std::string> ListDirectory(const std::string& dir);
// The text as one argument of a shell command line.
std::string ShellQuote(const std::string& text);
