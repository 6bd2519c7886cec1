// Settings of the stand-in Windows services: the drive table that maps drive letters to
// directories with a media type, the ANSI code page, and path resolution for the kernel.
#pragma once

#include "../../API/Filters/Psd/Host/WindowsServices.h"

#include <string>

namespace WindowsSettings {

// Maps "X:" to a directory; mediaType is MEDIA_TYPE_FIXED or MEDIA_TYPE_REMOVABLE.
void SetDrive(char letter, const std::string& directory, uint32_t mediaType);
void RemoveDrive(char letter);
void ClearDrives();

// Code page used for CP_ACP conversions: 1252 (default), 28591 (ISO-8859-1) or 65001 (UTF-8).
void SetAnsiCodePage(uint32_t codePage);
uint32_t AnsiCodePage();

// Temporary directory reported by GetTempPathW; empty = $TMPDIR or /tmp.
void SetTempDirectory(const std::string& directory);

// UTF-16 host path to a POSIX path: "X:\a\b" and "X:/a/b" through the drive table, anything else as is.
// Returns false when the path cannot be resolved (unknown drive, invalid UTF-16).
bool ResolvePath(const char16_t* path, std::string* posixPath);

// Where "MAJOR:MINOR" block device entries with their "removable" attribute are looked up for
// "\\.\/posix/path" device queries; empty = /sys/dev/block.
void SetBlockDeviceRoot(const std::string& directory);

// Device handles from CreateFileW not yet closed with CloseHandle.
int32_t OpenDeviceHandleCount();

// UTF-8 <-> UTF-16 helpers for host programs.
std::u16string Widen(const std::string& utf8);
std::string Narrow(const std::u16string& utf16);

} // namespace WindowsSettings
