// Dispatch of a session's first message to its exchange.
#include "proxy_msg.h"

#include "proxy_exchange.h"
#include "proxy_log.h"
#include "proxy_server.h"
#include "proxy_tee.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

pthread_mutex_t g_mutexLock;

namespace {

const ProxyHandlers kBuiltIn = {CfsMsgProc, ChallenProcess, RelayProc};
std::atomic<const ProxyHandlers *> g_handlers{&kBuiltIn};

} // namespace

extern "C" {

int HostMsgProcInit(void)
{
    int err = pthread_mutex_init(&g_mutexLock, nullptr);
    if (err != 0) {
        LogMsg(PROXY_LOG_ERROR, "Init mutex lock failed, errno = %d", err);
    }
    return err;
}

void HostMsgProcFinalize(void)
{
    pthread_mutex_destroy(&g_mutexLock);
}

void HostMsgProcSetHandlers(const ProxyHandlers *handlers)
{
    g_handlers.store(handlers != nullptr ? handlers : &kBuiltIn);
}

void HostMsgProc(DtSessionCtx *session)
{
    uint8_t *msg = nullptr;
    uint32_t len = 0;
    int ret = DtReceiveData(session, &msg, &len);
    if (ret != DT_OK) {
        LogMsg(PROXY_LOG_ERROR, "Dt receive data failed, ret = %d.", ret);
    } else if (len <= 3) {
        LogMsg(PROXY_LOG_ERROR, "Dt receive data 's length is invalid, len = %u.", len);
    } else {
        const ProxyHandlers *h = g_handlers.load();
        uint32_t tag = 0;
        std::memcpy(&tag, msg, sizeof(tag));
        if (tag == PROXY_MSG_CFS_REQ) {
            ret = h->cfs(session, msg, len);
            if (ret != 0) {
                LogMsg(PROXY_LOG_ERROR, "Process cfs message failed, result: %d.", ret);
            }
        } else if (tag == PROXY_MSG_CHALLENGE) {
            ret = h->challenge(session, msg, len);
            if (ret != 0) {
                LogMsg(PROXY_LOG_ERROR, "process challenge failed, result: %d.", ret);
            }
        } else {
            h->relay(session, msg, len);
        }
    }
    if (msg != nullptr) {
        // The first message may carry key material of the exchange.
        std::memset(msg, 0, len);
        free(msg);
    }
    CloseHdcServerSession(session);
    free(session);
}

} // extern "C"
