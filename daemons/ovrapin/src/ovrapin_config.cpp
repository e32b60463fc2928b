// The daemon's keys of slog.conf with their bounds and defaults.
#include "ovrapin.h"

#include <cstring>
#include <unistd.h>

namespace {
// The initializer is positional: each number belongs to the member at the same place in
// OvrapinFileConfig, so a member added or moved there shifts the ones behind it. These values hold
// until OvrapinConfigInit() has run.
OvrapinFileConfig g_config = {3, 2097152, 10, 2097152, 3, 10485760, 2, 524288, 24, 262144, 2, 1048576, 3};
}

// The pointer stays valid for the whole process and also shows the values of a later
// OvrapinConfigInit().
const OvrapinFileConfig *GetOvrapinConfig() { return &g_config; }
uint32_t GetAppDirLimit() { return g_config.appDirNums; }

int OvrapinConfigInit()
{
    if (LogConfigInit() != 0) {
        SYS_LOG_ERROR("Init conf failed and continue.....\n");
    }
    if (InitLogPathMgr() != 0) {
        SYS_LOG_ERROR("Init file path for self log failed and continue....\n\n");
    }
    char v[kConfValueMax] = {0};
    long level = 0;
    if (LogConfigListGetValue("global_level", std::strlen("global_level"), v, sizeof(v) - 1) != 0) {
        SELF_LOG_WARN("can not get global level, use default=%s.\n", "ERROR");
        // Assigned again although it is the initial value, because a second init would otherwise
        // keep the level read by the first.
        g_config.globalLevel = 3;
    } else if (LogStrToLong(v, &level) != 0 || level < 0 || level > 4) {
        SELF_LOG_WARN("global level is invalid, use default=%s.\n", "ERROR");
        g_config.globalLevel = 3;
    } else {
        g_config.globalLevel = static_cast<int>(level);
        SELF_LOG_INFO("get global level succeed, level=%s.\n", GetLevelName(g_config.globalLevel));
    }
    // After the key come the lower bound, the upper bound and the default. The defaults repeat
    // those of g_config, so change both together.
    g_config.osMaxFileNum = LogConfigListGetUint("DeviceOsMaxFileNum", 1, 1000, 3);
    g_config.osMaxFileSize = LogConfigListGetUint("DeviceOsMaxFileSize", 1048576, 104857600, 2097152);
    g_config.devMaxFileNum = LogConfigListGetUint("DeviceMaxFileNum", 1, 1000, 10);
    g_config.devMaxFileSize = LogConfigListGetUint("DeviceMaxFileSize", 1048576, 104857600, 2097152);
    g_config.osNdebugMaxFileNum = LogConfigListGetUint("DeviceOsNdebugMaxFileNum", 1, 1000, 3);
    g_config.osNdebugMaxFileSize = LogConfigListGetUint("DeviceOsNdebugMaxFileSize", 1048576, 104857600, 10485760);
    g_config.appMaxFileNum = LogConfigListGetUint("DeviceAppMaxFileNum", 1, 1000, 2);
    g_config.appMaxFileSize = LogConfigListGetUint("DeviceAppMaxFileSize", 524288, 104857600, 524288);
    g_config.appDirNums = LogConfigListGetUint("DeviceAppDirNums", 1, 96, 24);
    g_config.appLogBufSize = LogConfigListGetUint("AppLogBufSize", 65536, 1048576, 262144);
    // No key is read for the event limits; they are fixed here.
    g_config.eventMaxFileNum = 2;
    g_config.eventMaxFileSize = 1048576;
    if (LogConfigListGetValue("logAgentFileDir", std::strlen("logAgentFileDir"), v, sizeof(v) - 1) != 0) {
        SELF_LOG_WARN("can not get log root path, use default_path=%s, result=%d.\n", GetLogRootPath(), 21);
    }
    return 0;
}

void OvrapinConfigExit()
{
    // The key list and the paths go; g_config is static and can still be read afterwards.
    LogConfigListFree();
    FreeSelfLogPaths();
}
