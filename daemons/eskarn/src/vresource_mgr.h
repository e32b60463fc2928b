/*
 * The virtual-device resource manager's event handling: the event record,
 * the resource scripts of each status, the pending list with its
 * cancellation rule, the collection of answers and owner-service requests,
 * and the small policies of the event and start-up threads. System access
 * (shell, answer ioctl, owner request, pauses, the hand-over to the answer
 * thread) goes through Hooks, so the same code runs in the daemon, in unit
 * tests and under the fuzzer.
 */
#ifndef ESKARN_VRESOURCE_MGR_H
#define ESKARN_VRESOURCE_MGR_H

#include <fenwarr/fenwarr_client.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace eskarn {

// One virtual-device event as the device manager delivers it (56 bytes,
// little-endian) and as it is answered.
struct VdevEvent {
    uint32_t dev_id;
    uint32_t vfid;
    uint32_t status;
    uint32_t fd;  // overwritten with the descriptor the event was read on
    uint64_t aicpu_bitmap;
    uint64_t datacpu_bitmap;
    uint64_t reserved;
    uint64_t memnode;
    uint64_t mem_size;
};
static_assert(sizeof(VdevEvent) == 56, "the device manager's event record is 56 bytes");

constexpr uint32_t kStatusCreate = 0;
constexpr uint32_t kStatusDestroy = 1;
constexpr uint32_t kStatusStop = 2;
constexpr uint32_t kStatusPfCreate = 3;
constexpr uint32_t kStatusPfChange = 4;
constexpr uint32_t kStatusCancelled = 5;

constexpr unsigned long kIoctlRegister = 0x5A00;
constexpr unsigned long kIoctlUnregister = 0x5A01;
constexpr unsigned long kIoctlGetEvent = 0x4601;
constexpr unsigned long kIoctlAnswer = 0x4602;
constexpr size_t kRegisterRecordSize = 260;
constexpr size_t kClientNameBound = 256;
constexpr const char *kClientName = "vResMgr";

constexpr size_t kCollectMax = 8;
constexpr size_t kCommandSize = 256;
constexpr int kMemScriptAttempts = 500;
constexpr unsigned kMemScriptPauseMs = 10;
constexpr int kOwnerTimeout = 5000;

struct Hooks {
    // Runs a command through the system shell; its exit status.
    std::function<int(const char *command)> shell;
    // Answers one event on the descriptor stored in it (ioctl 0x4602).
    std::function<int(VdevEvent &event)> answer;
    // Asks the owner service to start or stop the listed daemons.
    std::function<void(const std::vector<Fenwarr::AppInfo> &apps)> requestApps;
    // Waits ms milliseconds (between memory-script attempts).
    std::function<void(unsigned ms)> pause;
    // Tells the answer thread that one more event was listed.
    std::function<void()> post;
};

// The resource scripts, built from the event's numbers.
enum class Script { Memory, Cpu, Vnic, Directory, PfCpu };
// Formats the script's command for e into buf (bounded by size); root is
// the prefix of the "/var" paths. 0, or -1 when the command does not fit.
int BuildCommand(char *buf, size_t size, Script s, const VdevEvent &e, const std::string &root);

// The four per-device daemon requests of one event, in order.
void AppendAppInfos(const VdevEvent &e, std::vector<Fenwarr::AppInfo> &apps);

// Pending events in arrival order, filled by the event threads and emptied
// by the answer thread.
class VdevEventList {
public:
    // Lists e; an event of the same device and virtual function with a
    // different status that is not yet cancelled cancels e and is cancelled
    // by it (both are answered with status 5, neither is requested).
    void AddVdevEvent(const VdevEvent &e);
    // Takes up to room (at most kCollectMax) events in arrival order: their
    // answer records go to out (dev_id, vfid, status and fd; the rest 0) and
    // the daemon requests of those with vfid 0 and a status below 5 to apps.
    // Events beyond room stay listed for the next collection. The count taken.
    size_t CollectVdevEvents(VdevEvent *out, size_t room, std::vector<Fenwarr::AppInfo> &apps);
    size_t Size();

private:
    std::mutex mu_;
    std::deque<VdevEvent> events_;
};

class ResMgr {
public:
    ResMgr(Hooks hooks, std::string root);

    // Handles one event read from the device manager (fd already stored).
    void eskarn_resmgr_event_process(VdevEvent &e);
    // One turn of the answer thread after a wake-up: collects the pending
    // events, requests their daemons and answers each. The count answered.
    size_t AnswerPending();

    int eskarn_resmgr_config_cgroups(const VdevEvent &e);
    int eskarn_resmgr_clear_dir(const VdevEvent &e);
    int eskarn_resmgr_config_pf_cgroups(VdevEvent &e);

    VdevEventList &List() { return list_; }

private:
    int RunMemScript(const VdevEvent &e);
    int RunCpuScript(const VdevEvent &e);
    int RunVnicScript(const VdevEvent &e);
    void ListEvent(const VdevEvent &e);

    Hooks hooks_;
    std::string root_;
    VdevEventList list_;
    std::mutex requestMu_;
};

// Pauses between failed event reads: they grow from 10 ms, doubling up to
// one second, so a failing driver does not keep the threads spinning; the
// first failure and every 200th after it are logged. Reset on success.
class ReadRetry {
public:
    // Counts one failure: the pause before the next read, and whether this
    // failure is to be logged.
    unsigned Fail(bool &log);
    void Reset() { failures_ = 0; }
    unsigned Failures() const { return failures_; }
    // A descriptor the driver refuses for good; its thread ends.
    static bool RefusedForGood(int err);

private:
    unsigned failures_ = 0;
};

// Attributes of a thread to create.
struct ThreadAttr {
    int detachFlag = 0;
    int priFlag = 0;
    int priority = 0;     // 1 to 99 when priFlag is set
    int policyFlag = 0;
    int policy = 0;       // SCHED_OTHER, SCHED_FIFO or SCHED_RR when policyFlag is set
    int stackFlag = 0;
    size_t stackSize = 0; // at least 0x20000 when stackFlag is set
};
constexpr int kThreadRefused = -2;
constexpr size_t kMinStack = 0x20000;

// Creates a thread running fn(arg) with attr: 0, -2 for a refused
// attribute value, -1 when a system call failed (errno set).
int CreateThread(const ThreadAttr &attr, void *(*fn)(void *), void *arg);

using ThreadCreator = std::function<int(const ThreadAttr &attr, void *(*fn)(void *), void *arg)>;

} // namespace eskarn

#endif
