// Request handling of the daemon's components over arbitrary requests on a
// real device session of the HDC layer: the first byte picks the component
// (retrieval, levels, report tool, HBM detection, the CPU detection
// message check), the rest is the request as the framework hands it over.
#include "halvrin.h"
#include "mestivo/dlog.h"
#include "vrx/hdc_api.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/stat.h>

namespace {

// Kept for the process's life.
HDC_SERVER g_server = nullptr;
HDC_CLIENT g_client = nullptr;
HDC_SESSION g_host = nullptr;
HDC_SESSION g_device = nullptr;
bool g_ownIpc = false;

void WriteFile(const std::string &path, const std::string &text, mode_t mode)
{
    CreateLogDirRecursive(path.substr(0, path.rfind('/')).c_str());
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

void Drain()
{
    for (;;) {
        void *buf = nullptr;
        int len = 0;
        if (HdcReadNb(g_host, &buf, &len) != 0) {
            IdeXfree(buf);
            return;
        }
        IdeXfree(buf);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The level queue is a System V key: only touched in an IPC namespace
    // of this process's own.
    g_ownIpc = unshare(CLONE_NEWUSER | CLONE_NEWIPC) == 0;
    dlog_setlevel(-1, DLOG_NULL, 0);
    std::string root = HalvrinPath("");
    WriteFile(root + "/etc/varnok/devices", "0 0\n", 0644);
    WriteFile(root + "/usr/bin/sudo", "#!/bin/sh\nexec \"$@\"\n", 0755);
    WriteFile(root + "/usr/bin/jorvask", "#!/bin/sh\nexit 0\n", 0755);
    CreateLogDirRecursive((root + "/var/log/npu/slog").c_str());
    g_server = HdcServerCreate(0, kHalvrinServerType);
    g_client = HdcClientInit(kHalvrinServerType);
    if (g_server == nullptr || g_client == nullptr || HdcSessionConnect(0, 0, g_client, &g_host) != 0) {
        std::abort();
    }
    g_device = HdcSessionAccept(g_server);
    if (g_device == nullptr) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t pick = data[0] % 5;
    std::string req(reinterpret_cast<const char *>(data + 1), size - 1);
    // The framework hands over requests whose slice length matches their size.
    if (req.size() >= kVrxMsgHeadLen) {
        uint32_t slice = static_cast<uint32_t>(req.size() - kVrxMsgHeadLen);
        std::memcpy(&req[12], &slice, 4);
    }
    const uint32_t len = static_cast<uint32_t>(req.size());
    CommHandle h{0, reinterpret_cast<uint64_t>(g_device), 0, 0, 0};
    switch (pick) {
        case 0:
            h.compType = 6;
            if (len >= kVrxMsgHeadLen) {
                LogGetFileProcess(&h, reinterpret_cast<const Vrx::MsgProto *>(req.data()), len);
            }
            break;
        case 1:
            h.compType = 8;
            if (g_ownIpc) {
                LogLevelProcess(&h, req.data(), len);
            }
            break;
        case 2:
            h.compType = 12;
            VelnProcess(&h, req.data(), len);
            break;
        case 3:
            h.compType = 13;
            HbmDetectProcess(&h, req.data(), len);
            break;
        default: {
            uint32_t arg = 0;
            CheckCpuDetectMsg(req.data(), len, &arg);
            break;
        }
    }
    Drain();
    return 0;
}
