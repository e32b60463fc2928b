// Threads, device node and system hooks of the resource manager.
#define ESKARN_LOG_FILE "vresource_mgr"
#include "resmgr_threads.h"

#include "dev_node.h"
#include "eskarn_log.h"

#include <drassil/iam.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <semaphore.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Connects the event manager to the system and runs the threads that drive it. Each event thread
// registers a descriptor of its own, reads an event, notes the descriptor in it and hands it to
// the shared manager. Listing an event posts the semaphore, which wakes the answer thread to
// collect what is pending. InitResMgr must run before the threads start, because it sets up both
// the semaphore and the manager they use. A count of live event threads lets the main thread sleep
// until none is left.
extern char **environ;

namespace eskarn {

namespace {

constexpr const char *kManagerNode = "/dev/pellary_manager";
constexpr const char *kCustNode = "/dev/npu_device_cust";
constexpr size_t kNodePathLimit = 4097;
constexpr int kReadyAttempts = 3;

// Posted once per listed event. When one turn collects several events, the later posts only cause
// turns that find the list empty.
sem_t g_sem;
// Lives for the whole process: the detached threads use it until the end.
ResMgr *g_mgr = nullptr;
// Set at start and never cleared: the threads run for the life of the process.
std::atomic<bool> g_running{true};
// Event threads started and not yet ended: with none left the process can
// never answer another event. Never destroyed: detached threads may end
// while the process exits.
struct LiveThreads {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
};
// The first call creates the object, and the language runs that initialisation once even if
// several threads arrive together.
LiveThreads &Live()
{
    static LiveThreads *live = new LiveThreads;
    return *live;
}

void EventThreadStarting()
{
    std::lock_guard<std::mutex> lock(Live().mu);
    ++Live().count;
}

void EventThreadEnded()
{
    LiveThreads &l = Live();
    std::lock_guard<std::mutex> lock(l.mu);
    // The test for a positive count keeps it from going below zero if the thread function runs
    // without having been counted.
    if (l.count > 0 && --l.count == 0) {
        l.cv.notify_all();
    }
}

// Being a destructor, the count-down happens on each return path of the thread function, including
// a failed open.
struct EventThreadScope {
    ~EventThreadScope() { EventThreadEnded(); }
};

// Gives the exit code of the shell, or -1 when it could not be started or waited for, or was ended
// by a signal. A script that exits with 3 yields 3.
int RunShell(const char *command)
{
    const char *argv[] = {"sh", "-c", command, nullptr};
    pid_t pid = 0;
    int r = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char *const *>(argv), environ);
    if (r != 0) {
        // posix_spawn returns its error instead of setting errno, so it is copied for callers that
        // look there.
        errno = r;
        return -1;
    }
    int st = 0;
    // A signal can interrupt the wait. Without the retry the script's result would be lost and the
    // child left unreaped.
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int AnswerEvent(VdevEvent &e)
{
    // The answer goes out through the descriptor the event was read from, which the event itself
    // carries.
    int fd = static_cast<int>(e.fd);
    int ret = devnode::Ioctl(fd, kIoctlAnswer, &e, sizeof(e));
    if (ret != 0) {
        ESKARN_ERR("Answer vdev event failed. (dev_id=%u; vfid=%u; status=%u; fd=%d; ret=%d; errno=%d)", e.dev_id,
                   e.vfid, e.status, fd, ret, errno);
    }
    return ret;
}

// A failed request is only logged, so the answers that AnswerPending sends afterwards are not held
// back.
void RequestApps(const std::vector<Fenwarr::AppInfo> &apps)
{
    std::map<int, std::vector<std::string>> out;
    int ret = Fenwarr::FenwarrClient::GetInstance().RequestApps(apps, out, kOwnerTimeout);
    if (ret != 0) {
        ESKARN_ERR("Request apps failed. (count=%zu; ret=%d)", apps.size(), ret);
    }
}

void PostEvent()
{
    sem_post(&g_sem);
}

void LogCreateFailure(int ret)
{
    // Saved first, since the calls that follow may change errno.
    int err = errno;
    ESKARN_ERR("Pthread create failed. (ret=%d; errno=%d; des=%s)", ret, err, strerror(err));
}

} // namespace

Hooks SystemHooks()
{
    Hooks h;
    h.shell = RunShell;
    h.answer = AnswerEvent;
    h.requestApps = RequestApps;
    h.pause = [](unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    h.post = PostEvent;
    return h;
}

void InitResMgr(Hooks hooks, const std::string &root)
{
    sem_init(&g_sem, 0, 0);
    g_mgr = new ResMgr(std::move(hooks), root);
}

ResMgr &Manager() { return *g_mgr; }

int eskarn_resmgr_pellary_open(int &fd)
{
    std::string node = devnode::NodePath(kManagerNode);
    // The second node is tried only when the first one cannot be both read and written.
    if (access(node.c_str(), R_OK | W_OK) != 0) {
        node = devnode::NodePath(kCustNode);
    }
    fd = -1;
    if (node.size() < kNodePathLimit) {
        char resolved[PATH_MAX + 1] = {};
        if (realpath(node.c_str(), resolved) != nullptr) {
            fd = devnode::OpenPath(resolved, O_RDWR);
        }
    }
    if (fd < 0) {
        ESKARN_ERR("Open device failed. (fd=%d)", fd);
        return -1;
    }
    // Zero-filled first, so the bytes after the name are defined when the record goes to the
    // driver.
    unsigned char rec[kRegisterRecordSize] = {};
    std::memcpy(rec, kClientName, strnlen(kClientName, kClientNameBound));
    int ret = devnode::Ioctl(fd, kIoctlRegister, rec, sizeof(rec));
    if (ret != 0) {
        ESKARN_ERR("Pellary intf ioctl open failed. (ret=%d)", ret);
        devnode::Close(fd);
        fd = -1;
        return ret;
    }
    return 0;
}

void eskarn_resmgr_pellary_close(int fd)
{
    unsigned char rec[kRegisterRecordSize] = {};
    std::memcpy(rec, kClientName, strnlen(kClientName, kClientNameBound));
    int ret = devnode::Ioctl(fd, kIoctlUnregister, rec, sizeof(rec));
    if (ret != 0) {
        ESKARN_ERR("Pellary intf ioctl close failed. (ret=%d)", ret);
    }
    // Closed even when unregistering failed; otherwise the descriptor would leak.
    devnode::Close(fd);
}

void *eskarn_resmgr_get_event_thread_func(void *)
{
    EventThreadScope scope;
    int fd = -1;
    if (eskarn_resmgr_pellary_open(fd) != 0) {
        return nullptr;
    }
    ReadRetry retry;
    while (g_running.load(std::memory_order_relaxed)) {
        VdevEvent e{};
        int ret = devnode::Ioctl(fd, kIoctlGetEvent, &e, sizeof(e));
        if (ret != 0) {
            // Taken at once, because logging and sleeping may overwrite errno before it is tested
            // or printed.
            int err = errno;
            if (ReadRetry::RefusedForGood(err)) {
                ESKARN_ERR("Get vdev event refused, event thread ends. (fd=%d; ret=%d; errno=%d)", fd, ret, err);
                devnode::Close(fd);
                return nullptr;
            }
            bool log = false;
            unsigned pause = retry.Fail(log);
            if (log) {
                ESKARN_ERR("Get vdev event failed. (fd=%d; ret=%d; errno=%d; count=%u)", fd, ret, err,
                           retry.Failures());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            continue;
        }
        retry.Reset();
        // Set after the read, which is handed the whole record and could overwrite it. The answer
        // may be sent later from another thread, and this field is how it finds the descriptor.
        e.fd = static_cast<uint32_t>(fd);
        ESKARN_TRACE("Process vdev event. (dev_id=%u; vfid=%u; status=%u; mem_size=%llu; memnode=0x%llx; "
                     "cpunode=0x%llx)",
                     e.dev_id, e.vfid, e.status, static_cast<unsigned long long>(e.mem_size),
                     static_cast<unsigned long long>(e.memnode), static_cast<unsigned long long>(e.aicpu_bitmap));
        // The scripts run inside this call, so this descriptor is not read again until they end;
        // the other event threads carry on meanwhile.
        Manager().eskarn_resmgr_event_process(e);
    }
    eskarn_resmgr_pellary_close(fd);
    return nullptr;
}

void *VdevAnswerThread(void *)
{
    while (g_running.load(std::memory_order_relaxed)) {
        // An interrupted wait has taken no post, so going round again loses no event.
        if (sem_wait(&g_sem) != 0) {
            continue;
        }
        Manager().AnswerPending();
    }
    return nullptr;
}

int eskarn_event_process_thread(const ThreadCreator &create)
{
    ESKARN_INFO("Start resource mgr thread.");
    ThreadAttr attr;
    // Nobody joins these threads; the end of the event threads is seen through the live count
    // instead.
    attr.detachFlag = 1;
    attr.stackFlag = 1;
    attr.stackSize = kMinStack;
    int answerRet = create(attr, VdevAnswerThread, nullptr);
    if (answerRet != 0) {
        LogCreateFailure(answerRet);
    }
    int started = 0;
    int last = 0;
    for (int i = 0; i < kEventThreads; ++i) {
        // Counted before creation: a thread that ends quickly, for want of a device node, must
        // find itself in the count, or its end would be missed and the waiter would never wake.
        EventThreadStarting();
        int ret = create(attr, eskarn_resmgr_get_event_thread_func, nullptr);
        if (ret != 0) {
            // A thread that was never created cannot take itself out of the count.
            EventThreadEnded();
            LogCreateFailure(ret);
            last = ret;
        } else {
            ++started;
        }
    }
    // Without the answer thread no event is ever answered, and without an
    // event thread none is read: either way the manager cannot work.
    if (answerRet != 0) {
        return answerRet;
    }
    // Some failures are tolerated: with three of the eight creations failing, started is 5 and the
    // result is 0.
    return started == 0 ? last : 0;
}

void WaitEventThreadsEnded()
{
    LiveThreads &l = Live();
    std::unique_lock<std::mutex> lock(l.mu);
    // The condition is tested before sleeping, so threads that ended earlier are noticed too, and
    // a spurious wake-up does not end the wait.
    l.cv.wait(lock, [&] { return l.count == 0; });
}

int WaitIamResMgrReady()
{
    int ret = -1;
    // The attempts follow each other without a pause, and the first success ends them.
    for (int i = 0; i < kReadyAttempts; ++i) {
        ret = IAMResMgrReady();
        if (ret == 0) {
            return 0;
        }
    }
    return ret;
}

} // namespace eskarn
