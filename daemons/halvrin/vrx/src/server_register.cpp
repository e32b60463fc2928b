// The server registry: one server manager per server type, its start-up
// thread and its clean-up.
#include "vrx/server.h"
#include "vrx/vrx_api.h"
#include "vrx_log.h"

// Keeps one server manager per server type in a map guarded by a mutex and runs each started
// server on its own thread. Components are registered first, which creates the manager. Start-up
// then gives that manager its epoll and channel option, initialises the components and blocks in
// Join until the server ends. Clean-up takes the manager out of the map before it stops it. The
// plain functions at the end forward to the one registry.
#define VRX_SRC "server_register"

namespace Vrx {

// Type 0 is the HDC epoll, the one kind made here; other types give null, which ServerProcess
// tests before use.
std::unique_ptr<VrxEpoll> CreateEpoll(int type)
{
    if (type != 0) {
        return nullptr;
    }
    return std::make_unique<VrxHdcEpoll>();
}

std::unique_ptr<VrxCommOpt> CreateCommOpt(int type)
{
    if (type != 0) {
        return nullptr;
    }
    return std::make_unique<HdcCommOpt>();
}

namespace {

// Lives as long as the server, since ServerProcess returns from a started server only after its
// Join. The starter does not wait for it, so a failure is only logged.
void *StartupThread(void *arg)
{
    if (arg == nullptr) {
        return nullptr;
    }
    // Every start-up thread owns its copy of the start-up information.
    std::unique_ptr<VrxServerInitInfo> info(static_cast<VrxServerInitInfo *>(arg));
    if (!ServerRegister::GetInstance().ServerProcess(info->serverType, info->devScope, info->devId)) {
        VRX_ERR("server process failed");
    }
    return nullptr;
}

} // namespace

// The servers left at exit are closed through the channel options: the
// options' registry is made first, so it is destroyed after this one.
ServerRegister::ServerRegister()
{
    (void)VrxCommOptManager::GetInstance();
}

ServerRegister::~ServerRegister()
{
    std::unordered_map<int, std::shared_ptr<VrxServerManager>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out under the lock and stopped outside it, so a thread in Find is not held up
        // while the servers shut down.
        left.swap(servers_);
    }
    for (auto &kv : left) {
        kv.second->UnInit();
    }
}

std::shared_ptr<VrxServerManager> ServerRegister::Find(int serverType)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = servers_.find(serverType);
    return it == servers_.end() ? nullptr : it->second;
}

int ServerRegister::RegisterComponent(int serverType, std::unique_ptr<VrxComponent> &component)
{
    if (!component) {
        VRX_ERR("add component input error");
        return -1;
    }
    // The option registry outlives this registry at exit: servers stopped by
    // its destructor still close their sessions through it.
    VrxCommOptManager::GetInstance();
    VRX_INFO("Start to register, serverType:%d, componentType:%d", serverType, component->GetType());
    std::lock_guard<std::mutex> lock(mutex_);
    // A new type gets a null entry here; it is filled before the lock is released, so other
    // threads do not see it empty.
    std::shared_ptr<VrxServerManager> &mgr = servers_[serverType];
    if (!mgr) {
        mgr = std::make_shared<VrxServerManager>();
    }
    return mgr->AddComponent(component) ? 0 : -1;
}

int ServerRegister::ComponentServerStartup(const VrxServerInitInfo &info)
{
    VRX_INFO("Start to startup, serverType:%d", info.serverType);
    auto *copy = new VrxServerInitInfo(info);
    mmThread t;
    // The thread takes over the copy only if it was started; otherwise the copy is freed here. A
    // result of 0 says that the thread was started, not that the server type was found.
    if (StartThread(&t, &StartupThread, copy, 1) != 0) {
        delete copy;
        return -1;
    }
    return 0;
}

int ServerRegister::ComponentServerCleanup(int serverType)
{
    VRX_INFO("Start to cleanup, serverType:%d", serverType);
    std::shared_ptr<VrxServerManager> mgr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = servers_.find(serverType);
        if (it != servers_.end()) {
            mgr = it->second;
            servers_.erase(it);
        }
    }
    if (mgr) {
        // The start-up thread holds its own reference from Find, so the manager outlives its
        // removal from the map until ServerProcess returns.
        mgr->UnInit();
        mgr.reset();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up again because the type may have been registered anew while UnInit ran without the
    // lock; that gives -1. An unknown type gives 0.
    return servers_.count(serverType) == 0 ? 0 : -1;
}

bool ServerRegister::ServerProcess(int serverType, int devScope, int devId)
{
    std::shared_ptr<VrxServerManager> mgr = Find(serverType);
    if (!mgr) {
        VRX_ERR("Find server failed, serverType:%d", serverType);
        return false;
    }
    std::unique_ptr<VrxEpoll> epoll = CreateEpoll(0);
    if (!epoll) {
        VRX_ERR("create epoll error");
        return false;
    }
    if (!mgr->RegisterEpoll(epoll)) {
        VRX_ERR("register epoll error");
        return false;
    }
    std::unique_ptr<VrxCommOpt> opt = CreateCommOpt(0);
    if (!opt) {
        VRX_ERR("create commopt error");
        return false;
    }
    if (!mgr->RegisterCommOpt(opt, std::to_string(serverType))) {
        VRX_ERR("register commopt error");
        return false;
    }
    if (!mgr->ComponentsInit()) {
        VRX_ERR("component init error");
        return false;
    }
    mgr->SetDeviceScope(devScope);
    mgr->SetDeviceId(devId);
    mgr->SetName("vrx_get_file_thread");
    mgr->Start();
    mgr->Join();
    return true;
}

} // namespace Vrx

#undef VRX_SRC
// The macro is expanded where a log line is written, so the functions below log under this name.
#define VRX_SRC "vrx_component_api_c"

int VrxRegisterService(int serverType, int compType, Vrx::VrxInitFunc init, Vrx::VrxProcessFunc process,
                       Vrx::VrxUnInitFunc uninit)
{
    std::unique_ptr<Vrx::VrxComponent> c(new (std::nothrow) Vrx::VrxCommonComponent(compType, init, process, uninit));
    if (!c) {
        VRX_ERR("create common component error");
        return -1;
    }
    return Vrx::ServerRegister::GetInstance().RegisterComponent(serverType, c);
}

int VrxRegisterComponentFunc(int serverType, std::unique_ptr<Vrx::VrxComponent> &component)
{
    return Vrx::ServerRegister::GetInstance().RegisterComponent(serverType, component);
}

int VrxComponentServerStartup(Vrx::VrxServerInitInfo info)
{
    return Vrx::ServerRegister::GetInstance().ComponentServerStartup(info);
}

int VrxComponentServerCleanup(int serverType)
{
    return Vrx::ServerRegister::GetInstance().ComponentServerCleanup(serverType);
}
