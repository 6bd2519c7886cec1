// The tool's commands. Each returns an exit code (Args.h) and reports its own errors.
#pragma once

#include "Args.h"

namespace Tool {

int RunInfo(const Args& args);
int RunConvert(const Args& args);
int RunLayers(const Args& args);
int RunSave(const Args& args);
int RunSample(const Args& args);

} // namespace Tool
