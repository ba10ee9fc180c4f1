// Names for the threads the bridge starts, so that a process listing (top -H, a
// debugger, Process Explorer) and the tests can tell them apart.
#pragma once

namespace platform {

// Names the calling thread. Best effort: a name the system cannot take (over 15 bytes on
// Linux, or an older Windows without thread descriptions) leaves the thread as it was.
void setThreadName(const char* name);

}  // namespace platform
