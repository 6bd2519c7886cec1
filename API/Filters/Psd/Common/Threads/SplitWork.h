// Work split into parts that run side by side: the caller's thread takes part 0, threads of the codec's
// own take the others, as many as the host's thread limit allows for the call. Used where the parts are
// independent rows (conversion, encoding) and the result must not depend on how they were split.
#pragma once

#include <cstdint>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

struct SplitWork;

// One part of the work: part 0 .. parts - 1.
using SplitTask = void (*)(void* context, int32_t part, int32_t parts);

// Starts up to wanted - 1 threads beside the caller's (fewer when the host's limit is lower or the system
// starts fewer). *work stays null when no thread is started: RunSplitWork then runs the one part itself.
// RESULT_NO_MEMORY when the pool's memory is refused.
int32_t StartSplitWork(SplitWork** work, int32_t wanted);
// How many parts RunSplitWork makes: the threads started plus the caller's (1 for null).
int32_t SplitWorkParts(const SplitWork* work);
// Runs task for every part and returns once all have returned.
void RunSplitWork(SplitWork* work, SplitTask task, void* context);
// Ends and joins the threads and frees the pool; safe on null.
void StopSplitWork(SplitWork* work);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
