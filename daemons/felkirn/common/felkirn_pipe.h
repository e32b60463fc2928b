// Pipe-call wrappers that call again on a transient failure, and the fixed
// state texts of the process manager.
#ifndef FELKIRN_PIPE_H
#define FELKIRN_PIPE_H

#include <cstdint>
#include <string>

#include "trelmo/trelmo.h"

namespace Felkirn {

constexpr int kTrelmoAgain = -11;
constexpr int kTrelmoBusy = -16;

// Each calls the library with the arguments unchanged, again after 5 ms
// while it returns -11, at most 401 calls; the library's last result.
int FelkirnTrelmoSendRequest(int fd, const TrelmoRequest &req);
int FelkirnTrelmoSendResponse(int fd, const TrelmoResponse &resp);
int FelkirnTrelmoRPCSync(int fd, const TrelmoRequest &req, TrelmoResponse &resp);
int FelkirnTrelmoTimedRPCSync(int fd, const TrelmoRequest &req, TrelmoResponse &resp, int timeoutMs);
// Closes a pipe; while the library reports busy, again after 100 ms, at most
// 10 calls.
void FelkirnTrelmoClosePipe(int fd);
// Closes a pipe with up to `maxCalls` calls 100 ms apart while the library
// reports busy; the last result.
int ClosePipeRetrying(int fd, int maxCalls);

// True when every byte is a decimal digit (also for the empty string).
bool IsStrDigits(const std::string &s);

enum ReportAppStateType : uint32_t {
    RUNNING_NORMAL_START = 0,
    RUNNING_NORMAL_RESTART = 1,
    RUNNING_ABNORMAL_TERM_TIMEOUT = 2,
    TERMINATED_NORMAL_EXIT = 3,
    TERMINATED_ABNORMAL_EXIT = 4,
    INVALID_INTERMEDIATE_STATE = 5,
};

// Texts of the state and code values; "" for a value outside the table.
std::string GetReportAppStateTypeStr(uint64_t v);
std::string GetProcessStateStr(uint64_t v);
std::string GetBaseServiceStateTypeStr(uint64_t v);
std::string GetAppExecStateStr(uint64_t v);
std::string GetOptionType(uint64_t v);
std::string GetGroupOwner(uint64_t v);
std::string GetAppState(uint64_t v);
std::string GetSysState(uint64_t v);

} // namespace Felkirn

#endif
