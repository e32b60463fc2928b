// Entry of the device log and maintenance daemon: command line, the order in
// which its pieces come up, the wait loop and the order of release.
#include "bbox_remote.h"
#include "halvrin.h"

#include <csignal>
#include <cstring>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The release steps shared by a failed start-up and the normal stop.
void ReleaseCommon()
{
    LogConfigListFree();
    FreeSelfLogPaths();
    HalvrinServerRelease();
    LogPmIamService();
}

} // namespace

int HalvrinMain(int argc, char **argv)
{
    SELF_LOG_INFO("halvrin process init...\n");
    SigActionSet(SIGTERM);
    SigActionSet(SIGINT);
    SigIgnore(SIGHUP);
    SigIgnore(SIGPIPE);
    if (LogConfigInit() != 0) {
        SysLogPrint(LOG_WARNING, "(%d)%s:%d: Init conf failed and continue.....\n", static_cast<int>(getpid()),
                    __FILE_NAME__, __LINE__);
    }
    if (InitLogPathMgr() != 0) {
        SysLogPrint(LOG_WARNING, "(%d)%s:%d: Init file path for self log failed and continue....\n\n",
                    static_cast<int>(getpid()), __FILE_NAME__, __LINE__);
    }
    bool foreground = false;
    if (argv != nullptr) {
        optind = 1;
        int c;
        while ((c = getopt(argc, argv, "nh:")) != -1) {
            if (c == 'n') {
                foreground = true;
            }
        }
    }
    if (!foreground && daemon(1, 1) != 0) {
        SELF_LOG_ERROR("create daemon failed, strerr=%s, quit halvrin process.\n", strerror(errno));
        ReleaseCommon();
        return -1;
    }
    if (LogPmInit(0, 0) != 0) {
        ReleaseCommon();
        return -1;
    }
    BboxMainThreadCreate();
    if (HalvrinServerInit() != 0) {
        SELF_LOG_ERROR("init halvrin server failed\n");
    }
    if (SysMonitorInit() != 0) {
        SELF_LOG_ERROR("init sys monitor failed\n");
    } else if (SysMonitorStart() != 0) {
        SELF_LOG_ERROR("start sys monitor failed\n");
    }
    SELF_LOG_INFO("halvrin process started...\n");
    while (GetReceivedSignal() == 0) {
        LogOsSleep(Delays().mainLoopMs);
    }
    SELF_LOG_ERROR("halvrin process quit...\n");
    BboxMainThreadDestroy();
    ReleaseCommon();
    SysMonitorStop();
    return 0;
}
