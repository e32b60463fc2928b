// Entry of the system log daemon: command line, start-up and shutdown.
#include "ovrapin.h"

#include "windrel/trace_server.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <thread>
#include <unistd.h>

namespace {

// One flag per stage that OvrapinServiceInit() has brought up or begun; OvrapinServiceExit() tears
// down just the stages whose flag is set and clears it. That lets a start that fails halfway use
// the same exit path as a normal stop, and makes a second exit skip these stages.
bool g_levelInit = false, g_eventInit = false, g_sysInit = false, g_appInit = false, g_fwInit = false;
bool g_flushInit = false, g_distInit = false;

// Writes the number to *out even when it is out of range, so the caller can name it in its
// message: "-v 31" returns -1 and leaves 31 in *out.
int ParseRanged(const char *arg, long lo, long hi, long *out)
{
    long v = 0;
    if (LogStrToLong(arg, &v) != 0 || v < lo || v > hi) {
        *out = v;
        return -1;
    }
    *out = v;
    return 0;
}

} // namespace

void PrintOvrapinUsage()
{
    std::printf("Usage: ovrapin [OPTIONS]\n");
    std::printf("  -n                      run in foreground\n");
    std::printf("  -l N                    log only messages more urgent than prio N (1-4)\n");
    std::printf("  -v N | --vfid N         id of vf (32-63)\n");
    std::printf("  -d   | --docker         run in docker\n");
    std::printf("  -h                      help\n");
}

// Parses first and detaches last, so a bad argument is reported before LogPmDaemonize() is called.
// A return of -1 ends OvrapinMain(), including the one for -h.
int ParseOvrapinOptions(int argc, char **argv, OvrapinOptions *opts, bool daemonize)
{
    // At least one argument is required, so a start with the plain program name is refused.
    if (argc <= 1) {
        SELF_LOG_ERROR("no args in main and quit ovrapin process.\n");
        return -1;
    }
    static const option longOpts[] = {{"vfid", required_argument, nullptr, 'v'},
                                      {"docker", no_argument, nullptr, 'd'},
                                      {nullptr, 0, nullptr, 0}};
    // getopt_long() keeps its position in a global; setting it to 1 makes a further call in the
    // same process scan from the first argument again.
    optind = 1;
    opterr = 0;
    int c;
    // The leading colon makes a missing argument come back as ':' rather than '?', which keeps it
    // apart from an unknown option; the latter ends in the default branch.
    while ((c = getopt_long(argc, argv, ":nhl:v:d", longOpts, nullptr)) != -1) {
        long v = 0;
        switch (c) {
            case 'n': opts->foreground = true; break;
            case 'd': opts->docker = true; break;
            case 'h': PrintOvrapinUsage(); return -1;
            case 'l':
                if (ParseRanged(optarg, 0, 4, &v) != 0) {
                    SELF_LOG_ERROR("level: %ld is not in range [0, 4].\n", v);
                    return -1;
                }
                opts->level = static_cast<int>(v);
                SELF_LOG_INFO("get level arg: %d\n", opts->level);
                break;
            case 'v':
                if (ParseRanged(optarg, 32, 63, &v) != 0) {
                    SELF_LOG_ERROR("vfid: %ld is not in range [32, 63].\n", v);
                    return -1;
                }
                opts->vfid = static_cast<int>(v);
                SELF_LOG_INFO("get vfid arg: %d\n", opts->vfid);
                break;
            case ':': SELF_LOG_ERROR("option argument is null.\n"); return -1;
            default:
                SELF_LOG_ERROR("parse ovrapin argv failed and quit ovrapin process.\n");
                PrintOvrapinUsage();
                return -1;
        }
    }
    if (!opts->foreground && daemonize && LogPmDaemonize() != 0) {
        SELF_LOG_ERROR("create daemon failed and quit ovrapin process.\n");
        return -1;
    }
    return 0;
}

int OvrapinServiceInit(int vfid, int level, bool docker)
{
    // Loaded before anything else, because the level set below is read from the result.
    OvrapinConfigInit();
    ResetHostDeviceIdCache();
    InitLevelStore();
    SetGlobalLevel(GetOvrapinConfig()->globalLevel);
    // The command line wins over slog.conf: with global_level=3 and -l 1 the level ends as 1. A
    // level of 0 counts as not given.
    if (level != 0) {
        SetGlobalLevel(level);
    }
    // Only a daemon without a vfid and outside docker starts level control and the event, system
    // and firmware logs. With --vfid 33 the start goes from the level block straight to the
    // application log, flush, distribution and communication.
    bool physical = vfid == -1 && !docker;
    if (CreateLevelShm(vfid) != 0) {
        SELF_LOG_ERROR("init level failed and quit ovrapin process.\n");
        OvrapinServiceExit();
        return -1;
    }
    // Set only after success, like the event and system flags. The flags for application log,
    // firmware, flush and distribution are set before the result is checked, so a failed init of
    // those is still followed by its exit call.
    g_levelInit = true;
    if (physical && StartLevelControl() != 0) {
        // Only logged: the daemon still takes records.
    }
    if (physical) {
        int r = EventLogInit();
        if (r != 0) {
            SELF_LOG_ERROR("event log init failed, ret=%d.\n", r);
            SELF_LOG_ERROR("init log classify failed and quit ovrapin process.\n");
            OvrapinServiceExit();
            return -1;
        }
        g_eventInit = true;
        r = SysLogInit();
        if (r != 0) {
            SELF_LOG_ERROR("sys log init failed, ret=%d.\n", r);
            SELF_LOG_ERROR("init log classify failed and quit ovrapin process.\n");
            OvrapinServiceExit();
            return -1;
        }
        g_sysInit = true;
    }
    int r = AppLogInit(vfid);
    g_appInit = true;
    if (r != 0) {
        SELF_LOG_ERROR("app log init failed, ret=%d.\n", r);
        SELF_LOG_ERROR("init log classify failed and quit ovrapin process.\n");
        OvrapinServiceExit();
        return -1;
    }
    if (physical) {
        r = FirmwareLogInit();
        g_fwInit = true;
        if (r != 0) {
            SELF_LOG_ERROR("firmware log init failed, ret=%d.\n", r);
            SELF_LOG_ERROR("init log classify failed and quit ovrapin process.\n");
            OvrapinServiceExit();
            return -1;
        }
    }
    g_flushInit = true;
    if (FlushInit() != 0) {
        SELF_LOG_ERROR("init flush failed and quit ovrapin process.\n");
        OvrapinServiceExit();
        return -1;
    }
    g_distInit = true;
    r = DistributeInit();
    if (r != 0) {
        SELF_LOG_ERROR("init distribute failed, ret=%d.\n", r);
        SELF_LOG_ERROR("init preprocess failed and quit ovrapin process.\n");
        OvrapinServiceExit();
        return -1;
    }
    r = CommunicationInit();
    if (r != 0) {
        SELF_LOG_ERROR("init communication failed, ret=%d.\n", r);
        SELF_LOG_ERROR("init preprocess failed and quit ovrapin process.\n");
        OvrapinServiceExit();
        return -1;
    }
    return 0;
}

void OvrapinServiceExit()
{
    // After a failed start no signal may have arrived, so 1 is stored and GetReceivedSignal() is
    // nonzero throughout the teardown; a real signal number is left as it is.
    if (GetReceivedSignal() == 0) {
        SetReceivedSignal(1);
    }
    // Runs on every path, also when the start failed before CommunicationInit().
    CommunicationExit();
    // The host link's server takes up to one wait of its loop to stop; it
    // goes down beside the receive and flush threads and is gone before the
    // rings it exports from.
    std::thread hostLink;
    if (g_appInit) {
        hostLink = std::thread(LogHostLinkExit);
    }
    if (g_distInit) {
        DistributeExit();
        g_distInit = false;
    }
    if (g_flushInit) {
        FlushExit();
        g_flushInit = false;
    }
    // A std::thread destroyed while joinable ends the process through std::terminate(), so this
    // join must come before the function returns.
    if (hostLink.joinable()) {
        hostLink.join();
    }
    if (g_fwInit) {
        FirmwareLogExit();
        g_fwInit = false;
    }
    if (g_eventInit) {
        EventLogExit();
        g_eventInit = false;
    }
    if (g_sysInit) {
        SysLogExit();
        g_sysInit = false;
    }
    if (g_appInit) {
        AppLogExit();
        g_appInit = false;
    }
    ClearNodeTables();
    StopLevelControl();
    if (g_levelInit) {
        RemoveLevelShm();
        g_levelInit = false;
    }
    OvrapinConfigExit();
}

int OvrapinMain(int argc, char **argv)
{
    SELF_LOG_INFO("ovrapin process init\n");
    OvrapinOptions opts;
    if (ParseOvrapinOptions(argc, argv, &opts, true) != 0) {
        return -1;
    }
    if (OvrapinServiceInit(opts.vfid, opts.level, opts.docker) != 0) {
        SELF_LOG_ERROR("init log service failed and quit ovrapin process.\n");
        return -1;
    }
    SigActionSet(SIGTERM);
    SigActionSet(SIGINT);
    SigIgnore(SIGHUP);
    // A write to a peer that has gone then fails with EPIPE instead of ending the daemon.
    SigIgnore(SIGPIPE);
    if (LogPmInit(0, opts.docker ? 1 : 0) != 0) {
        SELF_LOG_ERROR("log monitor start failed and quit ovrapin process.\n");
        OvrapinServiceExit();
        return -1;
    }
    TraceServerInit(opts.vfid);
    if (TraceServerProcess() != 0) {
        // The partial services still go down in order, so no ring or
        // shared-memory block is left behind half set up.
        SELF_LOG_ERROR("trace server start failed and quit ovrapin process.\n");
        TraceServerExit();
        OvrapinServiceExit();
        return -1;
    }
    SELF_LOG_INFO("ovrapin process start, devId=%d\n", opts.vfid);
    // Control stays here until reception ends; what follows is the shutdown, with the trace server
    // going down before the services.
    RunLogReception(opts.vfid);
    SELF_LOG_ERROR("ovrapin process quit, signal=%d.\n", GetReceivedSignal());
    TraceServerExit();
    LogPmIamService();
    OvrapinServiceExit();
    return 0;
}
