// The host log link of the system log daemon: the log-session component on
// server type 5 of the debug-service framework, the "sys_get" and
// "sys_report" services, the application session lists, the export
// sessions and the raw application-log pieces on the device-host channel.
#ifndef OVRAPIN_LOG_HDC_H
#define OVRAPIN_LOG_HDC_H

#include "ovrapin.h"
#include "varnok/hdc.h"
#include "vrx/server.h"
#include "vrx/vrx_api.h"

#include <cstdint>
#include <memory>

constexpr int kLogServerType = 5;
constexpr int kLogHdcComponent = 7;
constexpr int kSysGetComponent = 14;
constexpr int kSysReportComponent = 15;
constexpr uint32_t kMaxAppDeviceId = 1024;
// Most application sessions held at once (active and closing together).
constexpr int kMaxAppSessions = 512;
// Longest closing time a host may ask for, in milliseconds.
constexpr int kMaxClosingMs = 60000;
constexpr uint32_t kMaxSingleExports = 16;
constexpr uint32_t kAppPieceHead = 12;
constexpr uint32_t kMaxHdcCapacity = 0x80000;
constexpr int kExportAckWaitMs = 1000;
constexpr uint32_t kExportAckSize = 64;

extern const char kLogSessionStart[40];  // start marker of an application's log session
extern const char kLogSessionEnd[38];     // end marker (sent as 38 bytes with its zero)
extern const char kContainerReply[35];   // 35 bytes with its zero
extern const char kOccupiedReply[27];     // 27 bytes with its zero

namespace Vrx {

class LogHdc : public VrxComponent {
public:
    ~LogHdc() override = default;
    int Init() override { return 0; }
    std::string GetName() override { return "Log hdc server process"; }
    int GetType() override { return kLogHdcComponent; }
    int Process(CommHandle *handle, const std::shared_ptr<MsgProto> &request) override;
    int UnInit() override { return 0; }
    // The request as it came: its length counts the 24-byte header.
    int ProcessRequest(CommHandle *handle, const MsgProto *request, uint32_t length);
};

} // namespace Vrx

// ---------------------------------------------------------------- raw channel helpers
int SendLogOnSession(HDC_SESSION session, const char *data, uint32_t len);
int CloseLogSession(HDC_SESSION session);
int LogGetSessionAttr(HDC_SESSION session, int attr, int *value);

// ---------------------------------------------------------------- application sessions
int AddAppSession(HDC_SESSION session, uint32_t pid, uint32_t devId);
// Moves the active session of (pid, devId) to the closing list with the
// given remaining time: 0, or -1 when there is none.
int CloseAppSession(uint32_t pid, uint32_t devId, int remainingMs);
bool FindActiveAppSession(uint32_t pid, uint32_t devId);
bool FindClosingAppSession(uint32_t pid, uint32_t devId);
int AppSessionCount();

// ---------------------------------------------------------------- export sessions
struct ExportSessionItem {
    CommHandle *handle;
    uint32_t type;  // 0 single export, 1 continuous export
};
constexpr uint32_t kSingleExport = 0;
constexpr uint32_t kContinuousExport = 1;
int AddExportSession(ExportSessionItem *item);
int DeleteExportSession(ExportSessionItem *item);
int CheckContinuousSession(ExportSessionItem *item);
// 0 once the data was sent and the host acknowledged it; 1 when it was
// sent but no acknowledgement came in time; -1 when it could not be sent.
int SendToExportSessionAcked(ExportSessionItem *item, const char *data, uint32_t len);
// As above, but a missing acknowledgement only logs: 0 or -1.
int SendToExportSession(ExportSessionItem *item, const char *data, uint32_t len);
uint32_t SingleExportCount();
bool HasContinuousSession();

// ---------------------------------------------------------------- services
int SysGetProcess(CommHandle *handle, const void *request, uint32_t length);
int SysReportProcess(CommHandle *handle, const void *request, uint32_t length);

// Registers the component and services without starting the server (tests
// and the fuzz target drive them directly).
int LogHostLinkRegister();

#endif
