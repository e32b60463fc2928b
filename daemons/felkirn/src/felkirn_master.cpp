// Owner table and reports. Sends hold the table lock shared, so a report
// can only go to the descriptor the owner holds while it is sent; dropping
// an owner marks its entry under the exclusive lock.
#include "felkirn_master.h"
#include "felkirn_log.h"
#include "felkirn_pipe.h"
#include "felkirn_serialization.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace Felkirn {
namespace {

std::shared_mutex g_tableMu;
std::map<std::string, int> g_ownerFds;

int LookupLocked(const std::string &name)
{
    auto it = g_ownerFds.find(name);
    return it == g_ownerFds.end() ? -1 : it->second;
}

// Requests of a new pipe wait here until its peer has been checked; those
// of a refused peer are dropped.
struct PeerGate {
    std::mutex mu;
    std::condition_variable cv;
    int state = 0;  // 0 pending, 1 accepted, 2 refused
    void Decide(int s)
    {
        std::lock_guard<std::mutex> lock(mu);
        state = s;
        cv.notify_all();
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [this] { return state != 0; });
        return state == 1;
    }
};

bool SendLocked(int fd, const std::list<Message::RequestMsg> &msgs)
{
    if (msgs.empty()) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : Master SendRequestMsg failed: RequestPieceMsg is empty");
        return false;
    }
    for (const Message::RequestMsg &m : msgs) {
        TrelmoRequest req{0, const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(&m)),
                          static_cast<uint32_t>(sizeof(m))};
        int ret = FelkirnTrelmoSendRequest(fd, req);
        if (ret < 0) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : Master SendRequestMsg failed, err code=%d, fd=%d", ret, fd);
            return false;
        }
    }
    return true;
}

} // namespace

bool FelkirnMaster::RegServiceCallBack(const std::string &procName, uint32_t gid, RequestHandler handler,
                                       pid_t servicePid)
{
    if (std::getenv("PROC_NAME") == nullptr) {
        FelkirnLog(LOG_LVL_ERR, "********* FELKIRN : RegServiceCallBack begin :pmProcName is null, targetProcName=%s",
                   procName.c_str());
    }
    if (procName.empty()) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : RegServiceCallBack failed: procName is null");
        return false;
    }
    int previous;
    {
        std::unique_lock<std::shared_mutex> lock(g_tableMu);
        previous = LookupLocked(procName);
        g_ownerFds[procName] = -1;
    }
    // The pipe to an earlier copy of the service (it ended) goes with it;
    // closed outside the lock, as in UnRegServiceCallBack.
    if (previous > 0) {
        (void)ClosePipeRetrying(previous, 20);
    }
    auto gate = std::make_shared<PeerGate>();
    TrelmoOpenAttr attr;
    attr.target = procName.c_str();
    attr.gid = gid;
    attr.onRequest = [gate, handler, procName](int fd, TrelmoRequest *req) {
        if (gate->Wait() && handler) {
            handler(fd, req, procName);
        }
    };
    std::unique_lock<std::shared_mutex> lock(g_tableMu);
    int ret = TrelmoOpen(&attr);
    if (ret == kTrelmoAgain) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : TrelmoOpen failed, try again");
        ret = TrelmoOpen(&attr);
    }
    if (ret < 1) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : RegServiceCallBack failed!! ret=%d, errno=%d", ret, errno);
        return false;
    }
    pid_t peer = -1;
    int credRet = TrelmoGetPeerCred(ret, &peer, nullptr, nullptr);
    if (credRet != 0 || servicePid <= 0 || peer != servicePid) {
        FelkirnLog(LOG_LVL_ERR,
                   "FELKIRN : RegServiceCallBack failed: peer pid=%d of %s is not the service pid=%d, ret=%d",
                   static_cast<int>(peer), procName.c_str(), static_cast<int>(servicePid), credRet);
        gate->Decide(2);
        (void)ClosePipeRetrying(ret, 10);
        return false;
    }
    g_ownerFds[procName] = ret;
    gate->Decide(1);
    lock.unlock();
    FelkirnLog(LOG_LVL_INFO, "********* FELKIRN : RegServiceCallBack success fd=%d, targetProcName=%s", ret,
               procName.c_str());
    return true;
}

int FelkirnMaster::GetOwnerFd(const std::string &procName)
{
    std::shared_lock<std::shared_mutex> lock(g_tableMu);
    return LookupLocked(procName);
}

bool FelkirnMaster::SendRequestMsg(int fd, const std::list<Message::RequestMsg> &msgs)
{
    return SendLocked(fd, msgs);
}

bool FelkirnMaster::ReportAppState(const std::vector<Message::AppStateInfo> &states, const std::string &owner)
{
    if (states.empty()) {
        return true;
    }
    std::vector<Serialization::Piece> pieces;
    if (!Serialization::FelkirnPackAppStateRequest(states, pieces)) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : Master ReportAppState failed: PackAppStateRequest failed, owner=%s",
                   owner.c_str());
        return false;
    }
    std::vector<Serialization::Piece> sorted = pieces;
    std::list<Message::RequestMsg> msgs;
    bool allFit = Serialization::FelkirnCombinePiecesMsg(Message::APP_STATE_REPORT, sorted, msgs);
    if (msgs.empty()) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : Master ReportAppState failed: CombinePiecesMsg failed, owner=%s",
                   owner.c_str());
        return false;
    }
    int fd;
    {
        std::shared_lock<std::shared_mutex> lock(g_tableMu);
        fd = LookupLocked(owner);
        if (fd < 1) {
            lock.unlock();
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : Master ReportAppState failed: invalid fd, owner=%s", owner.c_str());
            return false;
        }
        if (!SendLocked(fd, msgs)) {
            lock.unlock();
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : Master ReportAppState failed: SendRequestMsg %s failed, fd:%d",
                       owner.c_str(), fd);
            return false;
        }
    }
    std::string trace = BootStrace("PM");
    for (size_t i = 0; i < states.size(); ++i) {
        // Entries too long for any record were dropped and logged there.
        if (pieces[i].length > Serialization::kCombineMax) {
            continue;
        }
        const Message::AppStateInfo &s = states[i];
        FelkirnLog(LOG_LVL_INFO, "%s PM report appState to %s, appState=%s, appName=%s, pid=%u", trace.c_str(),
                   owner.c_str(), GetReportAppStateTypeStr(s.stateType).c_str(), s.appName.c_str(), s.pid);
    }
    return allFit;
}

bool FelkirnMaster::ReportAppDetailStatus(const std::map<std::string, uint32_t> &statuses, const std::string &owner)
{
    if (statuses.empty()) {
        return true;
    }
    std::list<Message::RequestMsg> msgs(1);
    if (!Serialization::EncodeAppDetailStatus(statuses, msgs.front())) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : ReportAppDetailStatus SerializeMessage failed");
        return false;
    }
    {
        std::shared_lock<std::shared_mutex> lock(g_tableMu);
        int fd = LookupLocked(owner);
        if (fd < 1) {
            lock.unlock();
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : Master ReportAppDetailStatus: invalid fd, owner=%s", owner.c_str());
            return false;
        }
        if (!SendLocked(fd, msgs)) {
            lock.unlock();
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : Master ReportAppDetailStatus: SendRequestMsg %s failed, fd:%d",
                       owner.c_str(), fd);
            return false;
        }
    }
    std::string trace = BootStrace("PM");
    for (const auto &[name, status] : statuses) {
        FelkirnLog(LOG_LVL_DEBUG, "%s PM ReportAppDetailStatus to %s, appName=%s, status=%u", trace.c_str(),
                   owner.c_str(), name.c_str(), status);
    }
    return true;
}

bool FelkirnMaster::UnRegServiceCallBack(const std::string &procName)
{
    int fd;
    {
        // Once the entry is -1 no report can pick the descriptor up; reports
        // under way hold the lock shared, so this waits for them.
        std::unique_lock<std::shared_mutex> lock(g_tableMu);
        fd = LookupLocked(procName);
        g_ownerFds[procName] = -1;
    }
    // The close itself runs outside the lock: the owner's own handler may
    // be answering on this pipe and needs the lock shared to finish, and the
    // library refuses the close while it runs.
    int ret = ClosePipeRetrying(fd, 20);
    if (ret >= 0) {
        FelkirnLog(LOG_LVL_INFO, "FELKIRN : Master UnRegServiceCallBack success proName: %s fd: %d", procName.c_str(),
                   fd);
        return true;
    }
    FelkirnLog(LOG_LVL_ERR, "FELKIRN : Master UnRegServiceCallBack failed: TrelmoClosePipe failed err code: %d", ret);
    return false;
}

} // namespace Felkirn
