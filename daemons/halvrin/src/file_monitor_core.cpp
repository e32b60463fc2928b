// Component type 16 ("file_report"): one host session names the device's
// operating-system instance; the four file monitors then send what exists
// and every new file through that session until the host leaves.
#include "file_monitor.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<ServerSlot *> g_current{nullptr};
std::mutex g_idMutex;
std::string g_deviceOsId;
// Serialises the start of the monitors (request thread) with their stop
// (session monitor thread), which may come while a start is still sending.
std::mutex g_sessionMutex;

void StopMonitors()
{
    BboxMonitorStop();
    (void)StackcoreMonitorStop();
    OwnLogMonitorStop();
    DeviceAppMonitorStop();
    g_current.store(nullptr);
}

} // namespace

void SetDeviceOsId(const char *id)
{
    size_t n = strnlen(id, kDeviceOsIdMax + 1);
    if (n > kDeviceOsIdMax) {
        SELF_LOG_ERROR("strcpy failed, err = %d.\n", -1);
        return;
    }
    std::lock_guard<std::mutex> lock(g_idMutex);
    g_deviceOsId.assign(id, n);
}

std::string GetDeviceOsId()
{
    std::lock_guard<std::mutex> lock(g_idMutex);
    return g_deviceOsId;
}

bool CheckDeviceOsId(const char *msg, uint32_t length, std::string *id)
{
    // The message is text of at most its length (a full buffer carries no
    // terminator). The id is the first level of the host's remote names, so
    // one that could climb or split that level is refused.
    std::string text(msg, strnlen(msg, length));
    if (text.compare(0, std::strlen(kDeviceOsPrefix), kDeviceOsPrefix) != 0 || text.size() > kDeviceOsIdMax ||
        text.find('/') != std::string::npos) {
        return false;
    }
    *id = text;
    return true;
}

int FileMonitorSyncFile(const char *localPath, const char *remotePath)
{
    return SlotServerSyncFile(g_current.load(), localPath, remotePath);
}

int FileMonitorProcess(ServerSlot *slot)
{
    if (slot == nullptr) {
        SELF_LOG_ERROR("input handle is invalid.\n");
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_sessionMutex);
    if (g_current.load() != nullptr) {
        SELF_LOG_ERROR("monitor handle is exist, no more handle is needed.\n");
        return -1;
    }
    char buf[kDeviceOsIdMax + 1] = {0};
    char *p = buf;
    uint32_t len = sizeof(buf);
    int r = SlotServerRecvMsg(slot, &p, &len, 1000);
    if (r != 0 || len == 0) {
        SELF_LOG_ERROR("receive message from host failed, ret=%d, bufLen=%u.\n", r, len);
        return -1;
    }
    std::string id;
    if (!CheckDeviceOsId(p, len, &id)) {
        std::string shown(p, strnlen(p, len));
        SELF_LOG_ERROR("check message from host failed, message = %s.\n", shown.c_str());
        return -1;
    }
    SetDeviceOsId(id.c_str());
    g_current.store(slot);
    int failed = 0;
    if (BboxMonitorStart() != 0) {
        SELF_LOG_ERROR("start bbox monitor failed.\n");
        failed = 1;
    }
    if (StackcoreMonitorStart() != 0) {
        SELF_LOG_ERROR("start stackcore monitor failed.\n");
        failed = 1;
    }
    if (OwnLogMonitorStart() != 0) {
        SELF_LOG_ERROR("start ovrapinlog monitor failed.\n");
        failed = 1;
    }
    if (DeviceAppMonitorStart() != 0) {
        SELF_LOG_ERROR("start device app monitor failed.\n");
        failed = 1;
    }
    if (failed != 0) {
        SELF_LOG_ERROR("start file monitor failed, ret = %d.\n", -1);
        StopMonitors();
        return -1;
    }
    return 0;
}

void FileMonitorStop()
{
    std::lock_guard<std::mutex> lock(g_sessionMutex);
    StopMonitors();
}

int FileMonitorInit()
{
    int r = EventThreadStart();
    if (r != 0) {
        SELF_LOG_ERROR("create event thread failed, ret = %d.\n", r);
        return -1;
    }
    r = SlotServerCreate(16, FileMonitorProcess, FileMonitorStop, SlotServerParam{1, 0, 1});
    if (r != 0) {
        SELF_LOG_ERROR("create file trans server failed, ret = %d.\n", r);
        return -1;
    }
    if ((r = BboxMonitorSetSync(FileMonitorSyncFile)) != 0 || (r = StackcoreMonitorInit(FileMonitorSyncFile)) != 0 ||
        (r = OwnLogMonitorSetSync(FileMonitorSyncFile)) != 0 ||
        (r = DeviceAppMonitorSetSync(FileMonitorSyncFile)) != 0) {
        SELF_LOG_ERROR("init file monitor failed, ret = %d.\n", r);
        return -1;
    }
    SELF_LOG_INFO("file monitor init success\n");
    return 0;
}

void FileMonitorRelease()
{
    EventThreadStop();
    {
        std::lock_guard<std::mutex> lock(g_sessionMutex);
        BboxMonitorUninit();
        StackcoreMonitorUninit();
        OwnLogMonitorUninit();
        DeviceAppMonitorUninit();
        g_current.store(nullptr);
    }
    SlotServerRelease(16);
}
