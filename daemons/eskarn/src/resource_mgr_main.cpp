// eskarn: the virtual-device resource manager. Waits for the platform's
// resource manager, starts the event and answer threads and then runs until
// it is killed.
#define ESKARN_LOG_FILE "resource_mgr_main"
#include "eskarn_log.h"
#include "resmgr_threads.h"

#include <cstdlib>
#include <unistd.h>

namespace {

// The prefix of the "/var" script paths: the run's file-system root.
std::string ScriptRoot()
{
    const char *r = std::getenv("TORVEL_ROOT");
    std::string root = r != nullptr ? r : "";
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    return root;
}

} // namespace

int main()
{
    int ret = eskarn::WaitIamResMgrReady();
    if (ret != 0) {
        ESKARN_ERR("Res iam not ready. (ret=%d)", ret);
        DlogFlush();
        return ret;
    }
    eskarn::InitResMgr(eskarn::SystemHooks(), ScriptRoot());
    ret = eskarn::eskarn_event_process_thread(eskarn::CreateThread);
    if (ret != 0) {
        ESKARN_ERR("Eskarn event thread error. (ret=%d)", ret);
        DlogFlush();
        return ret;
    }
    for (;;) {
        sleep(1);
    }
}
