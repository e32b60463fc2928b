// wendrak: the custom AI CPU scheduler launcher. Parses its options, starts
// the scheduler libraries, answers the task-scheduler daemon's start-up,
// announces a virtual-function scheduler to the QoS driver, attaches the
// host memory groups and runs until shut-down is ordered.
#include "args_parser.h"
#include "dev_node.h"

#include <aicpu_schedule.h>
#include <aicpu_support.h>
#include <mestivo/dlog.h>
#include <ostrum_event.h>
#include <varnok/grp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace AicpuSchedule {
uint64_t GetTid()
{
    // Cached per thread, so the system call runs once in each thread however often it logs.
    static thread_local uint64_t tid = static_cast<uint64_t>(syscall(SYS_gettid));
    return tid;
}
} // namespace AicpuSchedule

namespace {

using AicpuSchedule::GetTid;

constexpr int kModule = 25;
constexpr int kRunLog = kModule | DLOG_RUN_LOG_FLAG;
constexpr unsigned long kQosAnnounce = 0x40045100;
constexpr unsigned long kQosWithdraw = 0x40045101;
constexpr int kGrpAttachTimeoutMs = 20000;
constexpr uint32_t kCtrlCpuEvent = 39;
constexpr uint32_t kProcType = 2;

// The format must be a string literal, as it is joined to the prefix at compile time. __VA_OPT__
// drops the comma when a message has no arguments.
#define WLOG(mod, level, func, fmt, ...)                                                                      \
    DlogInner(mod, level, "[%s:%d][%s][tid:%lu][%s] " fmt, "main", __LINE__, func,                           \
              static_cast<unsigned long>(GetTid()), "AICPU_SCHEDULE" __VA_OPT__(, ) __VA_ARGS__)
// Arguments are expanded twice, once for each log, so they must have no side effects. The do/while
// makes the macro a single statement.
#define WERR(func, fmt, ...)                                                                                  \
    do {                                                                                                      \
        aicpu::RestoreErrorLog(func, "main", __LINE__, GetTid(), fmt __VA_OPT__(, ) __VA_ARGS__);            \
        WLOG(kModule, DLOG_ERROR, func, fmt __VA_OPT__(, ) __VA_ARGS__);                                     \
    } while (0)

// Failures here only give warnings; the launch continues with whatever log settings are in force.
void SetLogLevel(const AicpuSchedule::ArgsParser &args)
{
    if (dlog_setlevel(-1, args.GetLogLevel(), args.GetEventLevel()) != 0) {
        WLOG(kModule, DLOG_WARN, "SetLogLevel", "set log level failed, level[%d], event[%d]", args.GetLogLevel(),
             args.GetEventLevel());
    }
    LogAttr attr{};
    attr.type = 0;
    attr.pid = args.GetHostPid();
    attr.deviceId = static_cast<int>(args.GetDeviceId());
    if (DlogSetAttr(attr) != 0) {
        WLOG(kModule, DLOG_WARN, "SetLogLevel", "set log attr failed");
    }
}

void SetTsdEventDstPidByArgs(const AicpuSchedule::ArgsParser &args)
{
    // A pid of 0 sets no destination, although HasTsdPid stays true and Run therefore still skips
    // AddToCgroup.
    if (args.HasTsdPid() && args.GetTsdPid() != 0) {
        SetDstTsdEventPid(args.GetTsdPid());
        WLOG(kRunLog, DLOG_INFO, "SetTsdEventDstPidByArgs", "cust finish set tsdpid:%u", args.GetTsdPid());
    } else {
        WLOG(kRunLog, DLOG_INFO, "SetTsdEventDstPidByArgs", "hastsdpid:%d, tsdpid:%u", args.HasTsdPid() ? 1 : 0,
             args.GetTsdPid());
    }
}

// Runs before the scheduler is initialised: on Linux a new thread inherits its creator's CPU mask,
// so threads the main thread starts later begin with this binding. Failures are logged and do not
// stop the launch.
void SetCustAicpuMainThreadAffinity(const AicpuSchedule::ArgsParser &args)
{
    if (!args.HasControlCpuList()) {
        return;
    }
    unsigned long self = static_cast<unsigned long>(pthread_self());
    cpu_set_t set;
    CPU_ZERO(&set);
    for (uint32_t cpu : args.GetControlCpuList()) {
        WLOG(kModule, DLOG_INFO, "SetCustAicpuMainThreadAffinity", "prepare bind threadId=%lu to cpuId=%u", self,
             cpu);
        // cpu_set_t has a fixed size, so larger ids are left out of the mask, though the line
        // above has already logged them.
        if (cpu < CPU_SETSIZE) {
            CPU_SET(cpu, &set);
        }
    }
    WLOG(kRunLog, DLOG_INFO, "SetCustAicpuMainThreadAffinity", "begin call pthread_setaffinity_np threadId=%lu",
         self);
    // Replaces the whole mask. With no usable CPU in the set the call fails and the old mask
    // stays. The error comes back as the return value, not through errno.
    int ret = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    if (ret != 0) {
        WERR("SetCustAicpuMainThreadAffinity", "BindCpu threadId=%lu set affinity failed, ret=%d", self, ret);
        return;
    }
    cpu_set_t got;
    CPU_ZERO(&got);
    // The mask is read back because the kernel may narrow the request to the CPUs the process is
    // allowed to use; the log shows the effective binding.
    ret = pthread_getaffinity_np(pthread_self(), sizeof(got), &got);
    if (ret != 0) {
        WERR("SetCustAicpuMainThreadAffinity", "BindCpu threadId=%lu get affinity failed, ret=%d", self, ret);
        return;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &got)) {
            WLOG(kModule, DLOG_INFO, "SetCustAicpuMainThreadAffinity", "BindCpu threadId=%lu to cpuId=%d success",
                 self, cpu);
        }
    }
}

// Outside virtual-function mode this succeeds without opening the device. Run and StopScheduler
// ignore the result, so a failed message costs only a warning.
bool SendVfMsgToDrv(unsigned long cmd, uint32_t deviceId, uint32_t vfId)
{
    if (!AicpuSchedule::FeatureCtrl::IsVfMode(deviceId, vfId)) {
        return true;
    }
    int fd = devnode::Open("/dev/qos", O_RDWR);
    if (fd < 0) {
        // Saved at once, since the calls made while logging may change errno.
        int e = errno;
        WLOG(kModule, DLOG_WARN, "SendVfMsgToDrv", "no such file. error[%s],errorno[%d]", std::strerror(e), e);
        return false;
    }
    // The record is two 32-bit words, device first, then virtual function.
    uint32_t rec[2] = {deviceId, vfId};
    bool ok = true;
    if (devnode::Ioctl(fd, cmd, rec, sizeof(rec)) != 0) {
        int e = errno;
        WLOG(kModule, DLOG_WARN, "SendVfMsgToDrv", "ioctl failed, error[%s],errorno[%d]", std::strerror(e), e);
        ok = false;
    }
    devnode::Close(fd);
    return ok;
}

// The count decides: with 0, any names are ignored and halBuffInit is not called. Otherwise the
// list must hold exactly that many names before the first attach is tried.
bool AttachHostGroup(const std::vector<std::string> &names, int32_t count)
{
    if (count == 0) {
        WLOG(kModule, DLOG_INFO, "AttachHostGroup", "There is not group need to be attached");
        return true;
    }
    if (names.empty()) {
        WERR("AttachHostGroup", "Aicpu start failed. Wrong parameters of groupNum[%d] with empty group name", count);
        return false;
    }
    // The cast cannot wrap, as the parser refuses negative counts. A count of 2 matches "g1,g2"
    // and also "g1,g2,", because the trailing comma adds no item.
    if (names.size() != static_cast<size_t>(count)) {
        WERR("AttachHostGroup", "Aicpu start failed. parse group name num[%u] is consistence with num[%u] in parameter",
             static_cast<unsigned>(names.size()), static_cast<unsigned>(count));
        return false;
    }
    for (const std::string &name : names) {
        WLOG(kModule, DLOG_INFO, "AttachHostGroup", "halGrpAttach group[%s].", name.c_str());
        // Groups are attached in list order, each call with its own timeout. The first failure
        // ends the loop, and groups already attached are not detached here.
        int ret = halGrpAttach(name.c_str(), kGrpAttachTimeoutMs);
        if (ret != 0) {
            WERR("AttachHostGroup", "halGrpAttach group[%s] failed. ret[%d]", name.c_str(), ret);
            return false;
        }
        WLOG(kRunLog, DLOG_INFO, "AttachHostGroup", "halGrpAttach group[%s] success", name.c_str());
    }
    auto cfg = std::make_unique<BuffCfg>();
    std::memset(cfg.get(), 0, sizeof(BuffCfg));
    int ret = halBuffInit(cfg.get());
    // Result 10 is accepted just like 0; any other value fails the attach.
    if (ret != 0 && ret != 10) {
        WERR("AttachHostGroup", "halBuffInit execute failed. ret[%d]", ret);
        return false;
    }
    return true;
}

// Stops the scheduler and withdraws the QoS announcement: every way out
// after the scheduler was started goes through here.
void StopScheduler(uint32_t deviceId, uint32_t vfId)
{
    AicpuSchedule::AicpuScheduleInterface::GetInstance().StopAICPUScheduler(deviceId);
    WLOG(kRunLog, DLOG_INFO, "main", "Aicpu custom schedule stopped.");
    // Sent after the scheduler has stopped. It also goes out when the start-up response failed,
    // before any announcement was made.
    SendVfMsgToDrv(kQosWithdraw, deviceId, vfId);
}

// Returns 0 only if every start-up step that can fail the launch succeeded and WaitForShutDown
// returned 0; otherwise it returns -1.
int Run(int argc, char **argv)
{
    AicpuSchedule::ArgsParser args;
    if (!args.ParseArgs(argc, argv)) {
        return -1;
    }
    // Log settings come first so that the messages below already use the requested levels.
    SetLogLevel(args);
    SetTsdEventDstPidByArgs(args);
    SetCustAicpuMainThreadAffinity(args);
    WLOG(kRunLog, DLOG_INFO, "main", "Start para. %s", args.GetParaParsedStr().c_str());
    const uint32_t dev = args.GetDeviceId();
    const uint32_t vf = args.GetVfId();
    // AddToCgroup runs only when no valid tsdPid was given, and its failure ends the launch before
    // the scheduler is touched.
    if (!args.HasTsdPid() && !aicpu::AddToCgroup(dev, vf)) {
        return -1;
    }
    AicpuSchedule::CustomOpExecutor::GetInstance().InitOpExecutor(args.GetHostPid(), args.GetCustSoPath());
    AicpuSchedule::AicpuEventManager::GetInstance().InitEventManager(false, true);
    auto &sched = AicpuSchedule::AicpuScheduleInterface::GetInstance();
    int ret = sched.InitAICPUScheduler(dev, args.GetHostPid(), args.GetPidSign(), args.GetProfilingMode(),
                                       args.GetAicpuPid(), vf, true);
    if (ret != 0) {
        WERR("main", "Aicpu custom schedule start failed, ret[%d].", ret);
        // Stops the scheduler directly rather than through StopScheduler, since no QoS
        // announcement exists yet to withdraw.
        sched.StopAICPUScheduler(dev);
        return -1;
    }
    sched.SetAicpuSdProcId(args.GetAicpuPid());
    if (const char *path = std::getenv("LD_LIBRARY_PATH")) {
        WLOG(kRunLog, DLOG_INFO, "main", "Aicpu schedule start success, LD_LIBRARY_PATH=%s.", path);
    } else {
        WLOG(kRunLog, DLOG_INFO, "main", "Aicpu schedule start success, but LD_LIBRARY_PATH is empty.");
    }
    // The group count picks the response call. With 0 the plain one is used, AttachHostGroup later
    // returns at once and no control CPU message is sent.
    ret = args.GetGrpNameNum() != 0 ? StartUpRspAndWaitProcess(dev, kProcType, args.GetHostPid(), vf)
                                    : StartupResponse(dev, kProcType, args.GetHostPid(), vf);
    if (ret != 0) {
        WERR("main", "Cust aicpu startup response return not ok, error_code=%d", ret);
        StopScheduler(dev, vf);
        return -1;
    }
    WLOG(kModule, DLOG_INFO, "main", "cust aicpu startup response return success");
    SendVfMsgToDrv(kQosAnnounce, dev, vf);
    if (!AttachHostGroup(args.GetGrpNameList(), args.GetGrpNameNum())) {
        WERR("main", "AttachHostGroup execute failed.");
        StopScheduler(dev, vf);
        return -1;
    }
    // The message goes out only after all groups are attached and the buffers are set up.
    if (args.GetGrpNameNum() != 0) {
        WLOG(kRunLog, DLOG_INFO, "main", "Cust Aicpu schedule attach and init success.");
        AicpuSchedule::AicpuEventManager::GetInstance().SendCtrlCpuMsg(args.GetAicpuPid(), kCtrlCpuEvent, nullptr, 0);
    }
    int status = 0;
    ret = sched.WaitForShutDown(dev);
    if (ret != 0) {
        WERR("main", "wait for shut down return not ok, error code[%d].", ret);
        status = -1;
    } else {
        WLOG(kModule, DLOG_INFO, "main", "wait for shut down success");
    }
    // Reached whether the wait succeeded or failed, so the scheduler is stopped and the QoS
    // withdrawal tried in both cases.
    StopScheduler(dev, vf);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    int status = -1;
    try {
        status = Run(argc, argv);
    } catch (const std::exception &e) {
        WERR("main", "Excute main failed, reason=%s", e.what());
        status = -1;
    }
    // Runs after a normal return and after a caught exception, so the last messages are flushed
    // before the process ends.
    DlogFlush();
    return status;
}
