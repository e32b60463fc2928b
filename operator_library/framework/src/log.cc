// Thread identity carried by every log line of the library.
#include "aicpu/log.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {
thread_local bool t_tidKnown = false;
thread_local int64_t t_tid = 0;
} // namespace

int64_t GetTid()
{
    if (!t_tidKnown) {
        t_tid = static_cast<int64_t>(syscall(SYS_gettid));
        t_tidKnown = true;
    }
    return t_tid;
}
