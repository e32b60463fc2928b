// The black box's main thread: device manager, remote manager, physical
// device status and log-file manager up in this order, the handling loop,
// and everything down in the reverse order.
#include "bbox.h"
#include "bbox_remote.h"
#include "halvrin.h"

#include "varnok/devid.h"

namespace {

// g_haveThread tells whether g_thread holds a task still to be joined. It stays true after
// MainProcess has ended by itself, for example on a failed init, so a second create does nothing
// until BboxMainThreadDestroy has joined the old one.
mmThread g_thread;
bool g_haveThread = false;

// Also runs when MainProcess failed part way, so each manager's deinit is called even if its own
// init was never reached and has to cope with that.
void Deinit()
{
    BBOX_INFO("bbox main de-initializing...");
    BboxLogMgrDeinit();
    BBOX_INFO("bbox logfile manager de-initialized.");
    BboxRemoteDeinit();
    BBOX_INFO("bbox remote manager de-initialized.");
    BboxDevMgrDeinit();
    BBOX_INFO("bbox device manager de-initialized.");
}

bool DeviceStatusInit()
{
    uint32_t count = 0;
    int r = drvGetDevNum(&count);
    if (r != 0) {
        BBOX_ERR("call drvGetDevNum failed(%d).", r);
        BBOX_ERR("get device number failed.");
        return false;
    }
    BBOX_INFO("get device count %u.", count);
    // Devices beyond kBboxDevMax are left out without an error.
    for (uint32_t id = 0; id < count && id < kBboxDevMax; id++) {
        uint32_t phy = 0;
        // The count starts afresh for each device. The 200th failed query gives up at once, so one
        // device costs at most 199 sleeps.
        int tries = 0;
        while (BboxDevGetHostPhyId(id, &phy) != 0) {
            // A stop of the daemon does not wait out the 200 tries.
            if (++tries >= 200 || BboxDevStopRequested()) {
                return false;
            }
            BboxSleep(Delays().bboxPhyIdWaitMs);
        }
        // Devices are marked one at a time, so those before a failing one stay marked when the
        // function returns false.
        BboxDevSetPresent(id, phy);
    }
    return true;
}

void *MainProcess(void *)
{
    mmSetCurrentThreadName("bbox_main");
    BBOX_INFO("bbox main thread start.");
    BBOX_INFO("bbox main init start.");
    BBOX_INFO("bbox device manager init start.");
    // The first step that fails leaves its message here and the nesting skips the later ones; null
    // after the chain means all of them succeeded.
    const char *failed = nullptr;
    if (BboxDevMgrInit() != 0) {
        failed = "bbox device manager init failed.";
    } else {
        BBOX_INFO("bbox remote manager init start.");
        if (BboxRemoteInit() != 0) {
            failed = "bbox remote manager init failed.";
        } else {
            BBOX_INFO("bbox physical device status info init start.");
            if (!DeviceStatusInit()) {
                failed = "bbox physical device status info init failed.";
            } else {
                BBOX_INFO("bbox logfile manager init start.");
                if (BboxLogMgrInit() != 0) {
                    failed = "bbox logfile manager init failed.";
                }
            }
        }
    }
    if (failed != nullptr) {
        BBOX_ERR("%s", failed);
        BBOX_ERR("bbox main init failed.");
        Deinit();
        return nullptr;
    }
    BBOX_INFO("bbox main init success.");
    BboxDevStartupAll();
    BboxRemoteThreadStart();
    // Occupies this thread until the loop ends. BboxMainThreadDestroy calls
    // BboxDevExceptHandleStop before its join, because the join waits for this call to return.
    BboxDevExceptHandleRun();
    // The remote thread is stopped before Deinit takes down the remote manager.
    BboxRemoteThreadStop();
    BBOX_INFO("bbox remote handle thread de-initialized.");
    Deinit();
    return nullptr;
}

} // namespace

void BboxMainThreadCreate()
{
    BBOX_INFO("create bbox main thread.");
    if (g_haveThread) {
        return;
    }
    // Done before the thread exists, so that the reset cannot race with the new thread, which
    // already polls BboxDevStopRequested during its init.
    BboxDevExceptHandleReset();
    mmUserBlock_t block{MainProcess, nullptr};
    int r = mmCreateTask(&g_thread, &block);
    if (r != EN_OK) {
        g_haveThread = false;
        BBOX_ERR("[%s]%s:(%d)function execute failed.", "thread_create", "BboxMainProcessHandle", r);
        return;
    }
    g_haveThread = true;
}

void BboxMainThreadDestroy()
{
    BBOX_INFO("destroy bbox main thread.");
    if (g_haveThread) {
        BboxDevExceptHandleStop();
        int r = mmJoinTask(&g_thread);
        if (r != EN_OK) {
            BBOX_ERR("[%s]%s:(%d)function execute failed.", "thread_join", "BboxMainProcessHandle", r);
            // The flag stays true here, so a later call tries the join again and a create in
            // between starts no second thread.
            return;
        }
        g_haveThread = false;
    }
    BBOX_INFO("bbox main thread stopped.");
}
