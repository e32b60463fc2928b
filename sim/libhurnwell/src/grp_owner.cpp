// The process-group owner: applications as child processes, their exits
// and heart beats turned into state changes delivered on one owner thread.
#include "hurnwell/grp_owner.h"

#include "brimsey/brimsey.h"
#include "goldrin/kvs_yaml.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace Felkirn {
namespace {

constexpr size_t kMaxAppName = 64;
constexpr int kStopGraceMs = 3000;

std::string RootPath(const std::string &abs)
{
    const char *root = std::getenv("TORVEL_ROOT");
    std::string r = (root != nullptr && root[0] != '\0') ? root : "";
    while (!r.empty() && r.back() == '/') {
        r.pop_back();
    }
    return r + abs;
}

void MakeParents(const std::string &path)
{
    for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

void Journal(const std::string &line)
{
    std::string path = RootPath("/var/lib/hurnwell/journal");
    MakeParents(path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        return;
    }
    std::string l = line + "\n";
    // One write per line keeps lines whole across threads.
    (void)!write(fd, l.data(), l.size());
    close(fd);
}

// The failure configured for an operation; false when none is.
bool Failure(const char *op, int &code)
{
    std::ifstream in(RootPath("/var/lib/hurnwell/fail"));
    std::string word;
    long value = 0;
    bool found = false;
    while (in >> word >> value) {
        if (word == op) {
            code = static_cast<int>(value);
            found = true;
        }
    }
    return found;
}

// Waits for a child to end, SIGKILL after the grace time; its wait status.
int StopChild(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            return status;
        }
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

struct App {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    bool heartBeat = false;
    bool sensorNode = false;
    uint32_t nodeType = 0;
    int32_t reportScope = 0;
    pid_t pid = 0;       // 0: not running
    bool owned = false;  // a restart or stop reaps it, not the owner thread
};

struct Change {
    std::string name;
    int pid;
    AppReportState state;
};

bool ParseSigned(const std::string &text, int32_t &out)
{
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

// The applications of one YAML file; false when it cannot be read or holds
// an invalid entry.
bool LoadApps(const std::string &path, std::vector<App> &apps, std::string &why)
{
    KvsTypeYaml root;
    if (!root.InitYamlNode(RootPath(path))) {
        why = "cannot read " + path;
        return false;
    }
    KvsTypeYaml list;
    std::vector<KvsTypeYaml> entries;
    if (!root.GetSubKvs("apps", list) || !list.GetSequence(entries)) {
        why = "no apps sequence in " + path;
        return false;
    }
    for (const KvsTypeYaml &e : entries) {
        App app;
        KvsTypeYaml v;
        if (e.GetSubKvs("name", v)) {
            app.name = v.GetString();
        }
        if (e.GetSubKvs("path", v)) {
            app.path = v.GetString();
        }
        if (app.name.empty() || app.name.size() > kMaxAppName || app.path.empty() || app.path[0] != '/') {
            why = "an application needs a name and an absolute path";
            return false;
        }
        if (e.GetSubKvs("args", v)) {
            app.args = v.GetSequenceString();
        }
        if (e.GetSubKvs("heartbeat", v)) {
            app.heartBeat = v.GetBool();
        }
        KvsTypeYaml node;
        if (e.GetSubKvs("sensor_node", node)) {
            KvsTypeYaml t;
            KvsTypeYaml s;
            if (!node.GetSubKvs("node_type", t) || !node.GetSubKvs("report_scope", s) ||
                !ParseSigned(s.GetString(), app.reportScope)) {
                why = "sensor_node of " + app.name + " needs node_type and report_scope";
                return false;
            }
            app.nodeType = static_cast<uint32_t>(t.GetUint64());
            app.sensorNode = true;
        }
        for (const App &other : apps) {
            if (other.name == app.name) {
                why = "application " + app.name + " given twice";
                return false;
            }
        }
        apps.push_back(std::move(app));
    }
    return true;
}

} // namespace

struct FelkirnGrpOwner::Impl {
    std::mutex mu;
    std::condition_variable cv;
    bool loaded = false;
    StartupCfg cfg;
    std::vector<App> apps;
    std::deque<Change> changes;
    AppStateCallback callback;
    bool running = false;   // the owner thread runs
    bool stopping = false;
    std::thread owner;
    std::thread acceptor;
    int listenFd = -1;
    std::string endpointPath;
    // Serialises restarts and stops of applications.
    std::mutex lifecycleMu;

    App *Find(const std::string &name)
    {
        for (App &a : apps) {
            if (a.name == name) {
                return &a;
            }
        }
        return nullptr;
    }

    void Queue(const std::string &name, int pid, AppReportState state)
    {
        {
            std::lock_guard<std::mutex> lock(mu);
            changes.push_back({name, pid, state});
        }
        cv.notify_all();
    }

    // Starts one application; its pid or -errno.
    static int Spawn(const App &app, bool ownGroup)
    {
        // posix_spawn reports a failed exec only where the child shares the
        // parent's memory until it execs; under user-mode emulation it does
        // not, and a missing program would look started and then exit 127.
        if (access(app.path.c_str(), X_OK) != 0) {
            return -errno;
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(app.path.c_str()));
        for (const std::string &a : app.args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t def;
        sigemptyset(&def);
        sigaddset(&def, SIGPIPE);
        sigaddset(&def, SIGTERM);
        sigaddset(&def, SIGINT);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &def);
        posix_spawnattr_setsigmask(&attr, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (ownGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr, 0);
        }
        posix_spawnattr_setflags(&attr, flags);
        pid_t pid = 0;
        int ret = posix_spawn(&pid, app.path.c_str(), nullptr, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        return ret == 0 ? pid : -ret;
    }

    void WatchBeats(const std::string &name, pid_t pid, bool startLost)
    {
        BrimseyNotify notify = [this](const char *n, size_t len, int32_t p, uint32_t status) {
            Queue(std::string(n, len), p, status == BRIMSEY_STATUS_LOST ? HEART_BEAT_LOST : HEART_BEAT_RECOVERY);
            return true;
        };
        int ret = startLost ? RegisterCheckHeartBeatLost(name.data(), name.size(), pid, notify)
                            : RegisterCheckHeartBeat(name.data(), name.size(), pid, notify);
        if (ret != 0) {
            Journal("heartbeat name=" + name + " ret=" + std::to_string(ret));
        }
    }

    // Owner thread: reaps exited applications and delivers the changes.
    void Loop()
    {
        std::unique_lock<std::mutex> lock(mu);
        while (!stopping) {
            for (App &a : apps) {
                if (a.pid <= 0 || a.owned) {
                    continue;
                }
                int status = 0;
                if (waitpid(a.pid, &status, WNOHANG) != a.pid) {
                    continue;
                }
                int pid = a.pid;
                a.pid = 0;
                UnregisterCheckHeartBeat(a.name.data(), a.name.size());
                bool active = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                Journal("exit name=" + a.name + " pid=" + std::to_string(pid) + " status=" + std::to_string(status));
                changes.push_back({a.name, pid, active ? ACTIVELY_EXIT : ABNORMAL_EXIT});
            }
            if (callback && !changes.empty()) {
                Change c = changes.front();
                changes.pop_front();
                AppStateCallback cb = callback;
                lock.unlock();
                bool result = cb(c.name, c.pid, c.state);
                Journal("callback name=" + c.name + " pid=" + std::to_string(c.pid) + " state=" +
                        std::to_string(static_cast<int>(c.state)) + " result=" + (result ? "1" : "0"));
                lock.lock();
                continue;
            }
            cv.wait_for(lock, std::chrono::milliseconds(20));
        }
    }

    void Serve()
    {
        for (;;) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;
            }
            std::string text;
            {
                std::lock_guard<std::mutex> lock(mu);
                for (const App &a : apps) {
                    text += a.name + " " + std::to_string(a.pid) + (a.pid > 0 ? " running\n" : " exited\n");
                }
            }
            (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            close(fd);
        }
    }

    int Listen()
    {
        endpointPath = RootPath(cfg.endpoint);
        sockaddr_un addr{};
        if (cfg.endpoint.empty() || endpointPath.size() >= sizeof(addr.sun_path)) {
            return -ENAMETOOLONG;
        }
        MakeParents(endpointPath);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -errno;
        }
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, endpointPath.c_str(), endpointPath.size());
        unlink(endpointPath.c_str());
        // Created without group or other access; the mode is then made exact.
        mode_t old = umask(077);
        int ret = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        umask(old);
        if (ret != 0 || chmod(endpointPath.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
            int err = errno;
            close(fd);
            return -err;
        }
        listenFd = fd;
        acceptor = std::thread([this] { Serve(); });
        return 0;
    }
};

FelkirnGrpOwner &FelkirnGrpOwner::GetInstance()
{
    // Never destroyed: the owner's threads may outlive static teardown.
    static FelkirnGrpOwner *owner = new FelkirnGrpOwner;
    return *owner;
}

FelkirnGrpOwner::FelkirnGrpOwner() : impl_(new Impl) {}

FelkirnGrpOwner::~FelkirnGrpOwner()
{
    Stop();
    delete impl_;
}

int FelkirnGrpOwner::LoadStartupCfg(const StartupCfg &cfg)
{
    std::string line = "LoadStartupCfg yaml=" + cfg.yamlPath + " extra=" + cfg.extraYamlPath +
                       " endpoint=" + cfg.endpoint + " shareGroup=" + (cfg.shareGroup ? "1" : "0") +
                       " heartbeat=" + (cfg.superviseHeartBeat ? "1" : "0") + " owner=" + std::to_string(cfg.ownerId);
    int code = 0;
    if (Failure("LoadStartupCfg", code)) {
        Journal(line + " ret=" + std::to_string(code));
        return code;
    }
    std::vector<App> apps;
    std::string why;
    bool ok = LoadApps(cfg.yamlPath, apps, why) && (cfg.extraYamlPath.empty() || LoadApps(cfg.extraYamlPath, apps, why));
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!ok || impl_->running) {
        Journal(line + " ret=-1 (" + (ok ? std::string("already started") : why) + ")");
        return -1;
    }
    impl_->cfg = cfg;
    impl_->apps = std::move(apps);
    impl_->loaded = true;
    Journal(line + " apps=" + std::to_string(impl_->apps.size()) + " ret=0");
    return 0;
}

int FelkirnGrpOwner::Start()
{
    int code = 0;
    if (Failure("Start", code)) {
        Journal("Start ret=" + std::to_string(code));
        return code;
    }
    std::lock_guard<std::mutex> life(impl_->lifecycleMu);
    std::unique_lock<std::mutex> lock(impl_->mu);
    if (!impl_->loaded || impl_->running) {
        Journal("Start ret=-1");
        return -1;
    }
    for (App &a : impl_->apps) {
        int pid = Impl::Spawn(a, !impl_->cfg.shareGroup);
        if (pid < 0) {
            Journal("spawn name=" + a.name + " ret=" + std::to_string(pid));
            for (App &started : impl_->apps) {
                if (started.pid > 0) {
                    UnregisterCheckHeartBeat(started.name.data(), started.name.size());
                    StopChild(started.pid);
                    started.pid = 0;
                }
            }
            impl_->changes.clear();
            Journal("Start ret=-1");
            return -1;
        }
        a.pid = pid;
        a.owned = false;
        Journal("spawn name=" + a.name + " pid=" + std::to_string(pid));
        if (a.heartBeat && impl_->cfg.superviseHeartBeat) {
            impl_->WatchBeats(a.name, pid, false);
        }
        impl_->changes.push_back({a.name, pid, SWITCH_ON});
    }
    int ret = impl_->Listen();
    if (ret != 0) {
        Journal("listen endpoint=" + impl_->cfg.endpoint + " ret=" + std::to_string(ret));
    }
    impl_->stopping = false;
    impl_->running = true;
    impl_->owner = std::thread([this] { impl_->Loop(); });
    Journal("Start ret=0");
    return 0;
}

void FelkirnGrpOwner::Stop()
{
    Journal("Stop");
    std::thread owner;
    std::thread acceptor;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (!impl_->running || impl_->stopping) {
            return;
        }
        // A restart that has not begun yet is refused from here on.
        impl_->stopping = true;
        owner = std::move(impl_->owner);
        acceptor = std::move(impl_->acceptor);
    }
    impl_->cv.notify_all();
    // No heartbeat change is queued after this; the owner thread then ends
    // after the callback it may be running. The lifecycle lock is not held
    // while waiting: that callback may be restarting an application.
    DisableAllCheckHeartBeat();
    if (owner.joinable()) {
        if (owner.get_id() == std::this_thread::get_id()) {
            owner.detach();
        } else {
            owner.join();
        }
    }
    if (impl_->listenFd >= 0) {
        shutdown(impl_->listenFd, SHUT_RDWR);
        if (acceptor.joinable()) {
            acceptor.join();
        }
        close(impl_->listenFd);
        unlink(impl_->endpointPath.c_str());
        impl_->listenFd = -1;
    }
    // Waits for a restart that another thread has under way.
    std::lock_guard<std::mutex> life(impl_->lifecycleMu);
    DisableAllCheckHeartBeat();
    std::vector<std::pair<std::string, pid_t>> children;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        for (App &a : impl_->apps) {
            if (a.pid > 0) {
                children.emplace_back(a.name, a.pid);
                a.pid = 0;
            }
        }
        impl_->changes.clear();
        impl_->running = false;
        impl_->stopping = false;
    }
    for (const auto &[name, pid] : children) {
        int status = StopChild(pid);
        Journal("stop name=" + name + " pid=" + std::to_string(pid) + " status=" + std::to_string(status));
    }
}

void FelkirnGrpOwner::PrepareRun() { Journal("PrepareRun"); }

void FelkirnGrpOwner::SetRunState(int state) { Journal("SetRunState " + std::to_string(state)); }

int FelkirnGrpOwner::GetAppSensorNodeCfg(const std::string &appName, uint32_t &nodeType, int32_t &reportScope)
{
    int code = 0;
    if (Failure("GetAppSensorNodeCfg", code)) {
        Journal("GetAppSensorNodeCfg name=" + appName + " ret=" + std::to_string(code));
        return code;
    }
    std::lock_guard<std::mutex> lock(impl_->mu);
    App *a = impl_->Find(appName);
    int ret = a == nullptr ? 2 : (a->sensorNode ? 0 : 1);
    if (ret == 0) {
        nodeType = a->nodeType;
        reportScope = a->reportScope;
    }
    Journal("GetAppSensorNodeCfg name=" + appName + " ret=" + std::to_string(ret));
    return ret;
}

void FelkirnGrpOwner::RegisterStateCallback(AppStateCallback callback)
{
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->callback = std::move(callback);
    }
    Journal("RegisterStateCallback");
    impl_->cv.notify_all();
}

int FelkirnGrpOwner::RestartApp(const std::string &appName)
{
    int code = 0;
    if (Failure("RestartApp", code)) {
        Journal("RestartApp name=" + appName + " ret=" + std::to_string(code));
        return code;
    }
    std::lock_guard<std::mutex> life(impl_->lifecycleMu);
    App copy;
    pid_t old = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        App *a = impl_->Find(appName);
        if (a == nullptr || !impl_->running || impl_->stopping) {
            Journal("RestartApp name=" + appName + " ret=-1");
            return -1;
        }
        // From here the owner thread leaves this child to the restart.
        a->owned = true;
        old = a->pid;
        copy = *a;
    }
    UnregisterCheckHeartBeat(appName.data(), appName.size());
    if (old > 0) {
        StopChild(old);
    }
    int pid = Impl::Spawn(copy, !impl_->cfg.shareGroup);
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        App *a = impl_->Find(appName);
        a->owned = false;
        a->pid = pid > 0 ? pid : 0;
    }
    Journal("RestartApp name=" + appName + " oldpid=" + std::to_string(old) + " newpid=" + std::to_string(pid > 0 ? pid : 0) +
            " ret=" + std::to_string(pid > 0 ? 0 : pid));
    if (pid < 0) {
        return pid;
    }
    if (copy.heartBeat && impl_->cfg.superviseHeartBeat) {
        // Restarted after a lost beat: its first beat is its recovery.
        impl_->WatchBeats(appName, pid, true);
    }
    return 0;
}

} // namespace Felkirn
