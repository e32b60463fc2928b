// The component server manager: one listening server per device that is up,
// accepted sessions handed to request threads, each request mapped to its
// component through the component table.
#include "vrx/hdc_api.h"
#include "vrx/server.h"
#include "vrx/vrx_api.h"
#include "vrx_log.h"

#include <cstring>
#include <vector>

#define VRX_SRC "vrx_common_component"

namespace Vrx {

int VrxCommonComponent::Init()
{
    if (init_ == nullptr) {
        VRX_WARN("common component %d null init", type_);
        return -1;
    }
    return init_();
}

int VrxCommonComponent::Process(CommHandle *handle, const std::shared_ptr<MsgProto> &request)
{
    if (process_ == nullptr || !request) {
        VRX_ERR("common component %d process error", type_);
        return -1;
    }
    return process_(handle, request.get(), request->sliceLen + kVrxMsgHeadLen);
}

int VrxCommonComponent::UnInit()
{
    if (uninit_ == nullptr) {
        VRX_WARN("common component %d null uninit", type_);
        return -1;
    }
    return uninit_();
}

#undef VRX_SRC
#define VRX_SRC "vrx_server_manager"

namespace {

bool KeepsSession(int compType)
{
    return compType == 7 || compType == 11 || compType == 15 || compType == 16 || compType == 17;
}

bool Counted(int compType)
{
    return compType == 6 || compType == 8;
}

} // namespace

VrxServerManager::~VrxServerManager()
{
    UnInit();
}

bool VrxServerManager::AddComponent(std::unique_ptr<VrxComponent> &component)
{
    if (!component) {
        VRX_ERR("add component input error");
        return false;
    }
    int type = component->GetType();
    if (components_.count(type) != 0) {
        return false;
    }
    VRX_INFO("server manager add component (%d)", type);
    components_[type] = std::move(component);
    return true;
}

bool VrxServerManager::RegisterEpoll(std::unique_ptr<VrxEpoll> &epoll)
{
    if (!epoll) {
        VRX_ERR("register epoll input error");
        return false;
    }
    if (epoll_) {
        return false;
    }
    epoll_ = std::move(epoll);
    return true;
}

bool VrxServerManager::RegisterCommOpt(std::unique_ptr<VrxCommOpt> &opt, const std::string &serviceType)
{
    if (!opt) {
        VRX_ERR("register commopt input error");
        return false;
    }
    serviceType_ = serviceType;
    optType_ = static_cast<uint32_t>(opt->GetType());
    VrxCommOptManager::GetInstance().Register(opt);
    return true;
}

bool VrxServerManager::ComponentsInit()
{
    if (!epoll_) {
        return false;
    }
    for (auto &kv : components_) {
        kv.second->Init();
    }
    VRX_INFO("server manager components init successfully");
    return true;
}

int VrxServerManager::Start()
{
    std::lock_guard<std::mutex> lock(lifeMutex_);
    if (shut_) {
        return -1;
    }
    runnerPid_ = mmGetPid();
    return Runnable::Start();
}

bool VrxServerManager::WaitServerInit()
{
    for (int k = 1; k <= kWaitInitChecks; ++k) {
        if (serverInit_) {
            VRX_INFO("The server is initialized after waiting %d times.", k);
            return true;
        }
        mmSleep(static_cast<unsigned>(k));
    }
    VRX_WARN("The server is not initialized after waiting %d times.", kWaitInitChecks + 1);
    return false;
}

void VrxServerManager::Run()
{
    runnerPid_ = mmGetPid();
    if (!epoll_) {
        VRX_ERR("epoll_ check failed, nullptr");
        return;
    }
    const int size = epoll_->GetSize();
    std::vector<VrxEvent> events(static_cast<size_t>(size > 0 ? size : 1));
    VRX_RUN("Run Server(%d) Process", static_cast<int>(optType_));
    loopFinished_ = false;
    while (!IsStopRequested()) {
        ScanDevices();
        int r = epoll_->Wait(events.data(), size, 500);
        for (int i = 0; i < r && i < size; ++i) {
            VRX_INFO("sock EpollWait accept event %d", r);
            const VrxEvent &ev = events[static_cast<size_t>(i)];
            if ((ev.events & kVrxEventConn) != 0) {
                VRX_INFO("sock connect EpollWait event %d", r);
                CommHandle listen = MakeHandle(optType_, ev.data);
                AcceptRequest(listen);
            } else if ((ev.events & kVrxEventData) != 0) {
                VRX_INFO("data in");
            } else if ((ev.events & kVrxEventHup) != 0) {
                VRX_WARN("hang up state");
            } else {
                VRX_WARN("other epoll state");
                epoll_->ProcessOtherState();
            }
        }
        if (r < 0) {
            epoll_->ProcessOtherState();
        }
    }
    loopFinished_ = true;
    VRX_RUN("server manager stop");
}

void VrxServerManager::ScanDevices()
{
    std::shared_ptr<VrxDevice> dev = VrxCommOptManager::GetInstance().GetDevice(optType_);
    if (!dev) {
        return;
    }
    std::list<std::string> up;
    dev->GetUpDevices(devScope_, devId_, up);
    if (!up.empty()) {
        ServerInfo info{{"ServiceType", serviceType_}};
        for (const std::string &d : up) {
            if (servers_.count(d) != 0) {
                continue;
            }
            if (devId_ != -1 && d != std::to_string(devId_)) {
                continue;
            }
            info["DeviceId"] = d;
            VRX_INFO("device up %s", d.c_str());
            ServerInit(info);
        }
    }
    std::list<std::string> suspended;
    dev->GetSuspendDevices(suspended);
    for (const std::string &d : suspended) {
        auto it = servers_.find(d);
        if (it == servers_.end()) {
            continue;
        }
        VRX_INFO("device suspend %s", d.c_str());
        if (ServerUnInit(it->second)) {
            servers_.erase(it);
        }
    }
    serverInit_ = true;
    VrxCommOptManager::GetInstance().OnScanEnd(optType_);
}

bool VrxServerManager::ServerInit(const ServerInfo &info)
{
    if (!epoll_ || optType_ == 3 || info.empty()) {
        VRX_ERR("server init failed for epoll not register");
        return false;
    }
    CommHandle h = VrxCommOptManager::GetInstance().OpenServer(optType_, info);
    if (h.session == kVrxInvalidSession) {
        return false;
    }
    if (epoll_->Create(128) == -1) {
        VRX_ERR("create epoll failed");
        VrxCommOptManager::GetInstance().CloseServer(h);
        return false;
    }
    if (epoll_->EpollAdd(static_cast<int64_t>(h.session), VrxEvent{kVrxEventConn, h.session}) != 0) {
        VRX_ERR("epoll add listen event failed");
        VrxCommOptManager::GetInstance().CloseServer(h);
        return false;
    }
    auto dev = info.find("DeviceId");
    if (dev != info.end()) {
        servers_[dev->second] = h.session;
    }
    VRX_INFO("create server info");
    return true;
}

bool VrxServerManager::ServerUnInit(uint64_t server)
{
    if (!epoll_ || server == kVrxInvalidSession) {
        VRX_ERR("server uninit failed for epoll not register");
        return false;
    }
    if (epoll_->EpollDel(static_cast<int64_t>(server), VrxEvent{kVrxEventConn, 0}) == -1) {
        VRX_ERR("epoll del listen event failed");
        return false;
    }
    CommHandle h = MakeHandle(optType_, server);
    if (VrxCommOptManager::GetInstance().CloseServer(h) != 0) {
        VRX_ERR("close server failed");
        return false;
    }
    return true;
}

void VrxServerManager::CloseSession(uint64_t session)
{
    CommHandle h = MakeHandle(optType_, session);
    VrxCommOptManager::GetInstance().Close(h);
}

void VrxServerManager::AcceptRequest(const CommHandle &listen)
{
    CommHandle h = VrxCommOptManager::GetInstance().Accept(listen);
    if (h.session == kVrxInvalidSession) {
        return;
    }
    queue_.Push(h.session);
    VRX_DBG("handle queue push: %lx", static_cast<unsigned long>(h.session));
    // At most kMaxRequestThreads threads serve requests; a busy thread takes
    // the next queued session when it is done with its own.
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (threads_ >= kMaxRequestThreads) {
        return;
    }
    mmThread t;
    mmUserBlock_t block{&VrxServerManager::RequestThread, this};
    ++threads_;
    if (mmCreateTaskWithDetach(&t, &block) != 0) {
        --threads_;
        unsigned long s = 0;
        if (queue_.TryPop(s)) {
            VRX_DBG("handle queue pop: %lx", s);
            CloseSession(s);
        }
        char text[129] = {0};
        mmGetErrorFormatMessage(mmGetErrorCode(), text, sizeof(text));
        VRX_ERR("create component process thread failed, strerror is %s", text);
    }
}

void *VrxServerManager::RequestThread(void *arg)
{
    static_cast<VrxServerManager *>(arg)->RequestLoop();
    return nullptr;
}

void VrxServerManager::RequestLoop()
{
    mmSetCurrentThreadName("vrx_component_process");
    VRX_INFO("process new connect");
    for (;;) {
        unsigned long session = 0;
        {
            std::lock_guard<std::mutex> lock(threadMutex_);
            if (!queue_.TryPop(session)) {
                if (--threads_ == 0) {
                    threadsDone_.notify_all();
                }
                return;
            }
        }
        VRX_DBG("handle queue pop: %lx", session);
        bool shut;
        {
            std::lock_guard<std::mutex> lock(lifeMutex_);
            shut = shut_;
        }
        if (shut) {
            CloseSession(session);
            continue;
        }
        auto *handle = static_cast<CommHandle *>(IdeXmalloc(sizeof(CommHandle)));
        if (handle == nullptr) {
            VRX_ERR("malloc handle failed.");
            CloseSession(session);
            continue;
        }
        *handle = CommHandle{optType_, session, kVrxNoComponent, 0, 0};
        int compType = kVrxNoComponent;
        bool ok = HandleRequest(handle, compType);
        if (!(ok && KeepsSession(compType))) {
            CommHandle h = MakeHandle(optType_, handle->session);
            VrxCommOptManager::GetInstance().Close(h);
            handle->session = kVrxInvalidSession;
            IdeXfree(handle);
        }
    }
}

bool VrxServerManager::CheckRequest(const void *buf, uint32_t len, int &compType)
{
    compType = kVrxNoComponent;
    if (buf == nullptr || len < kVrxMsgHeadLen) {
        VRX_ERR("receive request failed ret %d, length(%d)", 0, static_cast<int>(len));
        return false;
    }
    const auto *req = static_cast<const MsgProto *>(buf);
    if (static_cast<uint64_t>(req->sliceLen) + kVrxMsgHeadLen != len) {
        VRX_ERR("receive request package(%u) length(%d) exception", req->sliceLen, static_cast<int>(len));
        return false;
    }
    compType = VrxGetComponentTypeByMsgType(req->type);
    if (components_.count(compType) == 0) {
        VRX_ERR("Unable to find the corresponding component type(%d)", compType);
        return false;
    }
    return true;
}

bool VrxServerManager::HandleRequest(CommHandle *handle, int &compType)
{
    compType = kVrxNoComponent;
    void *buf = nullptr;
    uint32_t len = 0;
    int r = VrxCommOptManager::GetInstance().Read(*handle, &buf, &len, 1);
    if (r == -1 || buf == nullptr || len < 1) {
        VRX_ERR("receive request failed ret %d, length(%d)", r, static_cast<int>(len));
        IdeXfree(buf);
        return false;
    }
    std::shared_ptr<MsgProto> req(static_cast<MsgProto *>(buf), [](MsgProto *m) { IdeXfree(m); });
    if (len < kVrxMsgHeadLen || static_cast<uint64_t>(req->sliceLen) + kVrxMsgHeadLen != len) {
        VRX_ERR("receive request package(%u) length(%d) exception", len < kVrxMsgHeadLen ? 0u : req->sliceLen,
                static_cast<int>(len));
        return false;
    }
    int devId = -1;
    int dr = HdcGetSessionDevId(reinterpret_cast<HDC_SESSION>(static_cast<intptr_t>(handle->session)), &devId);
    if (dr != 0 || devId < 0 || devId > 65535) {
        VRX_ERR("get dev id by session fail, ret=%d", dr);
        return false;
    }
    req->devId = static_cast<uint16_t>(devId);
    VRX_INFO("commopt type(%d), request type(%u), device id(%d)", static_cast<int>(optType_),
             static_cast<unsigned>(req->type), devId);
    return DispatchRequest(handle, req, len, compType);
}

bool VrxServerManager::DispatchRequest(CommHandle *handle, const std::shared_ptr<MsgProto> &req, uint32_t len,
                                       int &compType)
{
    if (!CheckRequest(req.get(), len, compType)) {
        return false;
    }
    VrxComponent *component = components_[compType].get();
    handle->compType = compType;
    int host = -1;
    if (Counted(compType)) {
        // The host process is known from the session (-1 when it cannot be
        // read: such sessions share one host's share).
        if (HdcGetSessionPid(reinterpret_cast<HDC_SESSION>(static_cast<intptr_t>(handle->session)), &host) != 0) {
            host = -1;
        }
        bool refused;
        {
            std::lock_guard<std::mutex> lock(requestMutex_);
            refused = IsOverload(host);
            if (!refused) {
                ++runningRequests_;
                ++runningByHost_[host];
            }
        }
        if (refused) {
            // Refused with the answer the host tools know rather than a
            // bare close, written without waiting on a host that reads nothing.
            char reply[kVrxReplyLen];
            VrxMakeServerReply(reply, kVrxReplyOverload, kVrxReplyOverloadText);
            SendMsg(*handle, static_cast<uint16_t>(VrxGetComponentMsgType(static_cast<uint32_t>(compType))),
                    kVrxStatusOk, reply, kVrxReplyLen, kFilePieceWaitMs);
            return false;
        }
    }
    std::string name = component->GetName();
    VRX_INFO("begin to process [%s] component", name.c_str());
    int r = component->Process(handle, req);
    if (r == 0) {
        VRX_INFO("end of processing [%s] component successfully", name.c_str());
    } else {
        VRX_ERR("end of processing [%s] component failed, req->type: %u", name.c_str(),
                static_cast<unsigned>(req->type));
    }
    if (Counted(compType)) {
        std::lock_guard<std::mutex> lock(requestMutex_);
        --runningRequests_;
        if (--runningByHost_[host] == 0) {
            runningByHost_.erase(host);
        }
    }
    return true;
}

bool VrxServerManager::IsOverload(int host)
{
    auto held = runningByHost_.find(host);
    if (runningRequests_ < kOverloadLimit && (held == runningByHost_.end() || held->second < kHostShare)) {
        return false;
    }
    VRX_ERR("server manager overload, pid: %d.", host);
    return true;
}

int VrxServerManager::UnInit()
{
    {
        std::lock_guard<std::mutex> lock(lifeMutex_);
        shut_ = true;
    }
    if (runnerPid_ == mmGetPid()) {
        Stop();
        while (!loopFinished_) {
            mmSleep(kStopPauseMs);
        }
        runnerPid_ = 0;
    }
    while (!servers_.empty()) {
        if (!ServerUnInit(servers_.begin()->second)) {
            return -1;
        }
        servers_.erase(servers_.begin());
    }
    {
        // Components go only after the last request thread let them go.
        std::unique_lock<std::mutex> lock(threadMutex_);
        threadsDone_.wait(lock, [&] { return threads_ == 0; });
    }
    unsigned long s = 0;
    while (queue_.TryPop(s)) {
        CloseSession(s);
    }
    for (auto &kv : components_) {
        kv.second->UnInit();
    }
    components_.clear();
    if (epoll_) {
        if (epoll_->Close() != 0) {
            return -1;
        }
        epoll_.reset();
    }
    return 0;
}

} // namespace Vrx
