// CPU detection (component type 17, a short link of the slot server): runs
// the self-test of the plug-in libvexholt and answers with a 512-byte reply.
#include "halvrin.h"

#include <cstring>
#include <dlfcn.h>

namespace {

constexpr uint32_t kCpuMagic = 0xA1A1A1A1;
constexpr uint32_t kCpuMsgLen = 512;
constexpr int kCpuDetectType = 17;

using StartFunc = int (*)(uint32_t);
using StopFunc = void (*)();

std::mutex g_pluginMutex;
void *g_plugin = nullptr;
StartFunc g_start = nullptr;
StopFunc g_stop = nullptr;

int CpuDetectReply(ServerSlot *slot, uint32_t code, const char *text)
{
    char reply[kCpuMsgLen] = {0};
    uint32_t magic = kCpuMagic, version = 0x1000;
    std::memcpy(reply, &magic, 4);
    std::memcpy(reply + 4, &version, 4);
    std::memcpy(reply + 252, &code, 4);
    std::strncpy(reply + 256, text, 255);
    int r = SlotServerSendMsg(slot, reply, kCpuMsgLen);
    if (r != 0) {
        SELF_LOG_ERROR("reply message to host failed, ret=%d, replyCode=%d,  message=%s\n", r,
                       static_cast<int>(code), text);
    }
    return r;
}

// Closes the plug-in and forgets its routines; g_pluginMutex is held.
void ClosePluginLocked()
{
    if (g_plugin != nullptr) {
        dlclose(g_plugin);
    }
    g_plugin = nullptr;
    g_start = nullptr;
    g_stop = nullptr;
}

} // namespace

bool CheckCpuDetectMsg(const char *msg, uint32_t length, uint32_t *arg)
{
    if (msg == nullptr || length < 20) {
        SELF_LOG_ERROR("invalid message: null.\n");
        return false;
    }
    uint32_t magic, cmd;
    std::memcpy(&magic, msg, 4);
    std::memcpy(&cmd, msg + 8, 4);
    if (magic != kCpuMagic) {
        SELF_LOG_ERROR("invalid message magic: %u\n", magic);
        return false;
    }
    if (cmd != 1) {
        SELF_LOG_ERROR("invalid cmd type : %u\n", cmd);
        return false;
    }
    std::memcpy(arg, msg + 16, 4);
    return true;
}

void CpuDetectStopFunc()
{
    std::lock_guard<std::mutex> lock(g_pluginMutex);
    if (g_stop != nullptr) {
        g_stop();
    }
}

int CpuDetectProcess(ServerSlot *slot)
{
    SELF_LOG_INFO("the cpu detect process start\n");
    if (slot == nullptr) {
        SELF_LOG_ERROR("invalid input, handle is null\n");
        return 1;
    }
    std::vector<char> buf(kCpuMsgLen);
    char *p = buf.data();
    uint32_t len = kCpuMsgLen;
    int r = SlotServerRecvMsg(slot, &p, &len, 1000);
    if (r != 0 || len != kCpuMsgLen) {
        SELF_LOG_ERROR("cpu detect recv failed with %d.\n", r != 0 ? r : static_cast<int>(len));
        return 1;
    }
    uint32_t arg = 0;
    if (!CheckCpuDetectMsg(p, len, &arg)) {
        SELF_LOG_ERROR("cpu detect check msg failed\n");
        CpuDetectReply(slot, 2, "cpu detect failed, invalid message struct");
        return 1;
    }
    StartFunc start;
    {
        std::lock_guard<std::mutex> lock(g_pluginMutex);
        start = g_start;
    }
    // Without the plug-in the request is answered as a failed framework.
    int res = start != nullptr ? start(arg) : -1;
    if (res == 0) {
        SELF_LOG_INFO("cpu detect run success\n");
        CpuDetectReply(slot, 0, "cpu detect success");
        return 0;
    }
    SELF_LOG_INFO("cpu detect run failed with %d\n", res);
    if (res == 100) {
        CpuDetectReply(slot, 500000, "cpu detect failed, testcase run failed");
        return 0;
    }
    CpuDetectReply(slot, 1, "cpu detect failed, execution framework run failed");
    return 1;
}

int CpuDetectInit()
{
    {
        std::lock_guard<std::mutex> lock(g_pluginMutex);
        g_plugin = dlopen("libvexholt.so", RTLD_NOW | RTLD_GLOBAL);
        if (g_plugin == nullptr) {
            SELF_LOG_WARN("cpu detection open so file failed.\n");
        } else {
            g_start = reinterpret_cast<StartFunc>(dlsym(g_plugin, "CpuDetectStart"));
            g_stop = reinterpret_cast<StopFunc>(dlsym(g_plugin, "CpuDetectStop"));
            if (g_start == nullptr || g_stop == nullptr) {
                // A broken plug-in is treated like a missing one, so the
                // other components are registered all the same.
                SELF_LOG_ERROR("cpu detection find func failed\n");
                ClosePluginLocked();
            }
        }
    }
    SlotServerParam param{1, 1, 1};
    if (SlotServerCreate(kCpuDetectType, CpuDetectProcess, CpuDetectStopFunc, param) != 0) {
        SELF_LOG_ERROR("cpu detect init handle failed.\n");
        std::lock_guard<std::mutex> lock(g_pluginMutex);
        ClosePluginLocked();
        return 1;
    }
    return 0;
}

void CpuDetectExit()
{
    {
        std::lock_guard<std::mutex> lock(g_pluginMutex);
        ClosePluginLocked();
    }
    SlotServerRelease(kCpuDetectType);
}
