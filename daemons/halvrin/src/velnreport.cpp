// Report-tool requests (component type 12): log levels through the system
// log daemon, five task-scheduler settings of the log driver, and a manual
// flush of the driver's registers.
#include "halvrin.h"

#include "varnok/log_drv.h"
#include "vrx/hdc_api.h"
#include "vrx/vrx_api.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kVelnMsgType = 17;
constexpr uint32_t kReqHead = 36;
constexpr uint32_t kValueMax = 1024;
constexpr uint32_t kResultSize = 1024;
const char kInvalidFormat[] = "The format of the received command is invalid";

struct TsItem {
    const char *name;
};
const TsItem kTsItems[] = {
    {"icache check range"}, {"accelerator recover switch"}, {"aic core switch"},
    {"aiv core switch"},    {"single commit mode"},
};

uint32_t Read32(const char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

int VelnReply(CommHandle *handle, const std::string &text, uint8_t status)
{
    uint32_t len = static_cast<uint32_t>(text.size()) + 1;
    std::vector<char> rec(4 + 1 + len + 3, 0);
    std::memcpy(rec.data(), &len, 4);
    rec[4] = static_cast<char>(status);
    std::memcpy(rec.data() + 5, text.c_str(), len);
    int r = VrxSendMsgByType(handle, kVelnMsgType, rec.data(), static_cast<uint32_t>(rec.size()));
    SELF_LOG_INFO("send configInfo->len:%u, configInfo->value:%s, return:%d\n", len, text.c_str(), r);
    if (r != 0) {
        SELF_LOG_ERROR("write result to host failed, return:%d.\n", r);
        return -1;
    }
    return 0;
}

std::string SetResultText(int r, uint32_t subCmd)
{
    switch (r) {
        case 0: return "Configuration successfully set";
        case -5:
        case 0x10909: return std::string("This chip platform does not support set ") + kTsItems[subCmd - 1].name;
        case -2: return "Driver api wait timeout";
        case 0x1090C:
        case 0x1090D: return "The specified core id is invalid";
        case 0x1090E: return "The specified core is pg down core and does not support the operation";
        case 0x1090F: return "This chip platform not support core mask";
        case 0x10911: return "This chip platform not support aiv core";
        case 0x10912: return "The specified core maybe not in pool";
        case 0x10913: return "The specified core need pooling status";
        default: return "Set config failed, check ovrapinlog for more information";
    }
}

// The query text of one setting; false for a value that is not valid.
bool QueryText(uint32_t key, uint64_t v, std::string &text)
{
    char buf[64];
    switch (key) {
        case 1: std::snprintf(buf, sizeof(buf), "Icache check Range:%" PRIu64 ",", v); break;
        case 2:
            if (v > 1) {
                SELF_LOG_ERROR("get accelerator recover mode invalid, value:%lu\n", static_cast<unsigned long>(v));
                return false;
            }
            std::snprintf(buf, sizeof(buf), "%s", v == 1 ? "Accelerator Recover:Enable," : "Accelerator Recover:Disable,");
            break;
        case 3: std::snprintf(buf, sizeof(buf), "Aic Coremask:0x%" PRIx64 ",", v); break;
        case 4: std::snprintf(buf, sizeof(buf), "Aiv Coremask:0x%" PRIx64 ",", v); break;
        default:
            if (v > 1) {
                SELF_LOG_ERROR("get single commit mode invalid, value:%lu\n", static_cast<unsigned long>(v));
                return false;
            }
            std::snprintf(buf, sizeof(buf), "%s", v == 1 ? "Aic Singlecommit:Enable," : "Aic Singlecommit:Disable,");
            break;
    }
    text = buf;
    return true;
}

const char *const kReadFailure[] = {
    "get icache check range failed", "get accelerator recover mode failed", "get aic coremask failed",
    "get aiv coremask failed", "get single commit mode failed",
};

int VelnQuery(CommHandle *handle, uint32_t devId)
{
    char result[kResultSize] = {0};
    uint32_t used = 0;
    QueryTsConfig(result, kResultSize, &used, devId);
    if (used <= kResultSize - 2) {
        result[used++] = '|';
        result[used] = '\0';
        GetLevelTable(result, kResultSize, &used, static_cast<int>(devId));
    } else {
        SELF_LOG_WARN("resultBuf not enough\n");
    }
    return VelnReply(handle, std::string(result, used), 0);
}

int VelnSet(CommHandle *handle, uint32_t subCmd, const std::string &value, uint32_t devId)
{
    if (subCmd == 0) {
        if (SetLevelByCommand(value.c_str(), static_cast<int>(devId)) == 0) {
            VelnReply(handle, "Configuration successfully set", 0);
            return 0;
        }
        VelnReply(handle, "Set log level failed, check ovrapinlog for more information", 1);
        return -1;
    }
    if (subCmd >= 1 && subCmd <= 5) {
        std::string text;
        int r = SetTsConfig(subCmd, value, devId, text);
        VelnReply(handle, text, r == 0 ? 0 : 1);
        return r == 0 ? 0 : -1;
    }
    VelnReply(handle, kInvalidFormat, 1);
    return -1;
}

} // namespace

int SetDfxParam(uint32_t devId, uint32_t channelType, uint32_t key, uint64_t value)
{
    int r = log_set_dfx_param(devId, channelType, key, value);
    SELF_LOG_INFO("call log_set_dfx_param with devId:%u, channelType:%u, key:%u, value:%lu, return:%d\n", devId,
                  channelType, key, static_cast<unsigned long>(value), r);
    return r;
}

int GetDfxParam(uint32_t devId, uint32_t channelType, uint32_t key, uint64_t *value)
{
    int r = log_get_dfx_param(devId, channelType, key, value);
    SELF_LOG_INFO("call log_get_dfx_param with devId:%u, channelType:%u, key:%u, value:%lu, return:%d\n", devId,
                  channelType, key, static_cast<unsigned long>(*value), r);
    return r;
}

int QueryTsConfig(char *result, uint32_t size, uint32_t *used, uint32_t devId)
{
    const uint32_t start = *used;
    bool allZero = true;
    for (uint32_t key = 1; key <= 5; ++key) {
        uint64_t v = 0;
        int r = GetDfxParam(devId, 0, key, &v);
        std::string text;
        if (r != 0) {
            SELF_LOG_ERROR("%s, return:%d\n", kReadFailure[key - 1], r);
            SELF_LOG_WARN("get config %u failed\n", key - 1);
            continue;
        }
        if (v != 0) {
            allZero = false;
        }
        if (!QueryText(key, v, text)) {
            SELF_LOG_WARN("get config %u failed\n", key - 1);
            continue;
        }
        if (*used + text.size() >= size) {
            SELF_LOG_ERROR("resultBuf not enough\n");
            break;
        }
        std::memcpy(result + *used, text.data(), text.size());
        *used += static_cast<uint32_t>(text.size());
        result[*used] = '\0';
    }
    if (allZero) {
        SELF_LOG_WARN("all config are 0, all config are invalid.\n");
        *used = start;
        result[start] = '\0';
    }
    return 0;
}

int SetTsConfig(uint32_t subCmd, const std::string &value, uint32_t devId, std::string &text)
{
    uint64_t v = 0;
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
        LogStrToU64(value.c_str(), &v) != 0) {
        SELF_LOG_ERROR("value %.*s is not digit\n", static_cast<int>(value.size()), value.c_str());
        text.clear();
        return -2;
    }
    int r = SetDfxParam(devId, 0, subCmd, v);
    text = SetResultText(r, subCmd);
    return r;
}

int VelnInit()
{
    return 0;
}

int VelnUninit()
{
    return 0;
}

int VelnProcess(CommHandle *handle, const void *request, uint32_t length)
{
    if (handle == nullptr || request == nullptr || length < kReqHead) {
        SELF_LOG_ERROR("command is NULL or value is NULL or len too small\n");
        return -2;
    }
    const char *req = static_cast<const char *>(request);
    const auto *head = static_cast<const Vrx::MsgProto *>(request);
    uint32_t cmdType = Read32(req + 24), subCmd = Read32(req + 28), valueLen = Read32(req + 32);
    if (head->sliceLen > kValueMax) {
        SELF_LOG_WARN("request length is illegal, request_length=%u.\n", head->sliceLen);
        VelnReply(handle, kInvalidFormat, 1);
        return -2;
    }
    if (length - kReqHead != valueLen) {
        SELF_LOG_ERROR("get length:%u not meet the expected value.\n", length);
        VelnReply(handle, kInvalidFormat, 1);
        return -2;
    }
    std::string value(req + kReqHead, valueLen);
    SELF_LOG_INFO("receive request: deviceId:%hu, VelnReq: cmdType:%u, subCmd:%u, valueLen:%u, value:%.*s\n",
                  head->devId, cmdType, subCmd, valueLen, static_cast<int>(valueLen), value.c_str());
    int ret = -1;
    int env = 0, vfId = 0;
    if (LogGetSessionRunEnv(handle, &env) != 0) {
        VelnReply(handle, "Get run env type failed", 1);
    } else if (int vr = LogGetSessionVfId(handle, &vfId); vr != 0) {
        SELF_LOG_ERROR("Get vfid by session failed, ret=%d.\n", vr);
        VelnReply(handle, "Get vfid failed", 1);
    } else if (cmdType == 2) {
        if (env != 1 && env != 3) {
            SELF_LOG_ERROR("Not in exclusive environment, env:%d\n", env);
            VelnReply(handle, "Not support in container or virtualized device environment", 1);
        } else {
            int r = SetDfxParam(head->devId, 30, 0, 0);
            if (r == 0) {
                VelnReply(handle, "Flush register success", 0);
                ret = 0;
            } else {
                VelnReply(handle, r == -5 ? "This chip platform not support manual flush register"
                                          : "Flush register failed, please try again later",
                          1);
            }
        }
    } else if (cmdType == 0 || cmdType == 1) {
        if (env == HDC_RUN_ENV_CONTAINER) {
            SELF_LOG_ERROR("Not support in virtual env docker.\n");
            VelnReply(handle, "not support in virtual env.", 1);
        } else if (vfId != 0) {
            SELF_LOG_WARN("only support vfid 0, current vfId=%d.\n", vfId);
            VelnReply(handle, "multiple hosts use one device, prohibit operating log level", 1);
        } else {
            ret = cmdType == 1 ? VelnSet(handle, subCmd, value, head->devId) : VelnQuery(handle, head->devId);
        }
    }
    SELF_LOG_INFO("operate command finished, ret=%d\n", ret);
    int r = VrxSendMsgByType(handle, kVelnMsgType, kVrxEndMarker, kVrxEndMarkerLen);
    if (r != 0) {
        SELF_LOG_ERROR("response end message to host failed, result=%d.\n", r);
    }
    return ret;
}
