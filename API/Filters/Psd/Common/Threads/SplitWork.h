// Work split into shares that run side by side: the caller's thread takes share 0, threads of the codec's
// own take the others, as many as the host's thread limit allows for the call. Used where the shares are
// independent rows (conversion, encoding) and the result must not depend on how they were split.
#pragma once

#include <cstdint>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

struct SplitWork;

// One share of the work: share 0 .. shares - 1.
using SplitTask = void (*)(void* context, int32_t share, int32_t shares);

// Starts up to wanted - 1 threads beside the caller's (fewer when the host's limit is lower or the system
// starts fewer). *work stays null when no thread is started: RunSplitWork then runs the one share itself.
// RESULT_NO_MEMORY when the pool's memory is refused.
int32_t StartSplitWork(SplitWork** work, int32_t wanted);
// How many shares RunSplitWork makes: the threads started plus the caller's (1 for null).
int32_t SplitWorkShares(const SplitWork* work);
// Runs task for every share and returns once all have returned.
void RunSplitWork(SplitWork* work, SplitTask task, void* context);
// Hands task to the threads alone (one share each, SplitWorkShares - 1 shares) and returns at once, so that
// the caller can do other work meanwhile; WaitSplitWork returns once they are done. One round at a time. With
// null work the task runs here, as one share, before PostSplitWork returns.
void PostSplitWork(SplitWork* work, SplitTask task, void* context);
void WaitSplitWork(SplitWork* work);
// Ends and joins the threads and frees the pool (a round posted and not waited for may stop unfinished); safe
// on null.
void StopSplitWork(SplitWork* work);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
