// The black box's device manager: eight device slots named by their host
// physical id, one exception queue per slot, counted wake-ups, and the
// handling loop that gives every up device one record per wake-up.
#include "bbox.h"
#include "halvrin.h"

#include "varnok/devid.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

// Queues exception records per device slot and passes them to BboxExceptionProcess on the thread
// that runs BboxDevExceptHandleRun. A producer appends to a slot's list and raises g_signalCount
// under the lock of g_cond; the loop takes one count, then at most one record from each slot in
// state 2. BboxDevMgrInit must come first, as it creates the lists and the condition.
// BboxDevSetPresent and BboxDevStartupAll then bring slots to states 1 and 2. A stop sets a flag
// and adds a signal, so a waiting loop notices it early.
void BboxRemoteSetDeviceUp(uint32_t devId);

namespace {

struct DevSlot {
    uint32_t hostPhyId;
    // Holds "device-" with up to four digits and the terminator: 9999 fits, 10000 is refused by
    // BboxDevSetPresent.
    char name[12];
    std::atomic<uint32_t> state;  // 0 absent, 1 present, 2 up
    bboxList exceptList;
};

DevSlot g_slots[kBboxDevMax];
bool g_initialised = false;
std::atomic<bool> g_running{false};
std::atomic<bool> g_stopRequested{false};
BboxCond g_cond;
uint32_t g_signalCount = 0;
// Guards the condition's life against a stop request from another thread.
std::mutex g_life;

// Stops the loop at its next check (1).
bool Stopped()
{
    if (g_stopRequested.load()) {
        // Clearing both flags consumes the request and lets BboxDevExceptHandleRun be entered
        // again.
        g_stopRequested = false;
        g_running = false;
        BBOX_INFO("devices exception handle stopped.");
        return true;
    }
    return false;
}

} // namespace

int BboxDevMgrInit()
{
    std::lock_guard<std::mutex> life(g_life);
    if (g_initialised) {
        BBOX_WARN("device manager already init.");
        return 0;
    }
    if (BboxCondInit(&g_cond) != 0) {
        BBOX_ERR("thread cond init failed.");
        return -1;
    }
    g_signalCount = 0;
    for (uint32_t d = 0; d < kBboxDevMax; d++) {
        g_slots[d].state = 0;
        if (BboxListInit(&g_slots[d].exceptList) != 0) {
            BBOX_ERR("BboxListInit exceptList failed.");
            BBOX_ERR("%s init failed.", g_slots[d].name);
            return -1;
        }
    }
    // Set last, because BboxDevExceptHandleStop relies on it before signalling the condition.
    g_initialised = true;
    BBOX_INFO("device manager init success.");
    return 0;
}

void BboxDevMgrDeinit()
{
    if (g_running) {
        // Must come before g_life is taken: the stop locks the same non-recursive mutex and would
        // deadlock.
        BboxDevExceptHandleStop();
    }
    std::lock_guard<std::mutex> life(g_life);
    if (!g_initialised) {
        BBOX_WARN("bbox device manager not init yet.");
        return;
    }
    for (uint32_t d = 0; d < kBboxDevMax; d++) {
        if (BboxListDestroy(&g_slots[d].exceptList) != 0) {
            BBOX_ERR("failed to destroy except list.");
        }
        g_slots[d].state = 0;
    }
    BboxCondDestroy(&g_cond);
    g_initialised = false;
    g_signalCount = 0;
}

void BboxDevSetPresent(uint32_t devId, uint32_t hostPhyId)
{
    if (devId >= kBboxDevMax) {
        return;
    }
    char name[sizeof(g_slots[devId].name)];
    // Formatted into a local first, so an id that is too long leaves the slot unchanged.
    int n = snprintf(name, sizeof(name), "device-%u", hostPhyId);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(name)) {
        BBOX_ERR("BboxDevFormatDevice failed with %d.", -1);
        return;
    }
    memcpy(g_slots[devId].name, name, sizeof(name));
    g_slots[devId].hostPhyId = hostPhyId;
    // Stored after name and id, so whoever sees a newly present slot finds both filled in.
    g_slots[devId].state = 1;
}

void BboxDevStartupAll()
{
    for (uint32_t d = 0; d < kBboxDevMax; d++) {
        // Slots already up are skipped; a repeated call raises only those marked present since.
        if (g_slots[d].state == 1) {
            BBOX_INFO("%s going up.", g_slots[d].name);
            g_slots[d].state = 2;
            BboxRemoteSetDeviceUp(d);
        }
    }
}

const char *BboxDevGetName(uint32_t devId) { return devId < kBboxDevMax ? g_slots[devId].name : nullptr; }
// Turns false once the slot is up; BboxDevIsEnabled covers both states.
bool BboxDevIsPresent(uint32_t devId) { return devId < kBboxDevMax && g_slots[devId].state == 1; }
bool BboxDevIsEnabled(uint32_t devId) { return devId < kBboxDevMax && g_slots[devId].state != 0; }

uint32_t BboxDevFindByPhyId(uint32_t hostPhyId)
{
    for (uint32_t d = 0; d < kBboxDevMax; d++) {
        uint32_t s = g_slots[d].state;
        if ((s == 1 || s == 2) && g_slots[d].hostPhyId == hostPhyId) {
            return d;
        }
    }
    // An index one past the last slot means not found, so callers must test it before indexing.
    return kBboxDevMax;
}

int BboxDevGetHostPhyId(uint32_t logicId, uint32_t *out)
{
    if (out == nullptr) {
        BBOX_ERR("Invalid ptr parameter [hostDevId](NULL).");
        return -1;
    }
    int r = drvGetDevIDByLocalDevID(logicId, out);
    if (r != 0) {
        BBOX_WARN("call drvGetDevIDByLocalDevID failed(%d).", r);
        BBOX_WARN("logic device %u get host physical id failed.", logicId);
        return -1;
    }
    // The rejected id is already in *out here, so callers must go by the return value.
    if (*out >= kBboxPhyIdMax) {
        BBOX_WARN("logic device %u get bad host physical id %u.", logicId, *out);
        return -1;
    }
    BBOX_INFO("logic device %u get host physical id %u.", logicId, *out);
    return 0;
}

int BboxDevSignal()
{
    if (BboxCondLock(&g_cond) != 0) {
        BBOX_ERR("condition signal lock failed.");
        return -1;
    }
    int ret = 0;
    // Without this cap the count would wrap to 0 and drop every pending wake-up.
    if (g_signalCount == 0xFFFFFFFFu) {
        BBOX_ERR("condition signal count reached to limited(%u).", g_signalCount);
        ret = -1;
    } else if (BboxCondNotify(&g_cond) == 0) {
        // Raising the count after the notify loses nothing: the waiter cannot go on until the lock
        // is released.
        g_signalCount++;
    } else {
        BBOX_ERR("condition signal notify failed.");
        ret = -1;
    }
    if (BboxCondUnlock(&g_cond) != 0) {
        BBOX_ERR("condition signal unlock failed.");
        return -1;
    }
    return ret;
}

int BboxDevAddException(uint32_t devId, void *record)
{
    if (devId >= kBboxDevMax) {
        BBOX_ERR("Invalid parameter [devId](%u).", devId);
        return -1;
    }
    if (record == nullptr) {
        BBOX_ERR("Invalid ptr parameter [buf](NULL).");
        return -1;
    }
    int r = BboxListPushBack(&g_slots[devId].exceptList, record);
    // A failed signal still returns 0, since the record is already queued and belongs to the list;
    // the caller must not free it.
    if (r == 0 && BboxDevSignal() != 0) {
        BBOX_ERR("set condition signal failed.");
    }
    return r;
}

void BboxDevExceptHandleRun()
{
    // The exchange admits one loop at a time; a second caller returns at once.
    if (g_running.exchange(true)) {
        return;
    }
    BBOX_INFO("run devices exception handle.");
    for (;;) {
        if (Stopped()) {
            return;
        }
        if (BboxCondLock(&g_cond) != 0) {
            BBOX_ERR("thread condition lock failed.");
            // Raised only for Stopped() to consume, which resets g_running on this exit as well.
            g_stopRequested = true;
            Stopped();
            return;
        }
        bool woken = false;
        // Picks up signals sent while no one was waiting, whose notification alone would be lost.
        if (g_signalCount > 0) {
            g_signalCount--;
            woken = true;
        } else {
            // A wake-up is a signal counted under the lock; a time-out or a
            // spurious wake leaves the count at 0.
            BboxCondTimedWait(&g_cond, Delays().bboxLoopWaitMs);
            if (g_signalCount > 0) {
                g_signalCount--;
                woken = true;
            }
        }
        if (BboxCondUnlock(&g_cond) != 0) {
            BBOX_ERR("thread condition unlock failed.");
            g_stopRequested = true;
            Stopped();
            return;
        }
        if (!woken) {
            continue;
        }
        // Runs without the condition's lock, so producers can signal meanwhile. Three records on
        // one up slot take three wake-ups; one each on two up slots can both go in the first
        // round, and the second then finds empty lists.
        for (uint32_t d = 0; d < kBboxDevMax; d++) {
            if (g_slots[d].state != 2) {
                continue;
            }
            void *rec = BboxListPopFront(&g_slots[d].exceptList);
            if (rec != nullptr) {
                BboxExceptionProcess(d, rec);
                // Records must come from malloc or its kin, and BboxExceptionProcess must not keep
                // the pointer.
                free(rec);
            }
        }
    }
}

void BboxDevExceptHandleStop()
{
    if (g_stopRequested.exchange(true)) {
        return;
    }
    BBOX_INFO("stopping devices exception handle...");
    std::lock_guard<std::mutex> life(g_life);
    if (g_initialised) {
        // Ends the timed wait early; the flag is already set, so the loop sees it at its next
        // check.
        BboxDevSignal();
    }
}

// A stop requested while no loop runs stays set and would end the next run at its first check.
void BboxDevExceptHandleReset() { g_stopRequested = false; }

bool BboxDevStopRequested() { return g_stopRequested.load(); }

uint32_t BboxDevSignalCount()
{
    BboxCondLock(&g_cond);
    uint32_t n = g_signalCount;
    BboxCondUnlock(&g_cond);
    return n;
}

void BboxDevSetSignalCountForTest(uint32_t n)
{
    BboxCondLock(&g_cond);
    // Replaces the count without a notify, so a loop already waiting sees it only when its wait
    // ends.
    g_signalCount = n;
    BboxCondUnlock(&g_cond);
}
