// The session server. At the session limit the platform's epoll keeps
// reporting the pending connection at every wait; the loop then logs one
// line and waits for a session to close instead of spinning over it.
//
// Session threads are joined, not detached: a thread that closed its session
// still runs the thread-exit work of the libraries it used (the per-thread
// state of a crypto library, say). The loop joins the threads that ended at
// every round, and DtServerCtxFree waits for and joins all of them, so the
// server never ends, and the process never exits, under a session thread.
#include "proxy_server.h"

#include "proxy_log.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <utility>
#include <vector>

#include "varnok/devid.h"

namespace {

constexpr int kEventRecords = 256;

struct SessionBook {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t closed = PTHREAD_COND_INITIALIZER;
    int32_t count = 0;
    bool limitLogged = false; // the limit was logged since the last accept
    int32_t threads = 0;      // session threads started and not yet joined
    std::vector<pthread_t> ended; // session threads whose body returned
};
SessionBook g_sessions;

int Lock()
{
    int err = pthread_mutex_lock(&g_sessions.lock);
    if (err != 0) {
        LogMsg(PROXY_LOG_ERROR, "Get lock failed, errno = %d", err);
    }
    return err;
}

int DtServerEpollCtl(DtServerCtx *ctx, int op, uint32_t events)
{
    drvHdcEvent event{events, reinterpret_cast<uint64_t>(ctx->server)};
    int ret = drvHdcEpollCtl(ctx->epoll, op, ctx->server, &event);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to add or del event, op = %d, hdc ret = %d.", op, ret);
        return 1;
    }
    return 0;
}

int DtServerCreate(DtServerCtx *ctx)
{
    int ret = drvHdcEpollCreate(DT_EPOLL_SIZE, &ctx->epoll);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to create epoll, hdc ret = %d.", ret);
        return 1;
    }
    uint32_t info = 0;
    ret = drvGetPlatformInfo(&info);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to get current platform info, hdc ret = %d.", ret);
        DtEpollClose(ctx->epoll);
        return 1;
    }
    if (info != PLATFORM_INFO_DEVICE) {
        LogMsg(PROXY_LOG_ERROR, "Currently on the Host side, the hdc server create failed.");
        DtEpollClose(ctx->epoll);
        return 1;
    }
    LogMsg(PROXY_LOG_INFO, "Currently on the Device side.");
    uint32_t devId = 0;
    uint32_t got = 0;
    ret = drvGetDeviceLocalIDs(&devId, 1, &got);
    if (ret != 0 || got != 1) {
        LogMsg(PROXY_LOG_ERROR, "Failed to get the devid, hdc ret = %d.", ret);
        DtEpollClose(ctx->epoll);
        return 1;
    }
    LogMsg(PROXY_LOG_INFO, "Current devid = %u.", devId);
    ret = drvHdcServerCreate(static_cast<int>(devId), DT_HDC_SERVICE_TYPE, &ctx->server);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to create hdc server, hdc ret = %d.", ret);
        ctx->server = nullptr;
        DtEpollClose(ctx->epoll);
        return 1;
    }
    LogMsg(PROXY_LOG_INFO, "The hdc server is successfully created.");
    if (ctx->ops->epollCtl(ctx, HDC_EPOLL_CTL_ADD, HDC_EPOLL_CONN_IN) != 0) {
        DtHdcServerClose(ctx->server);
        ctx->server = nullptr;
        DtEpollClose(ctx->epoll);
        return 1;
    }
    if (Lock() != 0) {
        DtHdcServerClose(ctx->server);
        ctx->server = nullptr;
        DtEpollClose(ctx->epoll);
        return 403;
    }
    g_sessions.count = 0;
    pthread_mutex_unlock(&g_sessions.lock);
    return 0;
}

struct SessionStart {
    DtDataCallback callback;
    DtSessionCtx *session;
};

void *SessionThread(void *arg)
{
    SessionStart start = *static_cast<SessionStart *>(arg);
    free(arg);
    // The callback closes and frees its session; the server joins the
    // thread once it is on the list of ended ones.
    start.callback(start.session);
    pthread_mutex_lock(&g_sessions.lock);
    g_sessions.ended.push_back(pthread_self());
    pthread_cond_broadcast(&g_sessions.closed);
    pthread_mutex_unlock(&g_sessions.lock);
    return nullptr;
}

// Joins the session threads that ended so far (a join waits out the rest of
// a thread's exit, its thread-local destructors included).
void JoinEndedThreads()
{
    std::vector<pthread_t> ended;
    pthread_mutex_lock(&g_sessions.lock);
    ended.swap(g_sessions.ended);
    pthread_mutex_unlock(&g_sessions.lock);
    if (ended.empty()) {
        return;
    }
    for (pthread_t t : ended) {
        pthread_join(t, nullptr);
    }
    pthread_mutex_lock(&g_sessions.lock);
    g_sessions.threads -= static_cast<int32_t>(ended.size());
    pthread_cond_broadcast(&g_sessions.closed);
    pthread_mutex_unlock(&g_sessions.lock);
}

// Waits until every session thread has ended and is joined.
void JoinAllSessionThreads()
{
    for (;;) {
        JoinEndedThreads();
        pthread_mutex_lock(&g_sessions.lock);
        bool done = g_sessions.threads == 0;
        if (!done && g_sessions.ended.empty()) {
            pthread_cond_wait(&g_sessions.closed, &g_sessions.lock);
        }
        pthread_mutex_unlock(&g_sessions.lock);
        if (done) {
            return;
        }
    }
}

int StartSessionThread(DtDataCallback callback, DtSessionCtx *session)
{
    auto *start = static_cast<SessionStart *>(malloc(sizeof(SessionStart)));
    if (start == nullptr) {
        return ENOMEM;
    }
    start->callback = callback;
    start->session = session;
    pthread_t thread;
    int err = pthread_create(&thread, nullptr, SessionThread, start);
    if (err != 0) {
        free(start);
    }
    return err;
}

// Waits, with the session lock held, until a session closes or the wait
// of one epoll period passes.
void WaitForClose(const DtServerCtx *ctx)
{
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ctx->epollTimeout / 1000;
    until.tv_nsec += static_cast<long>(ctx->epollTimeout % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&g_sessions.closed, &g_sessions.lock, &until);
}

// Accepts one pending connection. At the limit it logs once and waits for
// a session to close (the pending connection is then accepted by the next
// round of the loop, which sees it reported again).
int DtServerAccept(DtServerCtx *ctx)
{
    if (Lock() != 0) {
        return 1;
    }
    if (g_sessions.count > DT_MAX_SESSIONS - 1) {
        if (!g_sessions.limitLogged) {
            LogMsg(PROXY_LOG_WARN, "Too many sessions, current session count = %d.", g_sessions.count);
            g_sessions.limitLogged = true;
        }
        while (g_sessions.count > DT_MAX_SESSIONS - 1 && ctx->running == 1) {
            WaitForClose(ctx);
        }
        pthread_mutex_unlock(&g_sessions.lock);
        return 0;
    }
    auto *session = static_cast<DtSessionCtx *>(calloc(1, sizeof(DtSessionCtx)));
    if (session == nullptr) {
        LogMsg(PROXY_LOG_ERROR, "Failed to allocate memory fo sessionCtx.");
        pthread_mutex_unlock(&g_sessions.lock);
        return 1;
    }
    session->blockFlag = ctx->blockFlag;
    session->timeout = ctx->timeout;
    int ret = drvHdcSessionAccept(ctx->server, &session->session);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to accpet session, ret = %d.", ret);
        free(session);
        pthread_mutex_unlock(&g_sessions.lock);
        return 1;
    }
    ret = drvHdcSetSessionReference(session->session);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to accpet session, ret = %d.", ret);
        CloseHdcSession(session->session);
        free(session);
        pthread_mutex_unlock(&g_sessions.lock);
        return 1;
    }
    int err = StartSessionThread(ctx->dataCallback, session);
    if (err != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to create thread (err=%d)", err);
        CloseHdcSession(session->session);
        free(session);
        pthread_mutex_unlock(&g_sessions.lock);
        return 1;
    }
    g_sessions.count++;
    g_sessions.threads++;
    g_sessions.limitLogged = false;
    pthread_mutex_unlock(&g_sessions.lock);
    return 0;
}

int DtServerLoop(DtServerCtx *ctx)
{
    auto *events = static_cast<drvHdcEvent *>(calloc(kEventRecords, sizeof(drvHdcEvent)));
    if (events == nullptr) {
        LogMsg(PROXY_LOG_ERROR, "Failed to allocate memory for epoll events.");
        ctx->running = 0;
        return 1;
    }
    int result = 0;
    while (ctx->running == 1) {
        int count = kEventRecords;
        int ret = drvHdcEpollWait(ctx->epoll, events, kEventRecords, static_cast<int>(ctx->epollTimeout), &count);
        if (ret != 0 || count > kEventRecords || count < 0) {
            LogMsg(PROXY_LOG_ERROR, "Epoll wait failed, hdc ret = %d.", ret);
            ctx->running = 0;
            result = 1;
            break;
        }
        for (int i = 0; i < count && ctx->running == 1; ++i) {
            if (events[i].events != HDC_EPOLL_CONN_IN) {
                LogMsg(PROXY_LOG_ERROR, "Unsupported event type.");
                ctx->running = 0;
                result = 1;
                break;
            }
            ctx->ops->accept(ctx);
        }
        JoinEndedThreads();
    }
    free(events);
    return result;
}

} // namespace

extern "C" {

const DtServerOps g_op = {DtServerCreate, DtServerAccept, DtServerEpollCtl, DtServerLoop};

DtServerCtx *DtServerCtxNew(int32_t epollTimeout, const DtServerParam *param, DtDataCallback dataCallback)
{
    if (epollTimeout < 0) {
        LogMsg(PROXY_LOG_ERROR, "Invalid epollTimeout.");
        return nullptr;
    }
    if (dataCallback == nullptr) {
        LogMsg(PROXY_LOG_ERROR, "Invalid data process callbackfunction.");
        return nullptr;
    }
    if (param != nullptr && param->blockFlag > DT_BLOCK_FLAG_MAX) {
        LogMsg(PROXY_LOG_ERROR, "Invalid blockFlag.");
        return nullptr;
    }
    auto *ctx = static_cast<DtServerCtx *>(calloc(1, sizeof(DtServerCtx)));
    if (ctx == nullptr) {
        LogMsg(PROXY_LOG_ERROR, "Failed to allocate memory for DtServerCtx.");
        return nullptr;
    }
    ctx->ops = &g_op;
    ctx->epollTimeout = epollTimeout == 0 ? DT_EPOLL_DEFAULT_TIMEOUT_MS : static_cast<uint32_t>(epollTimeout);
    ctx->dataCallback = dataCallback;
    ctx->blockFlag = param != nullptr ? param->blockFlag : DT_DEFAULT_BLOCK_FLAG;
    ctx->timeout = param != nullptr ? param->timeout : 0;
    if (ctx->ops->create(ctx) != 0) {
        free(ctx);
        LogMsg(PROXY_LOG_ERROR, "Failed to new a DtServerCtx.");
        return nullptr;
    }
    ctx->running = 0;
    return ctx;
}

int DtServerCtxProc(DtServerCtx *ctx)
{
    ctx->running = 1;
    return ctx->ops->loop(ctx);
}

void ServerLoopBreak(DtServerCtx *ctx)
{
    LogMsg(PROXY_LOG_WARN, "Break event loop.");
    ctx->running = 0;
}

void DtHdcServerClose(HDC_SERVER server)
{
    if (server == nullptr) {
        LogMsg(PROXY_LOG_INFO, "Hdc server is null, no need to close server.");
        return;
    }
    int ret = drvHdcServerDestroy(server);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to close hdc server, hdc ret = %d.", ret);
        return;
    }
    LogMsg(PROXY_LOG_INFO, "The hdc server is successfully closed.");
}

void DtEpollClose(HDC_EPOLL epoll)
{
    int ret = drvHdcEpollClose(epoll);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to close epoll, hdc ret = %d.", ret);
    }
}

void DtServerCtxFree(DtServerCtx *ctx)
{
    if (ctx == nullptr) {
        LogMsg(PROXY_LOG_WARN, "DtServerCtx is null.");
        return;
    }
    ctx->running = 0;
    JoinAllSessionThreads();
    if (ctx->server != nullptr) {
        if (ctx->ops->epollCtl(ctx, HDC_EPOLL_CTL_DEL, HDC_EPOLL_CONN_IN) != 0) {
            LogMsg(PROXY_LOG_ERROR, "Failed to delete server event.");
        }
        DtHdcServerClose(ctx->server);
        ctx->server = nullptr;
    }
    DtEpollClose(ctx->epoll);
    free(ctx);
}

void CloseHdcServerSession(DtSessionCtx *session)
{
    if (Lock() != 0) {
        return;
    }
    int ret = drvHdcSessionClose(session->session);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to close hdc session, hdc ret = %d.", ret);
    }
    session->session = nullptr;
    if (g_sessions.count > 0) {
        g_sessions.count--;
    }
    pthread_cond_broadcast(&g_sessions.closed);
    LogMsg(PROXY_LOG_INFO, "The hdc session is closed by server.");
    pthread_mutex_unlock(&g_sessions.lock);
}

int32_t DtSessionCount(void)
{
    if (Lock() != 0) {
        return -1;
    }
    int32_t n = g_sessions.count;
    pthread_mutex_unlock(&g_sessions.lock);
    return n;
}

struct MgmtArgs {
    const DtServerParam *param;
    DtDataCallback callback;
    int result;
};

static void *MgmtServiceThread(void *arg)
{
    auto *args = static_cast<MgmtArgs *>(arg);
    DtServerCtx *ctx = DtServerCtxNew(0, args->param, args->callback);
    if (ctx == nullptr) {
        args->result = 1;
        return nullptr;
    }
    args->result = DtServerCtxProc(ctx);
    DtServerCtxFree(ctx);
    return nullptr;
}

int StartHdcServer(const DtServerParam *param, DtDataCallback dataCallback)
{
    MgmtArgs args{param, dataCallback, 1};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, MgmtServiceThread, &args) != 0) {
        LogMsg(PROXY_LOG_ERROR, "Create Mgmt service failed.");
        return 1;
    }
    pthread_join(thread, nullptr);
    return args.result;
}

} // extern "C"
