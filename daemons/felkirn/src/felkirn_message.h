// The fixed request record of the process manager's pipes and the records
// its bodies carry.
#ifndef FELKIRN_MESSAGE_H
#define FELKIRN_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Felkirn {
namespace Message {

constexpr size_t kRequestDataMax = 3964;

enum RequestType : uint32_t {
    START_APP = 0,
    RESTART_APP = 1,
    TERM_APP = 2,
    BASESERVICE_STATE_REPORT = 3,
    APP_STATE_REPORT = 4,
    APP_EXECUTION_REPORT = 5,
    LOAD_STARTUP_CFG = 6,
    RELOAD_STARTUP_CFG = 7,
    QUERY_APP_STATE = 9,
    APP_DETAIL_STATUS_REPORT = 10,
};

// 3984 bytes: a 16-byte head, 3964 data bytes, 4 bytes of tail gap.
struct RequestMsg {
    uint32_t requestType;
    uint32_t gap;
    uint64_t dataSize;
    uint8_t data[kRequestDataMax];
    uint32_t tail;
};
static_assert(sizeof(RequestMsg) == 3984, "a request record is 3984 bytes");
static_assert(offsetof(RequestMsg, data) == 16, "data starts at byte 16");

struct StartAppInfo {
    std::string appName;
    std::vector<std::string> argv;
    std::map<int32_t, std::vector<std::string>> dynamicPara;
};
using RestartAppInfo = StartAppInfo;

struct TermAppInfo {
    std::string appName;
};

struct BaseServiceStateInfo {
    uint32_t state = 0;
};

struct AppExecInfo {
    std::string appName;
    uint32_t pid = 0;
    uint32_t gid = 0;
    uint32_t state = 0;
};

struct StartupCfgInfo {
    std::map<std::string, std::string> matchData;
    std::string path;
};

struct AppStateInfo {
    std::string appName;
    uint32_t pid = 0;
    uint32_t gid = 0;
    uint32_t stateType = 0;
    uint32_t reserved = 0;
};

} // namespace Message
} // namespace Felkirn

#endif
