// The server side of the framework: the worker thread base, the bounded
// handle queue, components, the component server manager and the server
// registry.
#ifndef VRX_SERVER_H
#define VRX_SERVER_H

#include "pendiq/mm.h"
#include "vrx/comm.h"
#include "vrx/msg_proto.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Vrx {

// ---- worker thread ----

class Runnable {
public:
    Runnable() = default;
    virtual ~Runnable();
    virtual int Start();
    // Asks the loop to end and waits until the starter joined the thread; a
    // starter that does not join within kStopJoinBoundMs is stood in for.
    virtual int Stop();
    virtual void Run() = 0;

    int Join();
    bool IsStopRequested() const { return stop_.load(); }
    bool IsRunning() const { return running_.load(); }
    void SetName(const std::string &name) { name_ = name; }
    std::string GetName() const { return name_; }

    static constexpr unsigned kStopPauseMs = 50;
    static constexpr unsigned kStopJoinBoundMs = 3000;

private:
    static void *ThreadMain(void *arg);
    std::atomic<bool> hasThread_{false};
    mmThread thread_{};
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::string name_ = "vrx";
    std::mutex joinMutex_;
};

// Starts a joinable (detach 0) or detached (detach 1) thread with a 128 KiB stack.
int StartThread(mmThread *thread, mmUserBlockFunc func, void *arg, int detach);

// ---- bounded queue ----

template <typename T>
class BoundQueue {
public:
    explicit BoundQueue(uint32_t capacity) : capacity_(capacity) {}
    virtual ~BoundQueue() = default;
    void Push(T value)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return elements_.size() < capacity_; });
        elements_.push_back(value);
        element_.notify_all();
    }
    bool Pop(T &value)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        element_.wait(lock, [&] { return !elements_.empty(); });
        value = elements_.front();
        elements_.pop_front();
        room_.notify_all();
        return true;
    }
    // Takes the front value when there is one, without waiting.
    bool TryPop(T &value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (elements_.empty()) {
            return false;
        }
        value = elements_.front();
        elements_.pop_front();
        room_.notify_all();
        return true;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return elements_.size();
    }

private:
    std::mutex mutex_;
    std::deque<T> elements_;
    std::condition_variable room_;
    std::condition_variable element_;
    const uint32_t capacity_;
};

// ---- components ----

class VrxComponent {
public:
    virtual ~VrxComponent() = default;
    virtual int Init() = 0;
    virtual std::string GetName() = 0;
    virtual int GetType() = 0;
    virtual int Process(CommHandle *handle, const std::shared_ptr<MsgProto> &request) = 0;
    virtual int UnInit() = 0;
};

using VrxInitFunc = int (*)();
using VrxProcessFunc = int (*)(CommHandle *handle, const void *request, uint32_t length);
using VrxUnInitFunc = int (*)();

class VrxCommonComponent : public VrxComponent {
public:
    VrxCommonComponent(int type, VrxInitFunc init, VrxProcessFunc process, VrxUnInitFunc uninit)
        : init_(init), process_(process), uninit_(uninit), type_(type)
    {
    }
    int Init() override;
    std::string GetName() override { return "Common hdc server process"; }
    int GetType() override { return type_; }
    int Process(CommHandle *handle, const std::shared_ptr<MsgProto> &request) override;
    int UnInit() override;
    void SetType(int type) { type_ = type; }

private:
    VrxInitFunc init_;
    VrxProcessFunc process_;
    VrxUnInitFunc uninit_;
    int type_;
};

// ---- server manager ----

class VrxServerManager : public Runnable {
public:
    VrxServerManager() = default;
    VrxServerManager(int devScope, int devId) : devScope_(devScope), devId_(devId) {}
    ~VrxServerManager() override;

    bool AddComponent(std::unique_ptr<VrxComponent> &component);
    bool RegisterEpoll(std::unique_ptr<VrxEpoll> &epoll);
    bool RegisterCommOpt(std::unique_ptr<VrxCommOpt> &opt, const std::string &serviceType);
    bool ComponentsInit();
    void SetDeviceScope(int scope) { devScope_ = scope; }
    void SetDeviceId(int id) { devId_ = id; }
    int Start() override;
    bool WaitServerInit();
    void Run() override;
    // Stops the loop, closes listening servers, waits for every request
    // thread and releases components and epoll; safe to call again.
    int UnInit();

    // Checks a received first message and resolves its component: false
    // when the request is dropped. Exposed for the request-check fuzz target.
    bool CheckRequest(const void *buf, uint32_t len, int &compType);
    // Checks a request whose device id is set and lets its component process
    // it; false when it is dropped.
    bool DispatchRequest(CommHandle *handle, const std::shared_ptr<MsgProto> &req, uint32_t len, int &compType);

    // Requests of types 6 and 8 that may run at once, and of those the most
    // one host process may hold; one beyond either is refused with the
    // overload reply.
    static constexpr int kOverloadLimit = 16;
    static constexpr int kHostShare = 4;
    static constexpr int kMaxRequestThreads = 64;
    static constexpr uint32_t kQueueCapacity = 256;
    static constexpr int kWaitInitChecks = 345;

private:
    friend struct RequestThreadAccess;
    bool ServerInit(const ServerInfo &info);
    bool ServerUnInit(uint64_t server);
    void ScanDevices();
    void AcceptRequest(const CommHandle &listen);
    void RequestLoop();
    bool HandleRequest(CommHandle *handle, int &compType);
    bool IsOverload(int host);
    void CloseSession(uint64_t session);
    static void *RequestThread(void *arg);

    std::atomic<bool> loopFinished_{true};
    std::atomic<int> runnerPid_{0};
    int devScope_ = 0;
    int devId_ = -1;
    uint32_t optType_ = 3;
    std::string serviceType_;
    std::unique_ptr<VrxEpoll> epoll_;
    std::map<int, std::unique_ptr<VrxComponent>> components_;
    std::map<std::string, uint64_t> servers_;
    BoundQueue<unsigned long> queue_{kQueueCapacity};
    int runningRequests_ = 0;
    std::map<int, int> runningByHost_;
    std::mutex requestMutex_;
    std::atomic<bool> serverInit_{false};

    // Request threads alive and the lifecycle of the manager.
    std::mutex threadMutex_;
    std::condition_variable threadsDone_;
    int threads_ = 0;
    std::mutex lifeMutex_;
    bool shut_ = false;
};

// ---- server registry ----

struct VrxServerInitInfo {
    int32_t serverType;
    int32_t devScope;
    int32_t devId;
};

std::unique_ptr<VrxEpoll> CreateEpoll(int type);
std::unique_ptr<VrxCommOpt> CreateCommOpt(int type);

class ServerRegister : public Common::Singleton::Singleton<ServerRegister> {
public:
    int RegisterComponent(int serverType, std::unique_ptr<VrxComponent> &component);
    int ComponentServerStartup(const VrxServerInitInfo &info);
    int ComponentServerCleanup(int serverType);
    // Runs a server type's start-up on the calling thread (the start-up
    // thread's body): prepares the server, starts its loop and joins it.
    bool ServerProcess(int serverType, int devScope, int devId);

private:
    friend class Common::Singleton::Singleton<ServerRegister>;
    ServerRegister();
    ~ServerRegister() override;
    std::shared_ptr<VrxServerManager> Find(int serverType);
    std::unordered_map<int, std::shared_ptr<VrxServerManager>> servers_;
    std::mutex mutex_;
};

} // namespace Vrx

#endif
