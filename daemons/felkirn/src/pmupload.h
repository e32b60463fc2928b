// The process upload server: processes started outside the manager hand
// themselves over to it through a pipe server.
#ifndef FELKIRN_PMUPLOAD_H
#define FELKIRN_PMUPLOAD_H

#include "trelmo/trelmo.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Felkirn {
namespace PmUpload {

constexpr size_t kRequestSize = 3968;
constexpr uint64_t kTextMax = 3960;
constexpr uint64_t kMaxGroups = 1024;
constexpr const char *kServerName = "pmupload";

struct LoadAppInfo {
    std::string binPath;
    std::string pidAppName;
    std::vector<std::string> reserved;  // not carried by the request
    std::vector<std::string> rwGroups;
    std::vector<std::string> allocGroups;
    int32_t pid = 0;
    uint32_t gid = 0;
    bool skipRegister = false;
    uint64_t receivedMemGroupsNum = 0;
};

// The request as it travels: the text length, then the text.
struct Request {
    uint64_t textLen;
    char text[kTextMax];
};
static_assert(sizeof(Request) == kRequestSize, "an upload request is 3968 bytes");

} // namespace PmUpload

// The manager's upload handler; filled before the server is created.
using PmuploadHandler = std::function<bool(const PmUpload::LoadAppInfo &info, int fd)>;
void SetPmuploadHandler(PmuploadHandler handler);

// Starts the server on the endpoint "pmupload" (or the one named).
bool CreatePmuploadServer();
bool CreatePmuploadServer(const std::string &name);
// The listening descriptor of the last server created, -1 for none.
int PmuploadServerFd();

void PmConnectHandler(int fd, const char *clientName, int nameLen);
void PmHandleRequest(int fd, TrelmoRequest *req);
bool UnPackInfoRequest(const uint8_t *data, PmUpload::LoadAppInfo &info);
bool PackResponseToPmupload(bool result, bool whiteListed, const std::vector<std::string> &groupNames,
                            uint64_t receivedMemGroupsNum, std::string &answer);
void CloseTrelmoFd(int fd);

// Whether the process at the other end of the pipe may hand over pid with
// that program path: it is root or owns the pid, and the pid runs binPath.
bool PeerMayUpload(int fd, int32_t pid, const std::string &binPath);

} // namespace Felkirn

#endif
