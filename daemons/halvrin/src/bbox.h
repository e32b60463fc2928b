// The black box: the dump store (layout, space budget, history, bbox.conf,
// start-up scan), exception processing with its DONE marker, the device
// manager and the remote channel to the devices' maintenance side.
//
// Every line goes through the log client with module 55 and the prefix
// "[<file>:<line>]". Results are 0 for success and -1 for failure.
#ifndef HALVRIN_BBOX_H
#define HALVRIN_BBOX_H

#include "mestivo/dlog.h"
#include "pendiq/mm.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

constexpr int kBboxModule = 55;

#define BBOX_LOG(level, fmt, ...)                                                                                 \
    do {                                                                                                          \
        if (CheckLogLevel(kBboxModule, (level)) == 1) {                                                           \
            DlogInner(kBboxModule, (level), "[%s:%d]" fmt "\n", __FILE_NAME__, __LINE__, ##__VA_ARGS__);          \
        }                                                                                                         \
    } while (0)
#define BBOX_ERR(fmt, ...) BBOX_LOG(DLOG_ERROR, fmt, ##__VA_ARGS__)
#define BBOX_WARN(fmt, ...) BBOX_LOG(DLOG_WARN, fmt, ##__VA_ARGS__)
#define BBOX_INFO(fmt, ...) BBOX_LOG(DLOG_INFO, fmt, ##__VA_ARGS__)
#define BBOX_DBG(fmt, ...) BBOX_LOG(DLOG_DEBUG, fmt, ##__VA_ARGS__)
// A failed system call: its name, the object and the errno text.
#define BBOX_SYS_ERR(call, object)                                                                                \
    do {                                                                                                          \
        int e_ = errno;                                                                                           \
        BBOX_ERR("[%s]%s:(%d)%s", (call), (object), e_, strerror(e_));                                            \
    } while (0)

constexpr uint32_t kBboxDevMax = 8;       // device slots
constexpr uint32_t kBboxPhyIdMax = 64;    // host physical ids 0..63
constexpr size_t kBboxPathMax = 256;      // every store path
constexpr size_t kBboxStampLen = 24;      // YYYYMMDDhhmmss-nnnnnnnnn
constexpr size_t kBboxStampBuf = 32;
constexpr uint64_t kBboxDirCharge = 4096; // bytes charged per directory
constexpr uint32_t kBboxAgeStart = 30000; // history records that start count ageing
constexpr uint32_t kBboxAgeStop = 10000;  // ... and where it stops
constexpr int kBboxTreeDepth = 10;

// ---------------------------------------------------------------- system layer
int BboxClose(int fd);
int BboxChmod(const char *path, mode_t mode);
int BboxMkdir(const char *path, mode_t mode);
int BboxOpen(const char *path, int flags, mode_t mode);
FILE *BboxFopen(const char *path, const char *mode);
int BboxFclose(FILE *fp);
long long BboxLseek(int fd, long long off, int whence);
int BboxStat(const char *path, struct stat *st);
ssize_t BboxWrite(int fd, const void *buf, size_t len);
ssize_t BboxRead(int fd, void *buf, size_t len);
int BboxFsync(int fd);
int BboxUnlink(const char *path);
int BboxSleep(unsigned ms);
int BboxGetTimeOfDay(uint64_t *sec, uint64_t *usec);
struct BboxCond {
    mmCond cond;
    mmMutex_t lock;
};
int BboxCondInit(BboxCond *c);
void BboxCondDestroy(BboxCond *c);
int BboxCondLock(BboxCond *c);
int BboxCondUnlock(BboxCond *c);
int BboxCondNotify(BboxCond *c);
int BboxCondTimedWait(BboxCond *c, unsigned ms);

// ---------------------------------------------------------------- time texts
struct BboxTime {
    uint64_t sec;
    uint64_t nsec;
};
uint32_t BboxTimeFormat(char *s, size_t size, const char *format, long long seconds);
int BboxTime2Str(char *buf, size_t size, const BboxTime *tm);
int BboxHostTime2Str(uint64_t sec, uint64_t *usec, char *buf, size_t size);
int BboxLogTime2Str(uint64_t sec, uint64_t usec, char *buf, size_t size);
void BboxGetDateStr(const BboxTime *tm, char *buf, size_t size);
uint32_t BboxGetTimeSeq(const char *timeStr);

// ---------------------------------------------------------------- lists
struct BboxListNode {
    BboxListNode *next;
    BboxListNode *prev;
    void *data;
};
struct bboxList {
    BboxListNode head;
    uint32_t count;
    mmMutex_t lock;
    bool initialised;
};
using BboxMatchFunc = int (*)(void *data, void *arg);
int BboxListInit(bboxList *list);
int BboxListPushBack(bboxList *list, void *data);
int BboxListRemove(bboxList *list, void *data);
void *BboxListPopFront(bboxList *list);
// Frees every element's data with free().
int BboxListDestroy(bboxList *list);
void *BboxListFind(bboxList *list, BboxMatchFunc match, void *arg);
void *BboxListFindLast(bboxList *list, BboxMatchFunc match, void *arg);
uint32_t BboxListCount(bboxList *list);

// One stored dump of a device (hist and dir lists).
struct ExcptNodeT {
    char tmstmp[kBboxStampBuf];
    uint64_t size;
};
// One history record (log list).
struct BboxLogRecord {
    char tmstmp[kBboxStampBuf];
    char logStr[256];
};
int BboxMatchStamp(void *data, void *arg);  // arg: a stamp text
int BboxMatchAny(void *data, void *arg);

int BboxHistListAdd(uint32_t devId, ExcptNodeT *node);
int BboxHistListRemove(uint32_t devId, ExcptNodeT *node);
ExcptNodeT *BboxHistListPopFront(uint32_t devId);
ExcptNodeT *BboxHistListFind(uint32_t devId, BboxMatchFunc match, void *arg);
ExcptNodeT *BboxHistListFirst(uint32_t devId);
int BboxLogListAdd(uint32_t devId, BboxLogRecord *rec);
BboxLogRecord *BboxLogListPopFront(uint32_t devId);
BboxLogRecord *BboxLogListFind(uint32_t devId, BboxMatchFunc match, void *arg);
uint32_t BboxLogListCount(uint32_t devId);
uint32_t BboxLogListLatestSeq(uint32_t devId);
int BboxDirListAdd(uint32_t devId, ExcptNodeT *node);
int BboxDirListRemove(uint32_t devId, ExcptNodeT *node);
ExcptNodeT *BboxDirListPopFront(uint32_t devId);
ExcptNodeT *BboxDirListFind(uint32_t devId, BboxMatchFunc match, void *arg);
uint32_t BboxDirListCount(uint32_t devId);
int BboxLogListsInit();
void BboxLogListsDestroy();
BboxLogRecord *BboxLogRecordNew(const char *stamp, const char *line);
int BboxLogRecordInit(BboxLogRecord *rec, const char *stamp, const char *line);

// ---------------------------------------------------------------- bbox.conf
struct BboxOpt {
    const char *key;
    const void *defaultVal;
    void *configVal;
    uint8_t valueType;  // 1 number, 2 string
    uint8_t checkType;  // 0 none, 1 size range, 2 path, 3 pattern
    uint8_t mode;       // 1 disabled, 2 from the file, 3 always the default
};
constexpr const char *kBboxConfFixed = "/var/log/npu/conf/bbox/bbox.conf";
constexpr const char *kBboxDefaultPath = "/var/log/npu/qlom_logs";
constexpr uint64_t kBboxDefaultSpace = 0xA00000;
int BboxOptInit();
int BboxOptLoad();
int BboxOptSetDefault(const BboxOpt *opt);
void *BboxOptGet(const char *key);
const char *BboxGetMntnPath();
uint64_t BboxGetMntnLogSpaceSize();
int BboxCfgGetValue(FILE *fp, const char *keyStr, char *value, uint32_t valueLen);
// The configuration file as this process sees it (below TORVEL_ROOT).
const char *BboxConfFile();

// ---------------------------------------------------------------- device slots
int BboxDevMgrInit();
void BboxDevMgrDeinit();
void BboxDevSetPresent(uint32_t devId, uint32_t hostPhyId);
void BboxDevStartupAll();
const char *BboxDevGetName(uint32_t devId);
bool BboxDevIsPresent(uint32_t devId);
// Present or up: the slot takes part in the store.
bool BboxDevIsEnabled(uint32_t devId);
uint32_t BboxDevFindByPhyId(uint32_t hostPhyId);
int BboxDevGetHostPhyId(uint32_t logicId, uint32_t *out);
int BboxDevAddException(uint32_t devId, void *record);
int BboxDevSignal();
void BboxDevExceptHandleRun();
void BboxDevExceptHandleStop();
// Clears a stop request left from an earlier run (before a new main thread).
void BboxDevExceptHandleReset();
// A stop of the black box is pending (long waits of the start-up end early).
bool BboxDevStopRequested();
// Pending signals (diagnostics and tests).
uint32_t BboxDevSignalCount();
void BboxDevSetSignalCountForTest(uint32_t n);

// ---------------------------------------------------------------- store
// The store root as this process sees it (MNTN_PATH below TORVEL_ROOT).
const char *BboxStoreRoot();
void BboxSetStoreRoot(const char *resolved);
int BboxFormatDevicePath(char *out, size_t len, uint32_t devId);
int BboxFormatHistlog(char *out, size_t len, uint32_t devId);
int BboxFormatExcptPath(char *out, size_t len, uint32_t devId, const char *stamp);
int BboxFormatPath(char *out, size_t len, const char *dir, const char *name);
bool BboxIsDumpName(const char *name);
bool BboxIsOldDumpName(const char *name);
bool BboxIsDeletingName(const char *name);
const char *BboxParseDumpPath(const char *path, uint32_t *phyId, const char **stamp);
uint32_t BboxDevFromPath(const char *path);
void BboxExcptSizeFromPath(const char *path, int64_t delta);
int BboxStampFromHistLine(const char *line, char *out, size_t len);
int BboxExcptDirExists(uint32_t devId, const char *stamp);
int BboxCreateDir(const char *path, size_t len, int inDump);
int BboxCreateExcptDir(uint32_t devId, const char *stamp);
int BboxCreateSubDir(char *out, size_t len, const char *dump, const char *name);
int BboxMakeDirPath(const char *base, const char *folder, char *out, size_t len);
int BboxCreateDirOne(const char *path);
int BboxCreateDirTree(const char *dir);
int BboxSaveFile(const char *dir, const char *name, const void *buf, uint32_t len, int mode);
int BboxSaveLogFile(const char *dir, const char *name, const void *buf, uint32_t len, int mode);
int BboxAppendFile(const char *dir, const char *name, const void *buf, uint32_t len);
ssize_t BboxReadLine(char **line, size_t *n, FILE *stream);
uint64_t BboxGetDirSize(const char *path);
int BboxGetFreeSpace(uint64_t *out);
int BboxDirChmod(const char *path, mode_t fileMode, int depth);
int BboxDeleteExcptDir(uint32_t devId, const char *stamp);
int BboxRemoveDir(const char *path);
int BboxDeleteFile(const char *path);
int BboxScanDeviceDir(uint32_t devId, bboxList *list);
int BboxScanDeviceDirInto(uint32_t devId);
void BboxHistFromDirList(BboxLogRecord *rec, uint32_t devId);
int BboxLogMgrInit();
void BboxLogMgrDeinit();
// Replaces path by the content through a synced temporary file and a rename,
// so the file always holds either its old or its new content.
int BboxReplaceFile(const char *path, const void *buf, size_t len, ssize_t *written);

// ---------------------------------------------------------------- space
void BboxSpaceInit(uint64_t size);
void BboxSpaceAdd(uint32_t devId, uint64_t n);
int BboxSpaceDec(uint32_t devId, uint64_t n);
int BboxSpaceAdjust(uint32_t devId, int64_t delta);
int BboxSpaceReserve(uint32_t devId, uint64_t length, const char *dir);
int BboxLogAgeByCount(uint32_t devId);
uint64_t BboxSpaceUsed(uint32_t devId);
uint64_t BboxSpaceLimit(uint32_t devId);

// ---------------------------------------------------------------- history
const char *BboxModuleName(uint32_t id);
const char *BboxReasonName(uint32_t value);
int BboxHistLogOpen(uint32_t devId);
void BboxHistLogWrite(uint32_t devId, uint32_t exceptionId, uint8_t reason, const char *stamp);

// ---------------------------------------------------------------- scan
int BboxLogScanInit();

// ---------------------------------------------------------------- exceptions
constexpr size_t kBboxExcptHead = 40;
// The exception record as received (little-endian on the wire; the device
// and the host share the byte order here).
struct BboxExcptHead {
    uint32_t type;
    uint32_t totalLen;
    uint64_t sec;
    uint64_t nsec;
    uint32_t exceptId;
    uint32_t dataKind;
    uint32_t dataLen;
    uint8_t module;
    uint8_t reason;
    uint8_t reserved[2];
};
static_assert(sizeof(BboxExcptHead) == kBboxExcptHead, "exception head is 40 bytes");

enum BboxDoneState { kDoneStarting = 0, kDoneComplete = 1, kDoneFiledone = 2, kDoneProcfail = 3 };
void BboxExcptAddSize(uint32_t devId, const char *tmstmp, uint64_t n);
void BboxExcptDecSize(uint32_t devId, const char *tmstmp, uint64_t n);
void BboxExceptionProcess(uint32_t devId, const void *record);
int BboxDoneFileWrite(const char *dir, int state);
int BboxDoneFileRead(const char *dir, int *state);
int BboxDoneFileCheck(const char *dir);
int BboxSaveTsensorData(const char *dir, const uint8_t *data, uint32_t len);

// ---------------------------------------------------------------- dispatch
// The dump parsers, reached through one table so that a kind whose parser is
// not linked is stored raw. Each entry: dump directory, the record's head and
// its data; 0 or -1.
using BboxParserFunc = int (*)(const char *dir, const BboxExcptHead *hdr, const uint8_t *data, uint32_t len);
struct BboxParsers {
    BboxParserFunc module;    // kind 1: core exception data into "bbox"
    BboxParserFunc ddr;       // kind 3: exception area
    BboxParserFunc klog;      // kinds 4 and 9: kernel log
    BboxParserFunc pmu;       // kind 7: map 22 into "mntn"
    BboxParserFunc sram;      // kind 8: map 21 into "mntn"
    BboxParserFunc log;       // kind 10: the module's log map into "log"
    BboxParserFunc snapshot;  // kind 11
    BboxParserFunc chipDiag;  // kind 13: map 67 into "mntn"
};
// Installs the parsers (null members: the kind is stored raw).
void BboxSetParsers(const BboxParsers &parsers);
int BboxProcessDeviceData(const char *dir, const void *record);

#endif
