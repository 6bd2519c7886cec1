// Shared steps of the reading commands: opening a document and preparing a layer or channel.
#pragma once

#include "Args.h"
#include "HostGlue.h"

#include <memory>
#include <string>
#include <vector>

namespace Tool {

// Which part of a document a command reads.
struct Selection {
    enum class What { Composite, Layer, Channel } Kind = What::Composite;
    int32_t Index = 0;
    uint32_t Composite = LOAD_COMPOSITE_AUTO; // --render / --stored
};

// Reads --layer / --channel (mutually exclusive, non-negative) and --render / --stored (composite only).
// Returns kExitOk or a usage error.
int ParseSelection(const Args& args, Selection* selection);

// Converts the path, asks fltInfo for the composite and then, when asked, for the selected layer or
// channel (checking the index against the composite answer first). On success composite holds the
// composite answer. Returns kExitOk or an error exit code (already reported, naming file).
int OpenDocument(const std::string& file, const Selection& selection, std::unique_ptr<PsdDocument>* document,
                 _FILEINFO* composite);

std::string ChannelTypeName(uint32_t type);
// The composite notes of the query's answer in words, one entry per note bit set.
std::vector<std::string> CompositeNoteTexts(uint32_t notes);
std::string BlendKeyText(const char key[4]);

} // namespace Tool
