// Retrying pipe calls and the state texts.
#include "felkirn_pipe.h"
#include "felkirn_log.h"

#include <map>
#include <vector>

namespace Felkirn {
namespace {

// One call and up to 400 repeats: a pipe that stays in the again state holds the caller for about
// 401 x 5 = 2005 ms, plus the time spent in the calls themselves.
constexpr int kMaxSendCalls = 401;
constexpr unsigned kSendRetryMs = 5;
constexpr unsigned kCloseRetryMs = 100;

// Blocks the calling thread. Any result other than kTrelmoAgain, success or error, ends the loop
// at once; when the calls run out, kTrelmoAgain itself is returned.
template <typename Call>
int RetryOnAgain(Call call)
{
    int ret = kTrelmoAgain;
    for (int i = 0; i < kMaxSendCalls; ++i) {
        ret = call();
        if (ret != kTrelmoAgain) {
            return ret;
        }
        SleepMs(kSendRetryMs);
    }
    return ret;
}

// The indexed tables are filled before main runs.
const std::vector<std::string> kReportAppStateTypes = {
    "RUNNING_NORMAL_START", "RUNNING_NORMAL_RESTART", "RUNNING_ABNORMAL_TERM_TIMEOUT",
    "TERMINATED_NORMAL_EXIT", "TERMINATED_ABNORMAL_EXIT", "INVALID_INTERMEDIATE_STATE"};
const std::vector<std::string> kProcessStates = {"INITSTATE", "STARTING", "RUNNING",
                                                 "TERMINATING", "TERMINATED", "RESTARTING"};
const std::vector<std::string> kBaseServiceStates = {"INIT", "RESTARTING", "RUNNING", "TERMINATING"};
const std::vector<std::string> kAppExecStates = {"RUNNING", "TERMINATED"};

// The value is the index, so the order of a table's texts carries their meaning:
// GetProcessStateStr(2) gives "RUNNING", while 6 equals the table size and gives an empty string.
// A text inserted in the middle would shift those after it.
std::string At(const std::vector<std::string> &table, uint64_t v)
{
    return v < table.size() ? table[v] : std::string();
}

} // namespace

int FelkirnTrelmoSendRequest(int fd, const TrelmoRequest &req)
{
    return RetryOnAgain([&] { return TrelmoSendRequest(fd, &req); });
}

int FelkirnTrelmoSendResponse(int fd, const TrelmoResponse &resp)
{
    return RetryOnAgain([&] { return TrelmoSendResponse(fd, &resp); });
}

int FelkirnTrelmoRPCSync(int fd, const TrelmoRequest &req, TrelmoResponse &resp)
{
    return RetryOnAgain([&] { return TrelmoRPCSync(fd, &req, &resp); });
}

// timeoutMs is handed to each attempt anew, so with repeats the whole call can last longer than
// timeoutMs.
int FelkirnTrelmoTimedRPCSync(int fd, const TrelmoRequest &req, TrelmoResponse &resp, int timeoutMs)
{
    return RetryOnAgain([&] { return TrelmoTimedRPCSync(fd, &req, &resp, timeoutMs); });
}

// The first close comes before the loop, so even a maxCalls of 0 closes once. With 10 calls there
// are at most 9 pauses, 900 ms together.
int ClosePipeRetrying(int fd, int maxCalls)
{
    int ret = TrelmoClosePipe(fd);
    for (int i = 1; i < maxCalls && ret == kTrelmoBusy; ++i) {
        SleepMs(kCloseRetryMs);
        ret = TrelmoClosePipe(fd);
    }
    return ret;
}

void FelkirnTrelmoClosePipe(int fd)
{
    (void)ClosePipeRetrying(fd, 10);
}

bool IsStrDigits(const std::string &s)
{
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::string GetReportAppStateTypeStr(uint64_t v) { return At(kReportAppStateTypes, v); }
std::string GetProcessStateStr(uint64_t v) { return At(kProcessStates, v); }
std::string GetBaseServiceStateTypeStr(uint64_t v) { return At(kBaseServiceStates, v); }
std::string GetAppExecStateStr(uint64_t v) { return At(kAppExecStates, v); }

std::string GetOptionType(uint64_t v)
{
    // Built on the first call; C++ runs this initialization once even when several threads arrive
    // together.
    static const std::vector<std::string> table = {"START", "TERM", "RESTART"};
    return At(table, v);
}

std::string GetGroupOwner(uint64_t v)
{
    static const std::vector<std::string> table = {"ORLIMANT", "IAM", "APPMGR"};
    return At(table, v);
}

std::string GetAppState(uint64_t v)
{
    static const std::vector<std::string> table = {"SUCCESS", "TERM_FAILED", "START_FAILED", "RESTART_FAILED",
                                                   "INIT", "PROCESSING", "START_FAILED_BY_EIO"};
    return At(table, v);
}

std::string GetSysState(uint64_t v)
{
    static const std::map<uint64_t, std::string> table = {
        {0, "OFF"}, {1, "WORKING"}, {2, "SUSPEND"}, {3, "UPGRADE"}, {4, "CALIBRATION"}};
    auto it = table.find(v);
    return it == table.end() ? std::string() : it->second;
}

} // namespace Felkirn
