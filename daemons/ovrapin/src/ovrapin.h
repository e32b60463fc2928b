// Internal interfaces of the system log daemon, shared by its units.
#ifndef OVRAPIN_H
#define OVRAPIN_H

#include "log_common.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

// ---------------------------------------------------------------- start-up
struct OvrapinOptions {
    bool foreground = false;
    int level = 0;
    int vfid = -1;
    bool docker = false;
};
int OvrapinMain(int argc, char **argv);
int ParseOvrapinOptions(int argc, char **argv, OvrapinOptions *opts, bool daemonize);
void PrintOvrapinUsage();
int OvrapinServiceInit(int vfid, int level, bool docker);
void OvrapinServiceExit();

constexpr uint32_t kHostIdUnset = 1024;
constexpr int kMaxDevices = 64;
void ResetHostDeviceIdCache();
uint32_t GetHostDeviceId(uint32_t localId);
uint32_t GetCachedHostDeviceId(uint32_t localId);
uint32_t GetLocalDeviceIdByHostId(uint32_t hostId);

struct DeviceEntry {
    int deviceId;
    LogThreadFunc fn;
    void *arg;
    pthread_t tid;
};
struct ThreadMgr {
    pthread_t common;
    bool commonStarted;
    DeviceEntry devices[kMaxDevices];
    int deviceCount;
};
int CreateCommonThread(ThreadMgr *mgr, LogThreadFunc fn);
int CreateDeviceThreads(DeviceEntry *entries, int maxCount, int *started, LogThreadFunc fn);
void JoinThreads(ThreadMgr *mgr);

// ---------------------------------------------------------------- reception
struct LogRecordInfo {
    int logType;         // 0 debug, 1 security, 2 run
    int processKind;     // 1 system, 0 application
    uint32_t pid;
    uint32_t deviceId;   // host-side id
    uint16_t reserved18; // carried, not interpreted
    uint8_t subKind;     // 0 device application, else core-platform application
    uint8_t marker;      // 16: event record
};
constexpr uint32_t kLogHeadMagic = 0x1A1C0;
constexpr size_t kLogHeadSize = 32;
constexpr size_t kMaxDatagram = 1056;
constexpr size_t kRawArea = kMaxDatagram + 1;
constexpr size_t kOutArea = 2 * kRawArea;
constexpr uint8_t kEventMarker = 16;

using RecordSink = int (*)(const char *text, uint32_t len, const LogRecordInfo *info);
// Splits one terminated datagram of len bytes into records, escaping control
// bytes into out (at least 2 * len + 2 bytes); each record goes to sink.
void ParseLogDatagramTo(const char *text, uint32_t len, int defaultType, char *out, size_t outSize,
                        RecordSink sink);
void ParseLogDatagram(const char *text, uint32_t len, int defaultType);
int TrimLogDatagram(const char *buf, int *size);
int GetLogSocketPaths(int vfid, char paths[][97], int *count);
int CreateLogSockets(int vfid, int *count);
void CloseLogSockets(int vfid, int count);
int RunLogReception(int vfid);
int CommunicationInit();
void CommunicationExit();
// Receive buffer size a socket really got (read back after setting it).
int LastSocketRcvBuf();

// ---------------------------------------------------------------- distribution and flush
using DistCheckFn = bool (*)(const LogRecordInfo *info);
using DistWriteFn = int (*)(const char *text, uint32_t len, const LogRecordInfo *info);
struct DistributeNode {
    int key;
    DistCheckFn check;
    DistWriteFn write;
};
using ReceiveFn = void (*)(DeviceEntry *entry);
struct ReceiveNode {
    int key;
    ReceiveFn receive;
};
// A destination on the host: a continuous export session or a one-time
// export. send gives 0 or a failure code.
struct LogExportSink {
    int (*send)(void *ctx, const char *data, uint32_t len);
    void *ctx;
    // Whether the destination still takes data (none: always).
    bool (*valid)(void *ctx) = nullptr;
};
using FlushFn = void (*)(void *arg, uint32_t size, int finalFlag);
using ExportFn = void (*)(LogExportSink *session, char *scratch, uint32_t size, int deviceId);
struct FlushNode {
    int threadType;  // 0 common, 1 per device
    int key;
    FlushFn flush;
    ExportFn exportFn;
};
constexpr int kNodeSlots = 5;
int RegisterDistributeNode(const DistributeNode *node);
int RegisterReceiveNode(const ReceiveNode *node);
int RegisterFlushNode(const FlushNode *node);
int DistributeLogRecord(const char *text, uint32_t len, const LogRecordInfo *info);
int DistributeInit();
void DistributeExit();
int FlushInit();
void FlushExit();
void ExportAllLogs(LogExportSink *session);
void ClearNodeTables();

// Continuous export session of the host: while none is valid, records go
// to the device files. A chunk counts as taken only when send gives 0.
void SetContinuousSession(LogExportSink *session);
bool IsContinuousSessionValid();
int SendOnContinuousSession(const char *data, uint32_t len);

// ---------------------------------------------------------------- ring buffers
constexpr uint32_t kRingHead = 80;
constexpr uint32_t kRingMagic = 0xC87A3;
constexpr uint32_t kMaxBlock = 1024 * 1024;
constexpr int kBufferTypes = 7;
using MatchFn = bool (*)(const void *matchData, const void *object);
struct LogBufferMgr {
    int type;
    uint32_t totalSize;
    uint32_t blockNum;
    bool wrapped;
    int key;
    int mode;        // 0 the buffer itself, 1 a read copy
    bool blockRing;
    char *region;
    char *head;      // the region head (mode 0) or the copy's head (mode 1)
    char headCopy[kRingHead];
    MatchFn match;
    const void *matchData;
    LogBufferMgr *next;
};
uint32_t LogBufferRequestSize(int type);
int CreateLogBuffer(int type, uint32_t size, int deviceId, MatchFn match, const void *matchData);
LogBufferMgr *FindLogBuffer(int type, const void *object, int mode, int deviceId);
void ReleaseLogBufferHandle(LogBufferMgr *h);
void RemoveLogBuffer(int type, const void *object);
int WriteLogBuffer(LogBufferMgr *h, const char *data, uint32_t len);
int ReadLogBuffer(LogBufferMgr *h, char *out, uint32_t size);
// A read that leaves the ring's read position where it was until the
// reader commits it (once what was read has been delivered).
struct LogReadMark {
    uint32_t from;
    uint32_t to;
};
int PeekLogBuffer(LogBufferMgr *h, char *out, uint32_t size, LogReadMark *mark);
// Moves the read position to mark->to, unless a writer moved it meanwhile
// (the unread data was overwritten).
void CommitLogBufferRead(LogBufferMgr *h, const LogReadMark *mark);
bool LogBufferNeedsDrain(LogBufferMgr *h, uint32_t len);
void DiscardLogBuffer(LogBufferMgr *h);
bool IsLogBufferEmpty(const LogBufferMgr *h);
uint32_t LogBufferDataCapacity(int type);
// Largest record a ring of the type takes (its block data size).
uint32_t LogBufferMaxRecord(const LogBufferMgr *h);

// ---------------------------------------------------------------- configuration of the daemon
struct OvrapinFileConfig {
    uint32_t osMaxFileNum, osMaxFileSize;
    uint32_t devMaxFileNum, devMaxFileSize;
    uint32_t osNdebugMaxFileNum, osNdebugMaxFileSize;
    uint32_t appMaxFileNum, appMaxFileSize;
    uint32_t appDirNums;
    uint32_t appLogBufSize;
    uint32_t eventMaxFileNum, eventMaxFileSize;
    int globalLevel;
};
int OvrapinConfigInit();
void OvrapinConfigExit();
const OvrapinFileConfig *GetOvrapinConfig();
uint32_t GetAppDirLimit();

// ---------------------------------------------------------------- log files
struct LogFileList {
    uint32_t maxFileSize;
    uint64_t budget;
    char dir[276];
    // Room for the longest head a process id can give ("zqv-core-app-",
    // ten digits and "_").
    char head[32];
    char current[65];
    bool checked;
};
struct LogFileRecord {
    char root[275];
    LogFileList os[3];
    LogFileList event;
    LogFileList *firmware[3];  // 64 lists per log type
};
int InitLogFiles(LogFileRecord *rec);
int InitEventLogFiles(LogFileRecord *rec);
void FreeLogFiles(LogFileRecord *rec);
LogFileRecord *GetLogFileRecord();
int SetFileListDirectory(LogFileList *list, const char *path, int len);
int ScanFileList(LogFileList *list, const char *dir);
int NewLogFileName(LogFileList *list);
int WriteLogFile(LogFileList *list, const char *data, uint32_t len);
int WriteAppLogFile(const char *text, uint32_t len, const LogRecordInfo *info, const LogFileRecord *rec);
bool IsLogFileName(const char *name);
extern const char *const kLogTypeWords[3];

// ---------------------------------------------------------------- system, event, firmware logs
int SysLogInit();
void SysLogExit();
int EventLogInit();
void EventLogExit();
int FirmwareLogInit();
void FirmwareLogExit();
int SysLogWrite(const char *text, uint32_t len, const LogRecordInfo *info);
int EventLogWrite(const char *text, uint32_t len, const LogRecordInfo *info);
void SysLogFlush(void *scratch, uint32_t size, int finalFlag);
void EventLogFlush(void *scratch, uint32_t size, int finalFlag);
void SysLogExport(LogExportSink *session, char *scratch, uint32_t size, int deviceId);
void EventLogExport(LogExportSink *session, char *scratch, uint32_t size, int deviceId);
int SendLogChunks(LogBufferMgr *h, int source, char *scratch, uint32_t size, uint8_t hostDevId);
constexpr uint16_t kChunkMagic = 0xB87A;
constexpr uint32_t kChunkHead = 40;

// ---------------------------------------------------------------- application logs
int AppLogInit(int vfid);
void AppLogExit();
int AppLogWrite(const char *text, uint32_t len, const LogRecordInfo *info);
void AppLogFlush(void *scratch, uint32_t size, int finalFlag);
void AppLogFinalReport(uint32_t pid, uint32_t localDevId, int remainingMs);
int RemoveAppDirsOverLimit(const char *typeDir, uint32_t limit);

// ---------------------------------------------------------------- host link
// Puts the log-session component and the export services on server type 5
// and starts that server (for the VF device vfid when vfFlag is set).
int LogHostLinkInit(int vfFlag, int vfid);
// Stops the server and releases every host session.
void LogHostLinkExit();
// Sends an application's report to its host session (closing list first).
int SendToAppSession(uint32_t pid, uint32_t devId, const char *data, uint32_t len);
using AppReportFn = void (*)(uint32_t pid, uint32_t devId, int remainingMs);
// One countdown round of the closing sessions: report runs for each; the
// ones whose time ran out get the end marker and are closed.
void ExpireAppSessions(AppReportFn report);
// Releases the active sessions whose link has died.
void ReleaseDeadAppSessions();
void ClearAppSessions();

// ---------------------------------------------------------------- levels
constexpr int kModuleCount = 76;
void InitLevelStore();
void SetGlobalLevel(int level);
int GetGlobalLevel(int queryFlag);
void SetEventEnabled(int value);
bool IsEventEnabled();
bool IsFirmwareModule(int id);
void SetModuleLevelAll(int id, int level);
int SetModuleLevel(int device, int id, int level);
int GetModuleLevel(int id, int queryFlag);
int GetModuleDeviceLevel(int device, int id, int queryFlag);
int FindModuleByName(const char *name);
const char *GetModuleName(int id);
int ParseLevelName(const char *name);
const char *GetLevelName(int value);
int StartLevelControl();
void StopLevelControl();
int LoadLevelsFromConfig(bool pushFirmware);
int PushFirmwareLevels(int deviceId);
// The longest level text: what one reply of the level queue carries behind
// its device id, with the terminating zero.
constexpr size_t kLevelTextMax = kLevelMsgTextSize - sizeof(int32_t) - 1;
// The level text of format 0 (sections) or 1 (one line) into out (at least
// 1025 bytes). A table longer than kLevelTextMax ends after the last whole
// module entry that fits, followed by the entry "...".
int BuildLevelText(char *out, size_t size, int deviceId, int format);
int EditConfigLevel(const char *file, const char *key, const char *digit);
// Serves one request text; fills reply (at least 1025 bytes); the result code.
int HandleLevelCommand(const char *text, int deviceId, char *reply, size_t replySize);
const char *LevelResultText(int code);
void ServeLevelCommands();

// ---------------------------------------------------------------- level shared memory
constexpr size_t kShmSize = 4096;
int CreateLevelShm(int vfid);
void RemoveLevelShm();
int PublishModuleNames();
int PublishLevels();
// The level text as published (for tests): 79 bytes at most, zero-ended.
int BuildShmLevelText(char *out, size_t size);

#endif
