// The daemon's components on server type 12, registered in order before the
// server starts, and their release at exit.
#include "file_monitor.h"
#include "halvrin.h"

#include "vrx/vrx_api.h"

int HalvrinServerInit()
{
    int r = SlotServerInit();
    if (r != 0) {
        SELF_LOG_ERROR("server manager init error\n");
        return r;
    }
    r = FileDumpComponentInit();
    if (r != 0) {
        SELF_LOG_ERROR("register file dump component error\n");
        return r;
    }
    r = FileMonitorInit();
    if (r != 0) {
        SELF_LOG_ERROR("register file monitor component error\n");
        return r;
    }
    r = CpuDetectInit();
    if (r != 0) {
        SELF_LOG_ERROR("register cpu detect component error\n");
        return r;
    }
    r = SlotServerRegisterService(8, LogLevelInit, LogLevelProcess, LogLevelUninit);
    if (r != 0) {
        SELF_LOG_ERROR("register log level component error\n");
        return r;
    }
    r = SlotServerRegisterService(12, VelnInit, VelnProcess, VelnUninit);
    if (r != 0) {
        SELF_LOG_ERROR("register velnreport component error\n");
        return r;
    }
    r = SlotServerRegisterService(13, nullptr, HbmDetectProcess, HbmDetectUninit);
    if (r != 0) {
        SELF_LOG_ERROR("register hbm detect component error\n");
        return r;
    }
    r = SlotServerStartup();
    if (r != 0) {
        SELF_LOG_ERROR("startup component server error\n");
        return r;
    }
    return 0;
}

void HalvrinServerRelease()
{
    SlotServerUninit();
    FileDumpComponentUninit();
    FileMonitorRelease();
    CpuDetectExit();
    // The server is stopped here rather than left to the process's end: its
    // registry would otherwise be torn down by the exit handlers after the
    // device layer it still calls.
    VrxComponentServerCleanup(kHalvrinServerType);
}
