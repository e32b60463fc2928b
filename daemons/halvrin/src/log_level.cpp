// Log levels from the host (component type 8): the level command goes to
// the system log daemon over the level queue and its answer back to the host.
#include "halvrin.h"

#include "vrx/hdc_api.h"
#include "vrx/vrx_api.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t kLevelReplyMsgType = 14;
constexpr int kQueueFailed = -7;
pthread_mutex_t g_commandMutex = PTHREAD_MUTEX_INITIALIZER;

const char kUnknown[] = "unknown error, please check log file";

int ReplyLevelResult(CommHandle *handle, const char *text, uint32_t len)
{
    CommHandle h = *handle;
    int r = VrxSendMsgByType(&h, kLevelReplyMsgType, text, len);
    if (r != 0) {
        SELF_LOG_ERROR("write level setting result to host failed, result=%d.\n", r);
        return 8;
    }
    return 0;
}

int Reply(CommHandle *handle, const char *text)
{
    return ReplyLevelResult(handle, text, static_cast<uint32_t>(std::strlen(text)));
}

} // namespace

int SendLevelCommand(LogLevelMsg *reply, const char *command, int devId)
{
    size_t len = strnlen(command, kLevelMsgTextSize);
    if (len >= kLevelMsgTextSize) {
        return -4;
    }
    LogLevelMsg req{};
    req.type = 1;
    req.devId = devId;
    std::memcpy(req.text, command, len);
    SELF_LOG_INFO("request_value=%s, request_devId=%d.\n", req.text, devId);
    int q = -1;
    if (LogLevelMsgQueueOpen(&q) != 0) {
        SELF_LOG_ERROR("Get message queue failed, strerr=%s.\n", strerror(errno));
        return kQueueFailed;
    }
    if (LogOsMutexLock(&g_commandMutex) != 0) {
        SELF_LOG_WARN("can not lock, strerr=%s\n", strerror(errno));
    }
    // Replies left by an earlier request that gave up are not this one's.
    LogLevelMsg stale{};
    while (LogLevelMsgQueueRecv(q, &stale, kLevelMsgTextSize, 1, 2) != -1005) {
    }
    int result = 0;
    if (LogLevelMsgQueueSend(q, &req, kLevelMsgTextSize, 1) != 0) {
        SELF_LOG_ERROR("Send level info to ovrapin failed, strerr=%s.\n", strerror(errno));
        result = kQueueFailed;
    } else {
        SELF_LOG_INFO("Send level info to ovrapin succeed.\n");
        unsigned misses = 0;
        for (;;) {
            // The reply's text is terminated within what was received.
            int r = LogLevelMsgQueueRecv(q, reply, kLevelMsgTextSize, 1, 2);
            if (r == 0 || r == kLevelMsgTooLong) {
                SELF_LOG_INFO("receive msg from ovrapin, type:%ld data:%s, device id:%d\n", reply->type, reply->text,
                              reply->devId);
                break;
            }
            int e = errno;
            if (e == EINTR) {
                continue;
            }
            if (e == ENOMSG && ++misses < Delays().levelPollCount) {
                LogOsSleep(Delays().levelPollMs);
                continue;
            }
            SELF_LOG_ERROR("receive level setting result failed from ovrapin, result=%d, strerr=%s, "
                           "retry_time=%d.\n", r, strerror(e), static_cast<int>(misses));
            result = kQueueFailed;
            break;
        }
    }
    if (LogOsMutexUnlock(&g_commandMutex) != 0) {
        SELF_LOG_WARN("can not unlock, strerr=%s\n", strerror(errno));
    }
    return result;
}

int GetLevelTable(char *result, uint32_t size, uint32_t *used, int devId)
{
    LogLevelMsg reply{};
    int r = SendLevelCommand(&reply, "GetLogLevelTableFormat", devId);
    if (r != 0) {
        SELF_LOG_ERROR("Get log level failed, return:%d\n", r);
        return r;
    }
    size_t len = strnlen(reply.text, sizeof(reply.text));
    if (*used + len >= size) {
        SELF_LOG_ERROR("resultBuf not enough\n");
        return -1;
    }
    std::memcpy(result + *used, reply.text, len);
    *used += static_cast<uint32_t>(len);
    result[*used] = '\0';
    return 0;
}

int SetLevelByCommand(const char *command, int devId)
{
    LogLevelMsg reply{};
    if (SendLevelCommand(&reply, command, devId) != 0) {
        return -1;
    }
    if (std::strcmp(reply.text, "++OK++") != 0) {
        return -1;
    }
    SELF_LOG_INFO("set device level succeed.\n");
    return 0;
}

int LogLevelInit()
{
    return 0;
}

int LogLevelUninit()
{
    return 0;
}

int LogLevelProcess(CommHandle *handle, const void *request, uint32_t length)
{
    if (handle == nullptr || request == nullptr || length < kVrxMsgHeadLen) {
        return 12;
    }
    std::vector<char> copy(static_cast<const char *>(request), static_cast<const char *>(request) + length);
    copy.push_back('\0');
    const auto *head = reinterpret_cast<const Vrx::MsgProto *>(copy.data());
    int env = 0;
    if (LogGetSessionRunEnv(handle, &env) != 0) {
        SELF_LOG_ERROR("get run env type by session failed\n");
        Reply(handle, kUnknown);
        return 27;
    }
    if (env == HDC_RUN_ENV_CONTAINER) {
        SELF_LOG_ERROR("not support in virtual env docker.\n");
        Reply(handle, "not support in virtual env.");
        return 23;
    }
    int vfId = 0;
    int vr = LogGetSessionVfId(handle, &vfId);
    if (vr != 0) {
        SELF_LOG_ERROR("ide get vfid by session failed, ret=%d.\n", vr);
        Reply(handle, kUnknown);
        return 27;
    }
    if (vfId != 0) {
        SELF_LOG_WARN("compute power group, vfId=%d.\n", vfId);
        Reply(handle, "multiple hosts use one device, prohibit operating log level");
        return 26;
    }
    if (handle->session == 0) {
        SELF_LOG_WARN("[input] session is null.\n");
        return 12;
    }
    int result = 0;
    uint32_t cmdLen = head->sliceLen;
    if (cmdLen < 1 || cmdLen > 1023 || cmdLen > length - kVrxMsgHeadLen) {
        SELF_LOG_WARN("request length is illegal, request_length=%u.\n", cmdLen);
        Reply(handle, "level infomtion is illegal");
        result = 10;
    } else {
        std::string command(head->data, strnlen(head->data, cmdLen));
        LogLevelMsg reply{};
        int r = SendLevelCommand(&reply, command.c_str(), head->devId);
        if (r == kQueueFailed) {
            Reply(handle, "send message to ovrapin failed, maybe ovrapin has been stoped");
            result = 20;
        } else if (r != 0) {
            Reply(handle, kUnknown);
            result = 20;
        } else {
            if (std::strcmp(reply.text, "++OK++") == 0) {
                SELF_LOG_INFO("set device level succeed.\n");
            } else if (std::strstr(reply.text, "[event]") != nullptr) {
                SELF_LOG_INFO("get device level succeed.\n");
            } else {
                SELF_LOG_ERROR("set device level failed, result_info=%s.\n", reply.text);
            }
            int sr = Reply(handle, reply.text);
            result = sr;
        }
    }
    SELF_LOG_INFO("operate device level finished, result=%d.\n", result);
    int r = VrxSendMsgByType(handle, kLevelReplyMsgType, kVrxEndMarker, kVrxEndMarkerLen);
    if (r != 0) {
        SELF_LOG_ERROR("response end message to host failed, ret=%d.\n", r);
    }
    return result;
}
