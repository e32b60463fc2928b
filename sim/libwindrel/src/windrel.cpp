// Trace server state machine. Serving needs an initialised server; a
// failure can be forced for tests with TRACE_SERVER_FAIL=1 in the
// environment, so the caller's error path runs.
#include "windrel/trace_server.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<int> g_state{0};
std::atomic<int> g_vfid{-1};

bool ForcedFailure()
{
    const char *v = std::getenv("TRACE_SERVER_FAIL");
    return v != nullptr && std::strcmp(v, "1") == 0;
}
} // namespace

extern "C" int TraceServerInit(int vfid)
{
    if (vfid != -1 && (vfid < 0 || vfid > 63)) {
        return -1;
    }
    g_vfid.store(vfid);
    g_state.store(1);
    return 0;
}

extern "C" int TraceServerProcess(void)
{
    if (g_state.load() != 1 || ForcedFailure()) {
        return -1;
    }
    g_state.store(2);
    return 0;
}

extern "C" int TraceServerExit(void)
{
    g_state.store(0);
    return 0;
}

extern "C" int TraceServerState(void)
{
    return g_state.load();
}
