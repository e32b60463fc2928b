// The device log and maintenance daemon: start-up, the slot server, its
// debug-service components (log retrieval, log levels, report-tool settings,
// HBM and CPU detection) and the system resource monitors.
#ifndef HALVRIN_H
#define HALVRIN_H

#include "log_common.h"
#include "vrx/msg_proto.h"
#include "vrx/server.h"
#include "vrx/vrx_api.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

constexpr int kHalvrinServerType = 12;

// ---------------------------------------------------------------- delays
// Every fixed delay of the daemon, in milliseconds. The table is linked per
// program: the deliverable has the real values, the test build divides them.
struct HalvrinDelays {
    unsigned mainLoopMs;        // main loop pause
    unsigned sessionPollMs;     // session monitor and HBM run monitor polls
    unsigned levelPollMs;       // pause between level reply polls
    unsigned levelPollCount;    // level reply polls before giving up
    unsigned samplePeriodMs;    // resource monitor period
    unsigned detailIntervalMs;  // least time between two detail dumps
    unsigned statisticsMs;      // statistics period
    unsigned eventPassMs;       // pause between two passes of the file-monitor event thread
    unsigned emptyCoreGraceS;   // seconds an empty stack core is left to be filled
    unsigned bboxPhyIdWaitMs;   // black box: pause after a failed physical-id query (200 tries)
    unsigned bboxLoopWaitMs;    // black box: longest wait of the exception handling loop
    unsigned bboxPollMs;        // black box: remote thread's longest event wait
    unsigned bboxRetryMs;       // black box: remote thread's pause after an error
};
const HalvrinDelays &Delays();

// ---------------------------------------------------------------- paths
// A fixed absolute path below the file-system root (TORVEL_ROOT).
std::string HalvrinPath(const std::string &fixed);

// ---------------------------------------------------------------- processes
// Runs a program without a shell: the first element is looked up in the
// program directories (below the root) and gets the whole vector. 0 when the
// program ran to its end (its wait status in *status), -1 when it could not
// be started or waited for. Callers that care about the result check *status.
int VrxCreateProcess(const std::vector<std::string> &argv, int *status = nullptr);
// The command as its program and arguments joined by blanks (for log lines).
std::string CommandText(const std::vector<std::string> &argv);
// Runs a program as VrxCreateProcess does and collects its standard output
// lines (each cut at maxLine characters); the exit status, -1 when it could
// not run or did not exit normally.
int RunCollect(const std::vector<std::string> &argv, std::vector<std::string> *lines, size_t maxLine = 1023);
// The environment of started programs: their PATH (the program directories
// below the root) and the root itself.
std::vector<std::string> ChildEnvironment();
// Full path of a program in the program directories, "" when none holds it.
std::string FindProgram(const std::string &name);

// ---------------------------------------------------------------- file utils
bool StringStartsWith(const std::string &text, const std::string &prefix);
bool StringEndsWith(const std::string &text, const std::string &suffix);
int GetFileName(const std::string &path, std::string &name);
bool IsDir(const std::string &path);
bool IsReadable(const std::string &path);
bool IsRwxDir(const std::string &path);
bool PathExists(const std::string &path);
// Regular files of dir (ending in "/") down to depth levels, in name order;
// links are neither listed nor followed, names ending in "tmp" are skipped.
bool ListFiles(const std::string &dir, std::vector<std::string> &list, const std::string &prefix, int depth);
int RemoveDirRecursive(const std::string &dir, int level);
// Opens the regular file at dir + relative for reading without following a
// link at any level below dir; -1 (errno set) for anything else.
int OpenRegularBelow(const std::string &dir, const std::string &relative);
// Copies what remains of a readable descriptor into a new file at
// destination (mode 0600; an existing entry there is never written over or
// through): 0, 4 for a bad argument, 1 when the copy failed (no copy left).
int CopyFromDescriptor(int source, const std::string &destination);
// Copies what remains of a readable descriptor into a file of this process
// alone in dir: unnamed (or named only until it is created), mode 0600. Its
// read-write descriptor, or -1 when the copy failed (no copy left).
int CopyToPrivateFile(int source, const std::string &dir);
// Copies the regular file source (not a link) to destination in process, as
// CopyFromDescriptor does: 0, 4 for an empty path, 1 when the copy failed.
int CopyFile(const std::string &source, const std::string &destination);
// Session attributes of a handle's session.
int LogGetSessionRunEnv(const CommHandle *handle, int *runEnv);
int LogGetSessionPid(const CommHandle *handle, int *pid);
int LogGetSessionVfId(const CommHandle *handle, int *vfId);

// ---------------------------------------------------------------- slot server
struct ServerSlot;
using SlotProcessFunc = int (*)(ServerSlot *slot);
using SlotStopFunc = void (*)();
struct SlotServerParam {
    uint32_t maxParallel;
    uint32_t linkType;
    int32_t runEnv;
};
constexpr int kSlotCount = 18;
constexpr uint32_t kSlotReplyLen = kVrxReplyLen;
constexpr uint32_t kSlotReplyMagic = kVrxReplyMagic;

int SlotServerInit();
void SlotServerUninit();
int SlotServerCreate(int compType, SlotProcessFunc process, SlotStopFunc stop, const SlotServerParam &param);
void SlotServerRelease(int compType);
int SlotServerProcess(CommHandle *handle, const void *request, uint32_t length);
int SlotServerCheckHandle(ServerSlot *slot);
int SlotServerSyncFile(ServerSlot *slot, const char *localPath, const char *remotePath);
int SlotServerSendMsg(ServerSlot *slot, const char *data, uint32_t length);
int SlotServerRecvMsg(ServerSlot *slot, char **buf, uint32_t *length, uint32_t timeout);
int SlotServerReply(CommHandle *handle, uint32_t code, const char *text);
int SlotServerRegisterService(int compType, Vrx::VrxInitFunc init, Vrx::VrxProcessFunc process,
                              Vrx::VrxUnInitFunc uninit);
int SlotServerStartup();
// Current session count of a slot (for tests and diagnostics).
uint32_t SlotServerSessions(int compType);

int HalvrinServerInit();
void HalvrinServerRelease();

// ---------------------------------------------------------------- retrieval
int FileDumpComponentInit();
void FileDumpComponentUninit();
// Empties the staging directory of an earlier instance (start-up).
void ResetRetrievalStaging();
// Whether a messages file name is sent (ageing number 0..99 or none).
bool IsMessageFileKept(const std::string &path);
// Handles one retrieval request; exposed for the fuzz target.
int LogGetFileProcess(CommHandle *handle, const Vrx::MsgProto *request, uint32_t length);

namespace Vrx {
class LogGetFile : public VrxComponent {
public:
    int Init() override;
    std::string GetName() override { return "TransferFile"; }
    int GetType() override { return 6; }
    int Process(CommHandle *handle, const std::shared_ptr<MsgProto> &request) override;
    int UnInit() override { return 0; }
};
} // namespace Vrx

// ---------------------------------------------------------------- levels
int LogLevelInit();
int LogLevelProcess(CommHandle *handle, const void *request, uint32_t length);
int LogLevelUninit();
int SendLevelCommand(LogLevelMsg *reply, const char *command, int devId);
int GetLevelTable(char *result, uint32_t size, uint32_t *used, int devId);
int SetLevelByCommand(const char *command, int devId);

// ---------------------------------------------------------------- report tool
int VelnInit();
int VelnProcess(CommHandle *handle, const void *request, uint32_t length);
int VelnUninit();
int SetDfxParam(uint32_t devId, uint32_t channelType, uint32_t key, uint64_t value);
int GetDfxParam(uint32_t devId, uint32_t channelType, uint32_t key, uint64_t *value);
int QueryTsConfig(char *result, uint32_t size, uint32_t *used, uint32_t devId);
int SetTsConfig(uint32_t subCmd, const std::string &value, uint32_t devId, std::string &text);

// ---------------------------------------------------------------- HBM
int HbmDetectProcess(CommHandle *handle, const void *request, uint32_t length);
int HbmDetectUninit();
// Takes the run flag: false when a run is already going on.
bool HbmTryBeginRun();
void HbmEndRun();

// ---------------------------------------------------------------- CPU detection
int CpuDetectInit();
void CpuDetectExit();
int CpuDetectProcess(ServerSlot *slot);
void CpuDetectStopFunc();
// Checks a CPU detection request; its test argument in *arg.
bool CheckCpuDetectMsg(const char *msg, uint32_t length, uint32_t *arg);

// ---------------------------------------------------------------- monitors
struct SysMonitorDesc {
    float alarm;
    float resume;
    uint32_t passes;
    uint32_t period;
    uint32_t dumps;
    uint32_t maxDumps;
    uint32_t checks;
    uint32_t statPeriod;
    uint32_t coolDown;
    uint32_t detailInterval;
    uint8_t alarmed;
    void (*check)();
};
struct SysMonitorStats {
    float min = 100.0f;
    float max = 0.0f;
    double sum = 0;
    uint32_t samples = 0;
    float avg = 0;
    uint32_t alarms = 0;
    uint32_t resumes = 0;
    uint32_t alarmChecks = 0;
};
enum SysMonitorKind { kMonCpu = 0, kMonMem = 1, kMonFd = 2, kMonZombie = 3, kMonCount = 4 };
// The lines a monitor writes when its state changes.
struct SysMonitorText {
    const char *title;
    bool counts;  // zombies: the count form of the statistics line
};

int SysMonitorInit();
int SysMonitorStart();
void SysMonitorStop();
int SysMonitorState();
int GetMonotonicRawTime(struct timespec *ts);
SysMonitorDesc &MonitorDesc(int kind);
SysMonitorStats &MonitorStats(int kind);
// The common bookkeeping of one sample; alarmLine and resumeLine log the
// monitor's lines, dump writes its detail dump.
struct MonitorHooks {
    void (*alarmLine)(float v);
    void (*resumeLine)(float v);
    void (*dump)();
};
void MonitorBookkeeping(int kind, float v, const MonitorHooks &hooks);

// Parsers of the monitors' inputs (pure).
constexpr int kCpuEntriesMax = 17;
struct CpuCounters {
    uint64_t v[8];
};
// Counters of the "cpu" lines of /proc/stat text, total line first, at most
// kCpuEntriesMax; *exceeded tells whether more CPUs were listed.
int ParseProcStat(const std::string &text, std::vector<CpuCounters> &out, bool *exceeded);
// Usage in percent between two samples of one entry.
float CpuUsage(const CpuCounters &prev, const CpuCounters &cur);
// Memory usage from /proc/meminfo text; false without a usable MemTotal.
bool ParseMeminfo(const std::string &text, float *usage, uint64_t *total);
bool ParseFileNr(const std::string &text, uint64_t *allocated, uint64_t *maximum);
// The three processes holding most descriptors, from lsof lines (first
// tab-separated field the pid), in decreasing order of count.
struct FdTop {
    std::string pid;
    int count;
};
bool TopFdProcesses(const std::vector<std::string> &lines, FdTop out[3]);
bool ParseCount(const std::string &line, uint32_t *count);
void CpuMonitorCheck();
void MemMonitorCheck();
void FdMonitorCheck();
void ZombieMonitorCheck();
// Runs a fixed pipeline through the shell and logs each output line.
void LogPipelineOutput(const char *pipeline);

// Logging of the monitors through the log client (module 73).
constexpr int kMonitorModule = 73;
constexpr int kMonitorRunModule = 0x1000049;

// ---------------------------------------------------------------- daemon
int HalvrinMain(int argc, char **argv);

#endif
