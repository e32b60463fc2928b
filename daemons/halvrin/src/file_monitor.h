// The file-monitor component (type 16) and the event thread its monitors run
// on: black-box dumps, stack cores, the log daemons' own log and the
// application logs are sent to one subscribed host.
#ifndef HALVRIN_FILE_MONITOR_H
#define HALVRIN_FILE_MONITOR_H

#include "halvrin.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// ---------------------------------------------------------------- event thread
// Events are counted in passes of the thread: every pass adds 100 ms to each
// node's elapsed count (whatever the pass's real pause in the delay table).
constexpr uint32_t kEventOneShot = 0;
constexpr uint32_t kEventPeriodic = 1;
constexpr uint32_t kEventDelayed = 2;
constexpr uint32_t kEventPassStep = 100;

using EventCallback = void (*)(uint64_t arg);
struct EventAttr {
    uint32_t type;
    uint32_t period;  // milliseconds
};
struct EventNode {
    EventCallback callback;
    uint64_t arg;
    uint32_t period;
    uint32_t elapsed;
    EventNode *next;
};
using EventHandle = EventNode *;

int EventThreadStart();
void EventThreadStop();
EventHandle EventAdd(EventCallback callback, uint64_t arg, const EventAttr *attr);
int EventDelete(EventHandle handle);
// Deletes a monitor's event and clears its handle; a failure is logged as
// "<what>, ret = <code>.". Nothing happens without a handle.
void DeleteMonitorEvent(EventHandle *handle, const char *what);
// Passes completed since the thread started (for tests).
uint64_t EventPassCount();

// ---------------------------------------------------------------- common
constexpr size_t kMonitorPathMax = 338;  // characters of a path buffer
constexpr size_t kMonitorNameMax = 63;   // characters of a created entry's name
constexpr size_t kDeviceOsIdMax = 9;
constexpr size_t kInotifyReadMax = 2048;
constexpr const char *kDeviceOsPrefix = "dev-os-";

using FileSyncFunc = int (*)(const char *localPath, const char *remotePath);

int FileMonitorInit();
void FileMonitorRelease();
int FileMonitorProcess(ServerSlot *slot);
void FileMonitorStop();
int FileMonitorSyncFile(const char *localPath, const char *remotePath);
void SetDeviceOsId(const char *id);
std::string GetDeviceOsId();
// Checks the host's handshake (length bytes, not terminated): the device-OS
// id it names in *id, false when it is refused.
bool CheckDeviceOsId(const char *msg, uint32_t length, std::string *id);

int SyncDirRecursive(const std::string &source, const std::string &remote, FileSyncFunc send, int depth);
int AddInotifyWatch(const std::string &path, const int *fd, uint32_t *wd, uint32_t mask);
void RemoveInotifyWatch(int fd, uint32_t *wd);
void CloseInotify(int *fd);
// Removes every watch of a monitor's table (entries with a member wd) and
// closes its descriptor.
template <typename Watch, size_t N>
void CloseWatches(int *fd, Watch (&table)[N])
{
    for (Watch &w : table) {
        RemoveInotifyWatch(*fd, &w.wd);
    }
    CloseInotify(fd);
}
// Index of the first of count entries watching wd, -1 when none does.
template <typename Watch, size_t N>
int FindWatch(const Watch (&table)[N], int wd, size_t count = N)
{
    for (size_t i = 0; i < count && i < N; ++i) {
        if (table[i].wd != 0 && static_cast<int>(table[i].wd) == wd) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
// One created or moved-in entry of an inotify read.
struct NotifyEntry {
    int wd;
    uint32_t mask;
    std::string name;  // "" when the event carries none
};
// Walks the events of one read of len bytes; a truncated event ends the walk.
void WalkInotifyEvents(const char *buf, size_t len, const std::function<void(const NotifyEntry &)> &fn);
// Reads one batch of events (at most 2048 bytes) from a non-blocking
// descriptor: bytes read, or -1 with errno.
ssize_t ReadInotify(int fd, char *buf);
// Whether path is a regular file or directory (never following a link).
bool IsRegularFile(const std::string &path);
bool IsDirectoryNoFollow(const std::string &path);
// Three-way order of two entries of dir by (status-change second, name).
bool CtimeNameLess(const std::string &dir, const std::string &a, const std::string &b);
// Names of dir accepted by keep, ordered by CtimeNameLess.
std::vector<std::string> ListByCtime(const std::string &dir, bool (*keep)(const std::string &dir, const std::string &name));

// Delayed sends of one monitor. A record runs once, on the event thread,
// after its delay: only while the monitor is started for the session that
// scheduled it, and under the list mutex, so a stop (which takes that mutex)
// waits for a running send and no send starts after it. Each record frees
// itself when its event runs; records left when the event thread stopped are
// freed by PendingFreeAll.
struct PendingRecord;
using PendingRun = void (*)(const PendingRecord &record);
struct PendingRecord {
    char dir[kMonitorPathMax + 1];
    char name[kMonitorNameMax + 1];
    uint32_t index;
    uint64_t generation;
    PendingRun run;
    struct PendingList *owner;
    PendingRecord *next;
};
struct PendingList {
    std::mutex mutex;
    PendingRecord *head = nullptr;
    uint64_t generation = 0;
    bool active = false;
};
enum PendingError { kPendingNoMemory = -1, kPendingDir = -2, kPendingName = -3, kPendingEvent = -4 };
int PendingSchedule(PendingList &list, const char *dir, const char *name, uint32_t index, uint32_t delayMs,
                    PendingRun run);
void PendingStart(PendingList &list);
void PendingStop(PendingList &list);
void PendingFreeAll(PendingList &list);
size_t PendingCount(PendingList &list);

// ---------------------------------------------------------------- monitors
int BboxMonitorSetSync(FileSyncFunc send);
int BboxMonitorStart();
void BboxMonitorStop();
void BboxMonitorUninit();

int StackcoreMonitorInit(FileSyncFunc send);
int StackcoreMonitorStart();
int StackcoreMonitorStop();
void StackcoreMonitorUninit();
// One ageing pass (also run every 30 s on the event thread).
void StackcoreAgeAll();
// Complete stack cores of directory index i, oldest first.
std::vector<std::string> StackcoreListDir(uint32_t index);
size_t StackcoreDirCount();

int OwnLogMonitorSetSync(FileSyncFunc send);
int OwnLogMonitorStart();
void OwnLogMonitorStop();
void OwnLogMonitorUninit();
// The rotated own log's remote name for a modification time.
std::string OwnLogRotatedName(const std::string &id, const struct timespec &mtime);

int DeviceAppMonitorSetSync(FileSyncFunc send);
int DeviceAppMonitorStart();
void DeviceAppMonitorStop();
void DeviceAppMonitorUninit();

#endif
