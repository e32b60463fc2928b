// The host log link: host applications announce and end their log sessions
// (component 7 on server type 5), host tools ask once for every log in the
// rings ("sys_get") or hold the one continuous stream ("sys_report").
#include "log_hdc.h"

#include "helvast.h"
#include "mestivo/dlog.h"
#include "vrx/hdc_api.h"
#include "vrx/log_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

const char kLogSessionStart[40] = "###[HDC_MSG]_DEVICE_FRAMEWORK_START_###";
const char kLogSessionEnd[38] = "###[HDC_MSG]_DEVICE_FRAMEWORK_END_###";
const char kContainerReply[35] = "not support container environment";
const char kOccupiedReply[27] = "The connection is occupied";

namespace {

struct AppSessionNode {
    HDC_SESSION session;
    uint32_t pid;
    uint32_t devId;
    int remainingMs;
    AppSessionNode *next;
};

pthread_mutex_t g_sessionLock = PTHREAD_MUTEX_INITIALIZER;
AppSessionNode *g_active = nullptr;
AppSessionNode *g_closing = nullptr;
int g_sessionCount = 0;
unsigned g_noSessionWarnings = 0;

pthread_mutex_t g_contLock = PTHREAD_MUTEX_INITIALIZER;
CommHandle *g_cont = nullptr;
pthread_mutex_t g_singleLock = PTHREAD_MUTEX_INITIALIZER;
uint32_t g_singles = 0;

struct Guard {
    explicit Guard(pthread_mutex_t *m) : mu(m) { pthread_mutex_lock(mu); }
    ~Guard() { pthread_mutex_unlock(mu); }
    pthread_mutex_t *mu;
};

bool ValidHandle(const CommHandle *h)
{
    return h != nullptr && h->session != 0 && h->session != kVrxInvalidSession;
}

HDC_SESSION SessionOf(const CommHandle *h)
{
    return reinterpret_cast<HDC_SESSION>(static_cast<intptr_t>(h->session));
}

void DestroyHandle(CommHandle *h)
{
    if (ValidHandle(h)) {
        VrxDestroyCommHandle(h);
    } else if (h != nullptr) {
        IdeXfree(h);
    }
}

// Text of a request for a log line: at most 64 bytes of what the request
// holds, cut at its first zero.
std::string RequestText(const char *text, uint32_t room)
{
    size_t n = strnlen(text, std::min<uint32_t>(room, 64));
    return std::string(text, n);
}

// True when the n bytes at text are the marker, optionally followed by zeros.
bool IsMarker(const char *text, uint32_t n, const char *marker)
{
    size_t m = std::strlen(marker);
    if (n < m || std::memcmp(text, marker, m) != 0) {
        return false;
    }
    return n == m || text[m] == '\0';
}

AppSessionNode *FindIn(AppSessionNode *list, uint32_t pid, uint32_t devId)
{
    for (AppSessionNode *n = list; n != nullptr; n = n->next) {
        if (n->pid == pid && n->devId == devId) {
            return n;
        }
    }
    return nullptr;
}

// Lookup with the refusals and warnings of a search; the caller holds the
// session lock. quiet leaves out the empty-list warning.
AppSessionNode *LookupLocked(AppSessionNode *list, uint32_t pid, uint32_t devId, bool quiet)
{
    if (devId >= kMaxAppDeviceId) {
        SELF_LOG_ERROR("invalid device id for node searching: %u\n", devId);
        return nullptr;
    }
    if (list == nullptr) {
        if (!quiet) {
            SELF_LOG_WARN("session node list is null.\n");
        }
        return nullptr;
    }
    return FindIn(list, pid, devId);
}

bool Unlink(AppSessionNode **list, AppSessionNode *node)
{
    for (AppSessionNode **pp = list; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == node) {
            *pp = node->next;
            node->next = nullptr;
            return true;
        }
    }
    return false;
}

void FreeList(AppSessionNode *list)
{
    while (list != nullptr) {
        AppSessionNode *n = list;
        list = n->next;
        CloseLogSession(n->session);
        std::free(n);
    }
}

void Reply(CommHandle *handle, const char *text, uint32_t len)
{
    int r = VrxSendMsg(handle, text, len);
    if (r != 0) {
        SELF_LOG_ERROR("reply message to host failed, ret=%d, message=%s\n", r, text);
    }
}

// Reads the run environment of a handle: 0 and the value, or -1.
int RunEnvOf(CommHandle *handle, int *env)
{
    int r = VrxGetAttrByCommHandle(handle, HDC_ATTR_RUN_ENV, env);
    if (r != 0) {
        SELF_LOG_ERROR("get run env failed, %d.\n", r);
        return -1;
    }
    return 0;
}

bool ExclusiveEnv(int env) { return env == 1 || env == 3; }

// A continuous session whose host has gone (attribute 6 unreadable or 2);
// the caller holds the continuous lock.
bool ContinuousClosedLocked(int *ret, int *status)
{
    *status = 0;
    *ret = VrxGetAttrByCommHandle(g_cont, HDC_ATTR_STATUS, status);
    return *ret != 0 || *status == HDC_SESSION_PEER_CLOSED;
}

void DropContinuousLocked()
{
    if (g_cont != nullptr) {
        DestroyHandle(g_cont);
        g_cont = nullptr;
    }
}

// Takes a continuous session under the continuous lock; a held one whose
// host has gone is released first. With reply set, the framework's end
// marker goes out before any chunk can be streamed on the new session.
int AddContinuous(CommHandle *handle, bool reply)
{
    Guard lock(&g_contLock);
    if (g_cont != nullptr) {
        int ret = 0, status = 0;
        if (!ContinuousClosedLocked(&ret, &status)) {
            SELF_LOG_ERROR("continuous export session num reaches the upper limit: 1.\n");
            return -1;
        }
        SELF_LOG_ERROR("continuous session is invalid, ret=%d, status=%d.\n", ret, status);
        DropContinuousLocked();
    }
    g_cont = handle;
    if (reply) {
        Reply(handle, kVrxEndMarker, sizeof(kVrxEndMarker));
    }
    return 0;
}

struct SingleSink {
    ExportSessionItem *item;
};

int SingleSend(void *ctx, const char *data, uint32_t len)
{
    return SendToExportSession(static_cast<SingleSink *>(ctx)->item, data, len);
}

// The continuous session as the flush routines see it: valid while the
// host holds it; a chunk counts as taken only once the host acknowledged it.
bool ContinuousValid(void *)
{
    ExportSessionItem item{nullptr, kContinuousExport};
    return CheckContinuousSession(&item) == 0;
}

int ContinuousSend(void *, const char *data, uint32_t len)
{
    ExportSessionItem item{nullptr, kContinuousExport};
    if (CheckContinuousSession(&item) != 0) {
        return -1;
    }
    return SendToExportSessionAcked(&item, data, len);
}

LogExportSink g_contSink{ContinuousSend, nullptr, ContinuousValid};

int EmptyInit() { return 0; }
int EmptyUnInit() { return 0; }

} // namespace

// ---------------------------------------------------------------- raw channel helpers
int CloseLogSession(HDC_SESSION session)
{
    if (session == nullptr) {
        SELF_LOG_WARN("[input] session is null.\n");
        return -1;
    }
    int r = drvHdcSessionClose(session);
    if (r != 0) {
        SELF_LOG_ERROR("close session failed, drvErr=%d, strerr=%s.\n", r, strerror(errno));
        return -1;
    }
    return 0;
}

int LogGetSessionAttr(HDC_SESSION session, int attr, int *value)
{
    int r = halHdcGetSessionAttr(session, attr, value);
    if (r != 0) {
        SELF_LOG_WARN("can not get session attr, drvErr=%d, strerr=%s.\n", r, strerror(errno));
        return -1;
    }
    return 0;
}

int SendLogOnSession(HDC_SESSION session, const char *data, uint32_t len)
{
    if (session == nullptr || data == nullptr || len == 0) {
        return -1;
    }
    drvHdcCapacity cap{2, 0};
    int r = drvHdcGetCapacity(&cap);
    if (r != 0) {
        SELF_LOG_ERROR("alloc HDC capacity failed, drvErr=%d\n", r);
        return -1;
    }
    // A segment must carry the 13 bytes of head and room at least one data
    // byte, or the message would never be cut down.
    if (cap.maxSegment <= kAppPieceHead + 1 || cap.maxSegment > kMaxHdcCapacity) {
        SELF_LOG_WARN("HDC capacity invalid, size=%u.\n", cap.maxSegment);
        return -1;
    }
    const uint32_t room = cap.maxSegment - kAppPieceHead - 1;
    size_t bufSize = std::min<uint64_t>(uint64_t{len} + kAppPieceHead + 1, cap.maxSegment);
    char *piece = static_cast<char *>(std::calloc(1, bufSize));
    if (piece == nullptr) {
        SELF_LOG_ERROR("calloc %zu size failed, strerr=%s.\n", bufSize, strerror(errno));
        return -1;
    }
    drvHdcMsg *msg = nullptr;
    r = drvHdcAllocMsg(session, &msg, 1);
    if (r != 0) {
        SELF_LOG_ERROR("alloc msg failed, drvErr=%d.\n", r);
        std::free(piece);
        return -1;
    }
    if (msg == nullptr) {
        SELF_LOG_WARN("HDC msg is null.\n");
        std::free(piece);
        return -1;
    }
    int ret = 0;
    for (uint32_t off = 0; off < len;) {
        uint32_t n = std::min(room, len - off);
        bool last = off + n == len;
        uint32_t magic = kHdcPacketMagic;
        std::memset(piece, 0, kAppPieceHead);
        std::memcpy(piece, &n, 4);
        std::memcpy(piece + 4, &magic, 4);
        piece[8] = static_cast<char>(last ? 1 : 0xFE);
        if (memcpy_s(piece + kAppPieceHead, bufSize - kAppPieceHead, data + off, n) != EOK) {
            SELF_LOG_ERROR("memory copy failed, strerr=%s.\n", strerror(errno));
            ret = -1;
            break;
        }
        if ((r = drvHdcAddMsgBuffer(msg, piece, static_cast<int>(n + kAppPieceHead))) != 0) {
            SELF_LOG_ERROR("add buffer to HDC msg failed, drvErr=%d.\n", r);
            ret = -1;
            break;
        }
        if ((r = halHdcSend(session, msg, HDC_SEND_WAIT, 0)) != 0) {
            SELF_LOG_ERROR("HDC send failed, drvErr=%d.\n", r);
            ret = -1;
            break;
        }
        if ((r = drvHdcReuseMsg(msg)) != 0) {
            SELF_LOG_ERROR("reuse HDC msg failed, drvErr=%d.\n", r);
            ret = -1;
            break;
        }
        off += n;
    }
    drvHdcFreeMsg(msg);
    std::free(piece);
    return ret;
}

// ---------------------------------------------------------------- application sessions
int AddAppSession(HDC_SESSION session, uint32_t pid, uint32_t devId)
{
    if (devId >= kMaxAppDeviceId) {
        SELF_LOG_ERROR("invalid device id for insertion: %d\n", static_cast<int>(devId));
        return -1;
    }
    if (session == nullptr) {
        return -1;
    }
    Guard lock(&g_sessionLock);
    if (g_sessionCount >= kMaxAppSessions) {
        SELF_LOG_ERROR("application log sessions reach the upper limit: %d.\n", kMaxAppSessions);
        return -1;
    }
    auto *n = static_cast<AppSessionNode *>(std::calloc(1, sizeof(AppSessionNode)));
    if (n == nullptr) {
        return -1;
    }
    n->session = session;
    n->pid = pid;
    n->devId = devId;
    n->next = g_active;
    g_active = n;
    ++g_sessionCount;
    return 0;
}

bool FindActiveAppSession(uint32_t pid, uint32_t devId)
{
    Guard lock(&g_sessionLock);
    return LookupLocked(g_active, pid, devId, false) != nullptr;
}

bool FindClosingAppSession(uint32_t pid, uint32_t devId)
{
    Guard lock(&g_sessionLock);
    return LookupLocked(g_closing, pid, devId, false) != nullptr;
}

int AppSessionCount()
{
    Guard lock(&g_sessionLock);
    return g_sessionCount;
}

int CloseAppSession(uint32_t pid, uint32_t devId, int remainingMs)
{
    Guard lock(&g_sessionLock);
    bool empty = g_active == nullptr;
    AppSessionNode *n = LookupLocked(g_active, pid, devId, false);
    if (n == nullptr) {
        if (!empty) {
            SELF_LOG_WARN("get session node failed\n");
        }
        return -1;
    }
    Unlink(&g_active, n);
    n->remainingMs = remainingMs;
    n->next = g_closing;
    g_closing = n;
    return 0;
}

int SendToAppSession(uint32_t pid, uint32_t devId, const char *data, uint32_t len)
{
    Guard lock(&g_sessionLock);
    // Most applications hold no host session: the warnings of a failed
    // lookup are logged the first and every 200th time.
    bool quiet = (g_noSessionWarnings % 200) != 0;
    AppSessionNode *n = LookupLocked(g_closing, pid, devId, true);
    if (n == nullptr) {
        n = LookupLocked(g_active, pid, devId, quiet);
    }
    if (n == nullptr) {
        if (g_noSessionWarnings++ % 200 == 0) {
            SELF_LOG_WARN("can not get session info\n");
        }
        return -1;
    }
    // Sent under the session lock: the flush thread cannot close the
    // session underneath.
    if (SendLogOnSession(n->session, data, len) != 0) {
        SELF_LOG_ERROR("write data to hdc failed\n");
        return -1;
    }
    return 0;
}

void ExpireAppSessions(AppReportFn report)
{
    struct Due {
        AppSessionNode *node;
        uint32_t pid, devId;
        int remainingMs;
    };
    std::vector<Due> due;
    {
        Guard lock(&g_sessionLock);
        for (AppSessionNode *n = g_closing; n != nullptr; n = n->next) {
            n->remainingMs = n->remainingMs < INT32_MIN + 1000 ? INT32_MIN : n->remainingMs - 1000;
            due.push_back({n, n->pid, n->devId, n->remainingMs});
        }
    }
    // The nodes stay in the closing list while their final reports run, so
    // those reports still reach the host.
    for (const Due &d : due) {
        if (report != nullptr) {
            report(d.pid, d.devId, d.remainingMs);
        }
    }
    std::vector<AppSessionNode *> ended;
    {
        Guard lock(&g_sessionLock);
        for (const Due &d : due) {
            if (d.remainingMs <= 0 && Unlink(&g_closing, d.node)) {
                ended.push_back(d.node);
                --g_sessionCount;
            }
        }
    }
    for (AppSessionNode *n : ended) {
        int r = SendLogOnSession(n->session, kLogSessionEnd, sizeof(kLogSessionEnd));
        if (r != 0) {
            SELF_LOG_ERROR("write end buf to hdc failed, ret=%d, pid=%d, devId=%u.\n", r, static_cast<int>(n->pid),
                           n->devId);
        }
        r = CloseLogSession(n->session);
        if (r != 0) {
            SELF_LOG_ERROR("release session failed, ret=%d, pid=%d, devId=%u.\n", r, static_cast<int>(n->pid),
                           n->devId);
        }
        std::free(n);
    }
}

void ReleaseDeadAppSessions()
{
    Guard lock(&g_sessionLock);
    AppSessionNode **pp = &g_active;
    while (*pp != nullptr) {
        AppSessionNode *n = *pp;
        int value = 0;
        if (halHdcGetSessionAttr(n->session, HDC_ATTR_VFID, &value) == 0) {
            pp = &n->next;
            continue;
        }
        *pp = n->next;
        int r = CloseLogSession(n->session);
        SELF_LOG_INFO("release session finished, ret=%d, pid=%d\n", r, static_cast<int>(n->pid));
        std::free(n);
        --g_sessionCount;
    }
}

void ClearAppSessions()
{
    AppSessionNode *active, *closing;
    {
        Guard lock(&g_sessionLock);
        active = g_active;
        closing = g_closing;
        g_active = g_closing = nullptr;
        g_sessionCount = 0;
    }
    FreeList(active);
    FreeList(closing);
}

// ---------------------------------------------------------------- export sessions
int AddExportSession(ExportSessionItem *item)
{
    if (item == nullptr) {
        SELF_LOG_ERROR("add session failed, item is null.\n");
        return -1;
    }
    if (!ValidHandle(item->handle)) {
        SELF_LOG_ERROR("add session failed, session is null.\n");
        return -1;
    }
    if (item->type == kContinuousExport) {
        return AddContinuous(item->handle, false);
    }
    if (item->type == kSingleExport) {
        Guard lock(&g_singleLock);
        if (g_singles >= kMaxSingleExports) {
            SELF_LOG_ERROR("single export session num reaches the upper limit: %u.\n", kMaxSingleExports);
            return -1;
        }
        ++g_singles;
        return 0;
    }
    SELF_LOG_ERROR("add session failed, session type is invalid, type: %d\n", static_cast<int>(item->type));
    return -1;
}

int DeleteExportSession(ExportSessionItem *item)
{
    if (item == nullptr) {
        SELF_LOG_ERROR("get session failed, item is null.\n");
        return -1;
    }
    if (item->type == kContinuousExport) {
        Guard lock(&g_contLock);
        if (g_cont != nullptr && (item->handle == nullptr || item->handle == g_cont)) {
            DropContinuousLocked();
        }
        item->handle = nullptr;
        return 0;
    }
    if (item->type == kSingleExport) {
        Guard lock(&g_singleLock);
        if (g_singles == 0) {
            SELF_LOG_ERROR("single export session num is 0.\n");
            return -1;
        }
        --g_singles;
        return 0;
    }
    SELF_LOG_ERROR("delete session failed, session type is invalid, type: %d\n", static_cast<int>(item->type));
    return -1;
}

int CheckContinuousSession(ExportSessionItem *item)
{
    if (item == nullptr) {
        SELF_LOG_ERROR("check session valid failed, item is null.\n");
        return -1;
    }
    if (item->type != kContinuousExport) {
        SELF_LOG_ERROR("get session failed, session type is invalid, type: %d\n", static_cast<int>(item->type));
        return -1;
    }
    Guard lock(&g_contLock);
    if (g_cont == nullptr) {
        return -1;
    }
    int ret = 0, status = 0;
    if (ContinuousClosedLocked(&ret, &status)) {
        SELF_LOG_ERROR("continuous session is invalid, ret=%d, status=%d.\n", ret, status);
        DropContinuousLocked();
        return -1;
    }
    item->handle = g_cont;
    return 0;
}

int SendToExportSessionAcked(ExportSessionItem *item, const char *data, uint32_t len)
{
    if (item == nullptr || item->handle == nullptr) {
        SELF_LOG_ERROR("send message failed, invalid session item.\n");
        return -1;
    }
    if (data == nullptr || len == 0) {
        SELF_LOG_ERROR("send message failed, invalid data, len: %u.\n", len);
        return -1;
    }
    if (item->type != kSingleExport && item->type != kContinuousExport) {
        SELF_LOG_ERROR("send message failed, invalid session, type: %d.\n", static_cast<int>(item->type));
        return -1;
    }
    bool continuous = item->type == kContinuousExport;
    if (continuous) {
        pthread_mutex_lock(&g_contLock);
        // The session may have been replaced or dropped since it was checked.
        if (g_cont == nullptr || g_cont != item->handle) {
            pthread_mutex_unlock(&g_contLock);
            item->handle = nullptr;
            return -1;
        }
    }
    CommHandle *h = item->handle;
    int r = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = VrxSendMsg(h, data, len);
        if (r != 16) {
            break;
        }
    }
    int result = 0;
    if (r == 0) {
        char ack[kExportAckSize];
        char *p = ack;
        uint32_t n = sizeof(ack);
        int a = VrxRecvMsg(h, &p, &n, kExportAckWaitMs);
        // 0: an acknowledgement with text, 2: an empty one.
        if (a != 0 && a != 2) {
            SELF_LOG_ERROR("get ack failed, ret:%d.\n", a);
            result = 1;
        }
    } else {
        SELF_LOG_ERROR("send message failed, ret: %d.\n", r);
        if (continuous) {
            DropContinuousLocked();
            item->handle = nullptr;
        }
        result = -1;
    }
    if (continuous) {
        pthread_mutex_unlock(&g_contLock);
    }
    return result;
}

int SendToExportSession(ExportSessionItem *item, const char *data, uint32_t len)
{
    return SendToExportSessionAcked(item, data, len) < 0 ? -1 : 0;
}

uint32_t SingleExportCount()
{
    Guard lock(&g_singleLock);
    return g_singles;
}

bool HasContinuousSession()
{
    Guard lock(&g_contLock);
    return g_cont != nullptr;
}

// ---------------------------------------------------------------- the component
namespace Vrx {

int LogHdc::Process(CommHandle *handle, const std::shared_ptr<MsgProto> &request)
{
    uint32_t length = request ? request->sliceLen + kVrxMsgHeadLen : 0;
    return ProcessRequest(handle, request.get(), length);
}

int LogHdc::ProcessRequest(CommHandle *handle, const MsgProto *request, uint32_t length)
{
    if (request == nullptr || length < kVrxMsgHeadLen || request->kind != kVrxMsgData) {
        SELF_LOG_ERROR("receive non data message\n");
        DestroyHandle(handle);
        return 0;
    }
    if (!ValidHandle(handle)) {
        SELF_LOG_ERROR("handle or handle.session invalid\n");
        DestroyHandle(handle);
        return -1;
    }
    HDC_SESSION session = SessionOf(handle);
    int devId = -1, pid = -1;
    int r = HdcGetSessionDevId(session, &devId);
    if (r != 0) {
        SELF_LOG_ERROR("get device id failed, %d\n", r);
        DestroyHandle(handle);
        return -1;
    }
    r = HdcGetSessionPid(session, &pid);
    if (r != 0) {
        SELF_LOG_ERROR("get pid failed, %d\n", r);
        DestroyHandle(handle);
        return -1;
    }
    // Closing time (u32 at 24) and the marker text from 28, both read only
    // within the request.
    const char *bytes = reinterpret_cast<const char *>(request);
    const char *text = length > 28 ? bytes + 28 : "";
    uint32_t textLen = length > 28 ? length - 28 : 0;
    int32_t closing = 0;
    if (length >= 28) {
        std::memcpy(&closing, bytes + 24, sizeof(closing));
    }
    if (IsMarker(text, textLen, kLogSessionStart)) {
        SELF_LOG_INFO("insert log session, pid %d devid %d\n", pid, devId);
        if (AddAppSession(session, static_cast<uint32_t>(pid), static_cast<uint32_t>(devId)) != 0) {
            SELF_LOG_ERROR("insert log session node failed\n");
            DestroyHandle(handle);
            return -1;
        }
        // The session now belongs to the node; only the handle goes.
        handle->session = kVrxInvalidSession;
        IdeXfree(handle);
        return 0;
    }
    if (IsMarker(text, textLen, kLogSessionEnd)) {
        SELF_LOG_INFO("delete log session, pid %d devid %d\n", pid, devId);
        // The host's closing time is bounded: a session ends within a minute.
        int remaining = std::clamp<int32_t>(closing, 0, kMaxClosingMs);
        r = CloseAppSession(static_cast<uint32_t>(pid), static_cast<uint32_t>(devId), remaining);
        if (r != 0) {
            SELF_LOG_ERROR("delete log session node failed\n");
        }
        DestroyHandle(handle);
        return r != 0 ? -1 : 0;
    }
    SELF_LOG_ERROR("invalid session node operate type, %s\n", RequestText(text, textLen).c_str());
    DestroyHandle(handle);
    return -1;
}

} // namespace Vrx

// ---------------------------------------------------------------- services
int SysGetProcess(CommHandle *handle, const void *request, uint32_t length)
{
    if (handle == nullptr) {
        SELF_LOG_ERROR("invalid input, handle is null\n");
        return -1;
    }
    if (request == nullptr) {
        SELF_LOG_ERROR("invalid input, value is null\n");
        return -1;
    }
    if (length <= kVrxMsgHeadLen - 1) {
        SELF_LOG_ERROR("invalid input, length of value is %u\n", length);
        return -1;
    }
    int env = 0;
    if (RunEnvOf(handle, &env) != 0) {
        return -1;
    }
    if (!ExclusiveEnv(env)) {
        Reply(handle, kContainerReply, sizeof(kContainerReply));
        SELF_LOG_WARN("prohibit container get log, runEnv=%d.\n", env);
        return 0;
    }
    const char *text = static_cast<const char *>(request) + kVrxMsgHeadLen;
    uint32_t textLen = length - kVrxMsgHeadLen;
    static const char kSingle[] = "slog_single";
    std::string shown = RequestText(text, textLen);
    if (textLen < sizeof(kSingle) - 1 || std::memcmp(text, kSingle, sizeof(kSingle) - 1) != 0) {
        SELF_LOG_ERROR("invalid type input: %s\n", shown.c_str());
        return -1;
    }
    ExportSessionItem item{handle, kSingleExport};
    if (AddExportSession(&item) != 0) {
        SELF_LOG_ERROR("single export session overload.\n");
        return -1;
    }
    SingleSink ctx{&item};
    LogExportSink sink{SingleSend, &ctx};
    ExportAllLogs(&sink);
    if (DeleteExportSession(&item) != 0) {
        SELF_LOG_ERROR("single export delete failed.\n");
        return -1;
    }
    Reply(handle, kVrxEndMarker, sizeof(kVrxEndMarker));
    SELF_LOG_INFO("%s finished\n", shown.c_str());
    return 0;
}

int SysReportProcess(CommHandle *handle, const void *request, uint32_t length)
{
    if (handle == nullptr) {
        SELF_LOG_ERROR("invalid input, handle is null\n");
        return -1;
    }
    if (request == nullptr) {
        SELF_LOG_ERROR("invalid input, value is null\n");
        DestroyHandle(handle);
        return -1;
    }
    if (length <= kVrxMsgHeadLen - 1) {
        SELF_LOG_ERROR("invalid input, length of value is %u\n", length);
        DestroyHandle(handle);
        return -1;
    }
    int env = 0;
    if (RunEnvOf(handle, &env) != 0) {
        DestroyHandle(handle);
        return -1;
    }
    if (!ExclusiveEnv(env)) {
        Reply(handle, kContainerReply, sizeof(kContainerReply));
        SELF_LOG_WARN("prohibit container get log, runEnv=%d.\n", env);
        DestroyHandle(handle);
        return 0;
    }
    const auto *msg = static_cast<const Vrx::MsgProto *>(request);
    std::string shown = RequestText(msg->data, length - kVrxMsgHeadLen);
    if (msg->status != kVrxStatusLongLink) {
        SELF_LOG_ERROR("invalid type input: %s\n", shown.c_str());
        Reply(handle, kOccupiedReply, sizeof(kOccupiedReply));
        DestroyHandle(handle);
        return -1;
    }
    if (AddContinuous(handle, true) != 0) {
        SELF_LOG_ERROR("add continuous export session failed.\n");
        Reply(handle, kOccupiedReply, sizeof(kOccupiedReply));
        DestroyHandle(handle);
        return -1;
    }
    SELF_LOG_INFO("%s finished\n", shown.c_str());
    return 0;
}

// ---------------------------------------------------------------- set-up
namespace {

// The framework inside the log daemon writes its lines to the daemon's own
// log. As records of the log client they would reach the daemon's own
// socket: taken for an application's log (with a directory of their own)
// and, at INFO, sent to the host again with every send.
void FrameworkLogLine(int level, const char *source, int line, const char *text)
{
    const char *tag = level >= DLOG_ERROR ? "[ERROR]" : (level == DLOG_WARN ? "[WARNING]" : "[INFO]");
    size_t n = std::strlen(text);
    SelfLogPrint("%s %s:%d: %s%s", tag, source, line, text, n > 0 && text[n - 1] == '\n' ? "" : "\n");
}

} // namespace

int LogHostLinkRegister()
{
    Vrx::SetLogSink(FrameworkLogLine);
    std::unique_ptr<Vrx::VrxComponent> component(new (std::nothrow) Vrx::LogHdc);
    if (!component) {
        SELF_LOG_ERROR("init component error\n");
        return -1;
    }
    if (VrxRegisterComponentFunc(kLogServerType, component) != 0) {
        SELF_LOG_ERROR("register component func error\n");
        return -1;
    }
    if (VrxRegisterService(kLogServerType, kSysGetComponent, EmptyInit, SysGetProcess, EmptyUnInit) != 0) {
        SELF_LOG_ERROR("register sys get component func C error\n");
        return -1;
    }
    if (VrxRegisterService(kLogServerType, kSysReportComponent, EmptyInit, SysReportProcess, EmptyUnInit) != 0) {
        SELF_LOG_ERROR("register sys report component func C error\n");
        return -1;
    }
    SetContinuousSession(&g_contSink);
    return 0;
}

int LogHostLinkInit(int vfFlag, int vfid)
{
    if (LogHostLinkRegister() != 0) {
        return -1;
    }
    if (VrxComponentServerStartup(Vrx::VrxServerInitInfo{kLogServerType, vfFlag, vfid}) != 0) {
        SELF_LOG_ERROR("startup component server error\n");
        return -1;
    }
    return 0;
}

void LogHostLinkExit()
{
    // The server goes first: no request thread still works on the lists or
    // the rings when they are released.
    (void)VrxComponentServerCleanup(kLogServerType);
    SetContinuousSession(nullptr);
    {
        Guard lock(&g_contLock);
        DropContinuousLocked();
    }
    {
        Guard lock(&g_singleLock);
        g_singles = 0;
    }
    ClearAppSessions();
}
