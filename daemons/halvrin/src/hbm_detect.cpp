// HBM detection (component type 13): runs the memory tester through sudo,
// one run at a time, and stops it when the host's session goes away.
#include "halvrin.h"

#include "vrx/hdc_api.h"
#include "vrx/vrx_api.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

constexpr uint32_t kHbmMagic = 0xA1A1A1A1;
constexpr uint32_t kHbmVersion = 4096;
constexpr uint32_t kRunning = 1;
constexpr uint32_t kIdle = 2;
const char kTesterFixed[] = "/usr/bin/jorvask";
const char kReturnError[] = "jorvask return error after execution";
const char kInvalid[] = "check input validity failed";

std::atomic<bool> g_runTaken{false};
std::atomic<uint32_t> g_hbmThreadStatus{kIdle};

std::string TesterPath()
{
    return HalvrinPath(kTesterFixed);
}

void HbmReply(CommHandle *handle, const char *text)
{
    int r = VrxSendMsg(handle, text, static_cast<uint32_t>(std::strlen(text)));
    if (r != 0) {
        SELF_LOG_ERROR("reply message to host failed, ret=%d, message=%s\n", r, text);
    }
    r = VrxSendMsg(handle, kVrxEndMarker, kVrxEndMarkerLen);
    if (r != 0) {
        SELF_LOG_ERROR("reply end message to host failed, ret=%d\n", r);
    }
}

// The argument vector of a process, from /proc.
std::vector<std::string> CmdlineOf(const std::string &pid)
{
    std::ifstream f("/proc/" + pid + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::vector<std::string> args;
    std::string s = ss.str(), cur;
    for (char c : s) {
        if (c == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) {
        args.push_back(cur);
    }
    return args;
}

// Runs one tester invocation through sudo: its exit status, -1 when it
// could not be started; with an expected line count other output fails.
int RunTester(CommHandle *handle, const std::vector<std::string> &args, int expected)
{
    std::vector<std::string> argv{"sudo", TesterPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> lines;
    int st = RunCollect(argv, &lines, 1023);
    if (st < 0) {
        SELF_LOG_ERROR("popen failed, cmd=%s, strerr=%s\n", CommandText(argv).c_str(), "start failed");
        return -1;
    }
    if (expected >= 0 && static_cast<int>(lines.size()) != expected) {
        SELF_LOG_ERROR("command [%s] execution result error, resultNum=%d\n", CommandText(argv).c_str(),
                       static_cast<int>(lines.size()));
        if (handle != nullptr) {
            HbmReply(handle, "shell execution result error");
        }
        return -1;
    }
    return st;
}

void *HbmRunMonitor(void *arg)
{
    auto *handle = static_cast<CommHandle *>(arg);
    if (LogOsSetThreadName("hbm_run_monitor") != 0) {
        SELF_LOG_WARN("can not set thread_name(hbm_run_monitor).\n");
    }
    while (g_hbmThreadStatus.load() == kRunning) {
        int status = 0;
        if (handle == nullptr || VrxGetAttrByCommHandle(handle, HDC_ATTR_STATUS, &status) != 0 || status == 2) {
            if (g_hbmThreadStatus.load() == kRunning) {
                SELF_LOG_ERROR("hbm run monitor: handle is invalid\n");
                RunTester(nullptr, {"--stop"}, 0);
            }
            break;
        }
        LogOsSleep(Delays().sessionPollMs);
    }
    SELF_LOG_INFO("hbm run monitor exit, g_hbmThreadStatus=%u\n", g_hbmThreadStatus.load());
    g_hbmThreadStatus.store(kIdle);
    return nullptr;
}

int SetAddresses(CommHandle *handle, const char *req, uint32_t length)
{
    uint32_t count;
    std::memcpy(&count, req + 36, 4);
    if (40 + 16ull * count > length) {
        SELF_LOG_ERROR("invalid input, length of value is %u\n", length);
        HbmReply(handle, kInvalid);
        return -1;
    }
    int failed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        unsigned long long range[2];
        std::memcpy(range, req + 40 + 16ull * i, 16);
        char text[64];
        int n = std::snprintf(text, sizeof(text), "0x%llx-0x%llx", range[0], range[1]);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) {
            SELF_LOG_ERROR("sprintf_s hdm addr info[%u] command error\n", i);
            continue;
        }
        SELF_LOG_INFO("hbm_detect set addr command, %s\n", text);
        int st = RunTester(nullptr, {"--address", text}, -1);
        if (st != 0 && failed == 0) {
            failed = st;  // any failed range fails the whole set
        }
    }
    if (failed == 0) {
        HbmReply(handle, "set addr success");
        SELF_LOG_INFO("hbm_detect set addr success\n");
        return 0;
    }
    SELF_LOG_ERROR("%s, result=%d\n", kReturnError, failed);
    HbmReply(handle, kReturnError);
    HbmReply(handle, "set addr fail");
    SELF_LOG_ERROR("hbm_detect set addr fail\n");
    return -1;
}

int RunDetect(CommHandle *handle, uint32_t op)
{
    std::vector<std::string> args{"--run", "-t", "8"};
    if (op == 2) {
        args.push_back("--free");
    }
    SELF_LOG_INFO("hbm_detect run command, %s\n", CommandText(args).c_str());
    g_hbmThreadStatus.store(kRunning);
    pthread_t monitor;
    LogThreadAttr attr{0, 0, 0, 0, 0, 1, kThreadStack};
    int r = LogOsCreateThread(&monitor, &attr, HbmRunMonitor, handle);
    if (r != 0) {
        SELF_LOG_ERROR("create thread failed, result=%d.\n", r);
        g_hbmThreadStatus.store(kIdle);
        return -1;
    }
    int st = RunTester(nullptr, args, -1);
    g_hbmThreadStatus.store(kIdle);
    // The monitor reads the handle, which the framework frees once this
    // request returns: it is joined first.
    LogOsJoinThread(monitor);
    if (st < 0) {
        SELF_LOG_ERROR("jorvask run failed\n");
        return -1;
    }
    if (st == 0) {
        HbmReply(handle, "detect success");
        return 0;
    }
    SELF_LOG_ERROR("%s, result=%d\n", kReturnError, st);
    HbmReply(handle, kReturnError);
    HbmReply(handle, "detect fail");
    SELF_LOG_ERROR("hbm_detect do detect fail\n");
    return -1;
}

} // namespace

bool HbmTryBeginRun()
{
    bool expected = false;
    return g_runTaken.compare_exchange_strong(expected, true);
}

void HbmEndRun()
{
    g_runTaken.store(false);
}

// Processes running the tester itself (by its path as program or as the
// script an interpreter runs); the daemon's sudo helpers do not count.
int CountTesterProcesses()
{
    std::string tester = TesterPath();
    int n = 0;
    DIR *d = opendir("/proc");
    if (d == nullptr) {
        return -1;
    }
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        std::vector<std::string> args = CmdlineOf(e->d_name);
        if (args.empty()) {
            continue;
        }
        std::string prog = args[0].substr(args[0].rfind('/') == std::string::npos ? 0 : args[0].rfind('/') + 1);
        if (args[0] == tester || (args.size() > 1 && args[1] == tester && prog != "sudo")) {
            ++n;
        }
    }
    closedir(d);
    return n;
}

int HbmDetectUninit()
{
    if (CountTesterProcesses() != 0) {
        RunTester(nullptr, {"--stop"}, 0);
    }
    return 0;
}

int HbmDetectProcess(CommHandle *handle, const void *request, uint32_t length)
{
    SELF_LOG_INFO("the hbm_detect process start\n");
    if (handle == nullptr) {
        SELF_LOG_ERROR("invalid input, handle is null\n");
        return -1;
    }
    if (request == nullptr) {
        SELF_LOG_ERROR("invalid input, value is null\n");
        HbmReply(handle, kInvalid);
        return -1;
    }
    if (length <= 23) {
        SELF_LOG_ERROR("invalid input, length of value is %u\n", length);
        HbmReply(handle, kInvalid);
        return -1;
    }
    int env = 0;
    if (VrxGetAttrByCommHandle(handle, HDC_ATTR_RUN_ENV, &env) != 0) {
        SELF_LOG_ERROR("get run env failed, %d.\n", -1);
        HbmReply(handle, "system function failed");
        return 0;
    }
    if (env != 1 && env != 3) {
        SELF_LOG_WARN("prohibit container operate jorvask, runEnv=%d.\n", env);
        HbmReply(handle, "prohibit container operate jorvask");
        return 0;
    }
    std::string tester = TesterPath();
    if (!PathExists(tester)) {
        SELF_LOG_ERROR("the executable file %s does not exist.\n", tester.c_str());
        HbmReply(handle, "jorvask not exist");
        return -1;
    }
    if (!HbmTryBeginRun()) {
        SELF_LOG_WARN("%s, result=%s\n", "prohibit concurrent jorvask execution", "run in progress");
        HbmReply(handle, "prohibit concurrent jorvask execution");
        return -1;
    }
    int found = CountTesterProcesses();
    if (found != 0) {
        SELF_LOG_WARN("%s, result=%d\n", "prohibit concurrent jorvask execution", found);
        HbmReply(handle, "prohibit concurrent jorvask execution");
        HbmEndRun();
        return -1;
    }
    const char *req = static_cast<const char *>(request);
    int result = -1;
    if (length < 40) {
        SELF_LOG_ERROR("invalid input, length of value is %u\n", length);
        HbmReply(handle, kInvalid);
    } else {
        uint32_t magic, version, op;
        std::memcpy(&magic, req + 24, 4);
        std::memcpy(&version, req + 28, 4);
        std::memcpy(&op, req + 32, 4);
        if (magic != kHbmMagic) {
            SELF_LOG_ERROR("check field magic failed, configure: %u, current: %u\n", kHbmMagic, magic);
            HbmReply(handle, kInvalid);
        } else if (version < kHbmVersion) {
            SELF_LOG_ERROR("check field version failed, configure: %u, current: %u\n", kHbmVersion, version);
            HbmReply(handle, kInvalid);
        } else if (op == 0) {
            result = SetAddresses(handle, req, length);
        } else if (op == 1 || op == 2) {
            result = RunDetect(handle, op);
        } else {
            SELF_LOG_ERROR("invalid input, operate type is %d\n", static_cast<int>(op));
            HbmReply(handle, kInvalid);
        }
    }
    HbmEndRun();
    return result;
}
