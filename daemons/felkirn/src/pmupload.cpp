// Upload requests: decoding, the caller check, the answer and its paging of
// the shared-pool group names.
#include "pmupload.h"
#include "felkirn_log.h"
#include "felkirn_pipe.h"
#include "felkirn_serialization.h"
#include "sharepool.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace Felkirn {
namespace {

// Answers upload requests arriving over a Trelmo server. CreatePmuploadServer registers
// PmConnectHandler and PmHandleRequest as callbacks; the latter checks the sizes, decodes with
// UnPackInfoRequest, asks PeerMayUpload about the caller, runs the installed handler and replies
// with what PackResponseToPmupload built. Group names that do not fit one answer are fetched by
// further requests, each stating how many names were already received, so no paging state is kept
// here. The handler is shared under g_handlerMu and the server descriptor is atomic.
std::mutex g_handlerMu;
PmuploadHandler g_handler;
std::atomic<int> g_serverFd{-1};

// Room set aside for all that is not a name: the two flags with their "#" take 4 bytes, which
// leaves 13 for the two counts and theirs.
constexpr uint64_t kAnswerFixed = 17;

template <typename T>
T ReadNum(std::istream &in)
{
    return Serialization::ReadTextNum<T>(in);
}

// A last field without its "#" is accepted here: getline then sets eof but not fail.
std::string ReadStr(std::istream &in)
{
    std::string s;
    if (in) {
        std::getline(in, s, '#');
    }
    return in ? s : std::string();
}

} // namespace

void SetPmuploadHandler(PmuploadHandler handler)
{
    std::lock_guard<std::mutex> lock(g_handlerMu);
    g_handler = std::move(handler);
}

bool CreatePmuploadServer() { return CreatePmuploadServer(PmUpload::kServerName); }

bool CreatePmuploadServer(const std::string &name)
{
    TrelmoServerAttr attr{PmConnectHandler, PmHandleRequest, 1000, 1, 0};
    int ret = TrelmoCreateServer(name.c_str(), &attr);
    // A failed creation keeps the earlier value, which is -1 until a server was made.
    if (ret >= 0) {
        g_serverFd.store(ret);
    }
    return ret >= 0;
}

int PmuploadServerFd() { return g_serverFd.load(); }

void PmConnectHandler(int fd, const char *clientName, int nameLen)
{
    FelkirnLog(LOG_LVL_INFO, "server callback fd=%d, clientName=%s, nameLen=%d", fd,
               clientName != nullptr ? clientName : "", nameLen);
    if (fd < 0) {
        FelkirnLog(LOG_LVL_ERR, "server callback fd=%d is invalid.", fd);
    }
}

// No buffer size is passed, so data must hold the 8 length bytes and up to kTextMax bytes of text.
// The group lists are appended to, so info should be fresh.
bool UnPackInfoRequest(const uint8_t *data, PmUpload::LoadAppInfo &info)
{
    uint64_t len = 0;
    std::memcpy(&len, data, sizeof(len));
    if (len > PmUpload::kTextMax) {
        return false;
    }
    // The text "app#/bin/app#12#5#1#g1#0#0#2#" gives pid 12, gid 5, one read-write group g1, no
    // alloc groups, skipRegister false and 2 names received. Fields missing at the end become
    // empty or 0; a pid of 0 is later refused by PeerMayUpload.
    std::istringstream in(std::string(reinterpret_cast<const char *>(data) + sizeof(len), static_cast<size_t>(len)));
    info.pidAppName = ReadStr(in);
    info.binPath = ReadStr(in);
    info.pid = ReadNum<int32_t>(in);
    info.gid = ReadNum<uint32_t>(in);
    uint64_t rw = ReadNum<uint64_t>(in);
    // The cap also bounds the loop below, which does not look at the stream.
    if (rw > PmUpload::kMaxGroups) {
        FelkirnLog(LOG_LVL_ERR, "UnPackInfoRequest: rwGroupsSize=%lu is bigger than %lu", static_cast<unsigned long>(rw),
                   static_cast<unsigned long>(PmUpload::kMaxGroups));
        return false;
    }
    for (uint64_t i = 0; i < rw; ++i) {
        info.rwGroups.push_back(ReadStr(in));
    }
    uint64_t alloc = ReadNum<uint64_t>(in);
    if (alloc > PmUpload::kMaxGroups) {
        FelkirnLog(LOG_LVL_ERR, "UnPackInfoRequest: allocGroupsSize=%lu is bigger than %lu",
                   static_cast<unsigned long>(alloc), static_cast<unsigned long>(PmUpload::kMaxGroups));
        return false;
    }
    for (uint64_t i = 0; i < alloc; ++i) {
        info.allocGroups.push_back(ReadStr(in));
    }
    info.skipRegister = ReadNum<uint32_t>(in) == 1;
    info.receivedMemGroupsNum = ReadNum<uint64_t>(in);
    return true;
}

// Sends the names from position receivedMemGroupsNum on, then how many remain. With names a to e,
// 2 received and room for two more, the answer is "1#0#2#c#d#1#", and the client's next request
// states 4. On failure answer is left unchanged.
bool PackResponseToPmupload(bool result, bool whiteListed, const std::vector<std::string> &groupNames,
                            uint64_t receivedMemGroupsNum, std::string &answer)
{
    uint64_t n = groupNames.size();
    uint64_t r = receivedMemGroupsNum;
    if (n > PmUpload::kMaxGroups || r > n) {
        FelkirnLog(LOG_LVL_ERR, "sharepool mem group size=%lu is invalid, should be at [%lu, %u]",
                   static_cast<unsigned long>(n), static_cast<unsigned long>(r),
                   static_cast<unsigned>(PmUpload::kMaxGroups));
        return false;
    }
    uint64_t used = kAnswerFixed;
    uint64_t taken = 0;
    for (uint64_t i = r; i < n; ++i) {
        uint64_t add = groupNames[i].size() + 1;
        // Stopping at the first name that does not fit, rather than trying shorter ones after it,
        // keeps the names sent in one unbroken run, which is what lets a plain count serve as the
        // position.
        if (used + add >= PmUpload::kTextMax) {
            break;
        }
        used += add;
        ++taken;
    }
    if (taken == 0 && r < n) {
        // The next name can never fit an answer: the client would ask again
        // for ever.
        FelkirnLog(LOG_LVL_ERR, "sharepool mem group name=%zu bytes at position %lu does not fit an answer",
                   groupNames[r].size(), static_cast<unsigned long>(r));
        return false;
    }
    std::string text = std::string(result ? "1" : "0") + "#" + (whiteListed ? "1" : "0") + "#" +
                       std::to_string(taken) + "#";
    for (uint64_t i = r; i < r + taken; ++i) {
        text += groupNames[i] + "#";
    }
    text += std::to_string(n - r - taken) + "#";
    answer = text;
    FelkirnLog(LOG_LVL_INFO,
               "PackResponseToPmupload size=%lu bytes, receivedMemGroupsNum=%lu, sentMemGroups=%lu, pack info=%s",
               static_cast<unsigned long>(answer.size()), static_cast<unsigned long>(r),
               static_cast<unsigned long>(taken), answer.c_str());
    return true;
}

// Holds the claimed pid and path against the kernel's view: the process must exist, belong to the
// peer's user unless the peer is root, and run the very file named by binPath.
bool PeerMayUpload(int fd, int32_t pid, const std::string &binPath)
{
    pid_t peerPid = -1;
    uid_t peerUid = 0;
    if (TrelmoGetPeerCred(fd, &peerPid, &peerUid, nullptr) != 0 || pid <= 0) {
        return false;
    }
    std::string proc = "/proc/" + std::to_string(pid);
    struct stat st;
    if (stat(proc.c_str(), &st) != 0 || (peerUid != 0 && st.st_uid != peerUid)) {
        return false;
    }
    char real[PATH_MAX];
    if (realpath((proc + "/exe").c_str(), real) == nullptr) {
        return false;
    }
    // realpath has resolved every symbolic link, so a binPath that goes through a link does not
    // match.
    return binPath == real;
}

void PmHandleRequest(int fd, TrelmoRequest *req)
{
    if (req == nullptr) {
        // A null request signals a broken connection, the one case in which this function closes
        // fd. Malformed requests return without an answer and leave it open.
        FelkirnLog(LOG_LVL_WARN, "PmHandleRequest: req is nullptr, connection is broken, fd=%d exits", fd);
        CloseTrelmoFd(fd);
        return;
    }
    if (req->data == nullptr || req->len != PmUpload::kRequestSize) {
        FelkirnLog(LOG_LVL_ERR, "PmHandleRequest: req size=%u bytes, req msg size=%lu bytes", req->len,
                   static_cast<unsigned long>(PmUpload::kRequestSize));
        return;
    }
    uint64_t textLen = 0;
    std::memcpy(&textLen, req->data, sizeof(textLen));
    if (textLen > PmUpload::kTextMax) {
        FelkirnLog(LOG_LVL_ERR, "PmHandleRequest failed: request size=%lu bytes > %lu",
                   static_cast<unsigned long>(textLen), static_cast<unsigned long>(PmUpload::kTextMax));
        return;
    }
    PmUpload::LoadAppInfo info;
    if (!UnPackInfoRequest(req->data, info)) {
        return;
    }
    FelkirnLog(LOG_LVL_INFO, "PmHandleRequest receive pid=%d, pidAppName=%s, binPath=%s", info.pid,
               info.pidAppName.c_str(), info.binPath.c_str());
    const SharepoolCfg &cfg = GetSharepoolCfg();
    bool result = false;
    bool whiteListed = false;
    if (!PeerMayUpload(fd, info.pid, info.binPath)) {
        FelkirnLog(LOG_LVL_ERR, "PmHandleRequest refused: pid=%d, binPath=%s is not the caller's process", info.pid,
                   info.binPath.c_str());
    } else {
        PmuploadHandler handler;
        {
            std::lock_guard<std::mutex> lock(g_handlerMu);
            // The handler is copied so that it runs outside the lock; otherwise one that calls
            // SetPmuploadHandler would deadlock.
            handler = g_handler;
        }
        // With no handler installed the result is false, and an answer is still sent.
        result = handler ? handler(info, fd) : false;
        whiteListed = std::find(cfg.allGroupsWhiteLists.begin(), cfg.allGroupsWhiteLists.end(), info.binPath) !=
                      cfg.allGroupsWhiteLists.end();
    }
    std::string answer;
    std::vector<std::string> names = cfg.groupNames;
    (void)PackResponseToPmupload(result, whiteListed, names, info.receivedMemGroupsNum, answer);
    // The response points into answer, which must stay alive and unchanged until the send below
    // returns. The id ties the reply to its request.
    TrelmoResponse resp{req->id, reinterpret_cast<uint8_t *>(answer.data()), static_cast<uint32_t>(answer.size())};
    (void)FelkirnTrelmoSendResponse(fd, resp);
}

void CloseTrelmoFd(int fd)
{
    FelkirnLog(LOG_LVL_INFO, "CloseTrelmoFd begin. fd=%d", fd);
    if (fd < 0) {
        return;
    }
    int ret = ClosePipeRetrying(fd, 50);
    if (ret >= 0) {
        FelkirnLog(LOG_LVL_INFO, "CloseTrelmoFd TrelmoClosePipe success. fd=%d", fd);
        return;
    }
    FelkirnLog(LOG_LVL_ERR, "CloseTrelmoFd: TrelmoClosePipe failed err=%d", ret);
}

} // namespace Felkirn
