// felkirn: the device's process manager daemon.
//   felkirn <base-service manifest> [true]
// "true" as the second argument is quick-start mode: start-up lines go to
// the kernel log and the base services wait for the continue signal.
// SIGTERM, SIGINT and SIGHUP stop it in order: the services end in reverse
// start order, the child record is emptied and the exit status is 0.
#include "child_registry.h"
#include "drassil/iam.h"
#include "felkirn_log.h"
#include "process_manager.h"
#include "process_start.h"
#include "sys_env.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

int FelkirnRun(const std::string &path)
{
    Felkirn::ProcessManager manager(path);
    if (!manager.Init()) {
        return 1;
    }
    try {
        manager.Run();
    } catch (const std::exception &e) {
        Felkirn::FelkirnLog(Felkirn::LOG_LVL_ERR, "FELKIRN: Caught exception=%s", e.what());
        return 1;
    } catch (...) {
        Felkirn::FelkirnLog(Felkirn::LOG_LVL_ERR, "FELKIRN: Caught unknown exception.");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    using namespace Felkirn;
    InstallContinueHandler();
    InstallStopHandler();
    InstallChildEndWake();
    SystemEnv &env = SystemEnv::GetInstance();
    env.UpdateFelkirnPid();
    // One instance per root: a second one would stop the first one's
    // children as leftovers and start its own copies beside them.
    if (!TakeInstanceLock()) {
        return -1;
    }
    env.BootTraceStage(kStageMainBegin);
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        FelkirnLog(LOG_LVL_ERR, "Felkirn: intput argc num is < 2, please input baseService yaml config path");
        return -1;
    }
    if (argc > 2) {
        bool quick = std::string(argv[2]) == "true";
        env.SetQuickStart(quick);
        SetKernelLogSwitch(quick);
    }
    if (setenv("PROC_NAME", kProcName, 1) != 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : Master SetFelkirnProcName failed: setenv failed");
        return -1;
    }
    std::string path;
    if (!StandardizationPath(argv[1], path)) {
        FelkirnLog(LOG_LVL_ERR, "Felkirn: StandardizationPath failed, path: %s", argv[1]);
        return -1;
    }
    FelkirnLog(LOG_LVL_INFO, "Felkirn: main begin: baseServiceCfgPath: %s", path.c_str());
    FelkirnLog(LOG_LVL_INFO, "%s, PM main begin", BootStrace("PM").c_str());
    // What a killed earlier instance left running is stopped before anything
    // is started again; from here every child is recorded.
    StopLeftoverChildren();
    SetChildStartedHook(RecordChild);
    int ret = FelkirnRun(path);
    if (ret == 0) {
        // The orderly stop ended every child; after an exception the
        // record is kept for the next instance's leftover pass.
        ClearChildRecord();
    }
    if (ret != 0) {
        FelkirnLog(LOG_LVL_WARN, "process-manager FelkirnRun failed");
    } else {
        FelkirnLog(LOG_LVL_INFO, "process-manager FelkirnRun finished");
    }
    IAMRetrieveService();
    return ret;
}
