// eskarn: the virtual-device resource manager. Waits for the platform's
// resource manager, starts the event and answer threads and then runs until
// it is killed, or until no event thread is left (no device node, or every
// descriptor refused for good): it then exits non-zero, so that the process
// manager restarts it instead of keeping a process that answers nothing.
#define ESKARN_LOG_FILE "resource_mgr_main"
#include "eskarn_log.h"
#include "dev_node.h"
#include "resmgr_threads.h"


int main()
{
    int ret = eskarn::WaitIamResMgrReady();
    if (ret != 0) {
        ESKARN_ERR("Res iam not ready. (ret=%d)", ret);
        DlogFlush();
        return ret;
    }
    // The "/var" scripts resolve under the run's file-system root.
    eskarn::InitResMgr(eskarn::SystemHooks(), devnode::NodePath(""));
    ret = eskarn::eskarn_event_process_thread(eskarn::CreateThread);
    if (ret != 0) {
        ESKARN_ERR("Eskarn event thread error. (ret=%d)", ret);
        DlogFlush();
        return ret;
    }
    eskarn::WaitEventThreadsEnded();
    ESKARN_ERR("No vdev event thread left, eskarn exits.");
    DlogFlush();
    return 1;
}
