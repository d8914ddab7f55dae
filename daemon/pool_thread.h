// The thread on which the reloads requested on the bus run.
#ifndef VELTO_WMD_POOL_THREAD_H
#define VELTO_WMD_POOL_THREAD_H

#include <functional>

namespace velto::wmd {

// Runs job on the pool's thread, one job at a time, and returns once it has ended; what job raises
// is raised here. The thread is started at the first call and takes no signals. Where it cannot be
// started, job runs on the caller's thread.
//
// Why a thread of its own: the C library's allocator serves threads from several arenas, so that
// the objects of reloads run by whichever request thread came first were spread over them,
// interleaved with the parsed files and request buffers of the others; after a burst of reloads
// their pages stayed held though little on them was live. On one thread a reload parses the file
// and makes its objects in the same order every time, in the room the last one left.
void on_pool_thread(const std::function<void()> &job);

}  // namespace velto::wmd

#endif
