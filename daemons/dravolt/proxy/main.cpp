// dravolt: the device-side key-management proxy. It serves HDC sessions of
// service type 14 until its event loop ends, and exits non-zero when the
// server could not run or its loop failed.
#include "proxy_kzr.h"
#include "proxy_log.h"
#include "proxy_msg.h"
#include "proxy_server.h"
#include "proxy_settings.h"

int main()
{
    if (InitProxyLog() != 0) {
        LogMsg(PROXY_LOG_ERROR, "Init dravolt log failed.\n");
    }
    LoadProxySettings();
    if (HostMsgProcInit() != 0) {
        return 1;
    }
    // A transient store is only ever on disk during an exchange: one found
    // now was left by a proxy that died in it, and would make the next
    // exchange's registration fail.
    if (EraseDeviceKsf() != 0) {
        LogMsg(PROXY_LOG_ERROR, "Erase the stale transient key store failed.");
    }
    // Sessions wait at most the exchange timeout for every message.
    DtServerParam param{DT_DEFAULT_BLOCK_FLAG, g_proxySettings.exchangeTimeoutMs};
    int ret = StartHdcServer(&param, HostMsgProc);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Start hdc server failed.\n");
    }
    HostMsgProcFinalize();
    return ret == 0 ? 0 : 1;
}
