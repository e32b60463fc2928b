// nostrel: the task-scheduler daemon. Reads its options into the daemon
// core, starts it, waits for its work to end and tears it down. The program
// carries the tsd message classes and exports them to the core library.
#include "nostrel_args.h"

#include <mestivo/dlog.h>
#include <nostrel/nostrel_core.h>

#include <cstdio>
#include <string>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int kModule = 38;
constexpr int kRunLog = kModule | DLOG_RUN_LOG_FLAG;

unsigned long long Tid()
{
    static thread_local unsigned long long tid = static_cast<unsigned long long>(syscall(SYS_gettid));
    return tid;
}

#define NOSTREL_LOG(mod, level, func, fmt, ...) \
    DlogInner(mod, level, "[%s:%d][%s][tid:%llu] " fmt, "main", __LINE__, func, Tid() __VA_OPT__(, ) __VA_ARGS__)
#define NOSTREL_ERR(func, fmt, ...)                                                                              \
    do {                                                                                                         \
        tsd::TSDLog::GetInstance().RestoreErrorMsg(func, "main", __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__);     \
        NOSTREL_LOG(kModule, DLOG_ERROR, func, fmt __VA_OPT__(, ) __VA_ARGS__);                                  \
    } while (0)

// Applies accepted values to the core singleton and writes the parser's lines.
struct CoreSink : nostrel::Sink {
    void VfId(uint32_t id) override
    {
        tsd::Nostrel &n = tsd::Nostrel::GetInstance();
        n.SetVfFlag(true);
        n.SetVDeviceId(id);
    }
    void SchedPolicy(uint32_t policy) override { tsd::Nostrel::GetInstance().SetSchedPolicy(policy); }
    void QsEnable(uint32_t enable) override { tsd::Nostrel::GetInstance().SetQsEnable(enable); }
    void Line(int level, const char *func, int line, const std::string &text) override
    {
        if (level == DLOG_ERROR) {
            tsd::TSDLog::GetInstance().RestoreErrorMsg(func, "main", line, "%s", text.c_str());
        }
        DlogInner(kModule, level, "[%s:%d][%s][tid:%llu] %s", "main", line, func, Tid(), text.c_str());
    }
};

} // namespace

int main(int argc, char **argv)
{
    syslog(LOG_NOTICE, "[%s %d] Nostrel start begin", __func__, __LINE__);
    NOSTREL_LOG(kRunLog, DLOG_INFO, "main", "Nostrel start begin");
    try {
        NOSTREL_LOG(kRunLog, DLOG_INFO, "ParseArgs", "Begin to parse args.");
        CoreSink sink;
        nostrel::Settings settings;
        if (!nostrel::ParseArgs(argc, argv, sink, settings)) {
            NOSTREL_ERR("main", "Parse args failed");
            DlogFlush();
            return -1;
        }
        NOSTREL_LOG(kModule, DLOG_INFO, "main", "[Nostrel] vDeviceId[%u], schedPolicy[%u], qsEnable[%u]",
                    settings.vDeviceId, settings.schedPolicy, settings.qsEnable);
        tsd::Nostrel &core = tsd::Nostrel::GetInstance();
        core.SetLogLevel();
        NOSTREL_LOG(kModule, DLOG_INFO, "main", "[Nostrel] Main Process enter");
        int status = 0;
        if (core.Start() != 0) {
            NOSTREL_ERR("main", "[Nostrel] Start Failed");
            core.Destroy();
            // A core that did not start is a failed run: the caller sees it.
            status = -1;
        } else {
            NOSTREL_LOG(kRunLog, DLOG_INFO, "main", "[Nostrel] Init success And keep it Running!!!");
            core.JoinProcess();
            core.Destroy();
        }
        NOSTREL_LOG(kModule, DLOG_INFO, "main", "[Nostrel] Main Process exit");
        DlogFlush();
        return status;
    } catch (...) {
        NOSTREL_ERR("main", "Excute tsd main func failed.");
        DlogFlush();
        return -1;
    }
}
