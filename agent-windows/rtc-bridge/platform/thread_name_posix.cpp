/*
 * Names the calling thread through pthreads and discards the result code.
 */
#include <pthread.h>

#include "platform/thread_name.h"

namespace platform {

void setThreadName(const char* name) {
    (void)pthread_setname_np(pthread_self(), name);
}

}  // namespace platform
