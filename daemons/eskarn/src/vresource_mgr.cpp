// Event handling of the virtual-device resource manager (see vresource_mgr.h).
#define ESKARN_LOG_FILE "vresource_mgr"
#include "vresource_mgr.h"

#include "eskarn_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <pthread.h>
#include <sched.h>
#include <utility>

namespace eskarn {

// Turns device events into script runs, list entries and answers. Create and destroy events run
// their scripts in the reading thread and then join a locked list, from which AnswerPending takes
// a batch, requests the daemons and answers each entry. Physical-function events of virtual
// function 0 bypass the list and are answered where they are handled. A failing script is logged
// but does not hold back the answer. BuildCommand writes the command line for each script, and its
// -1 keeps an incomplete command from the shell. ReadRetry and CreateThread serve the threads that
// feed this code.
int BuildCommand(char *buf, size_t size, Script s, const VdevEvent &e, const std::string &root)
{
    const char *r = root.c_str();
    auto aicpu = static_cast<unsigned long long>(e.aicpu_bitmap);
    // Stays negative for a value that matches no case, which the final check reports as -1.
    int n = -1;
    switch (s) {
    case Script::Memory:
        n = std::snprintf(buf, size, "cd %s/var && sudo %s/var/resource_mgr_modify_usermemory.sh %u %u %llu", r, r,
                          e.dev_id, e.vfid, static_cast<unsigned long long>(e.mem_size));
        break;
    case Script::Cpu:
        n = std::snprintf(buf, size, "cd %s/var && sudo %s/var/resource_mgr_modify_cpuset_cpus.sh %u %u %llu 0 0", r, r,
                          e.dev_id, e.vfid, aicpu);
        break;
    case Script::Vnic:
        n = std::snprintf(buf, size, "cd %s/var && sudo %s/var/resource_mgr_set_default_ip.sh", r, r);
        break;
    case Script::Directory:
        n = std::snprintf(buf, size, "cd %s/var && sudo %s/var/resource_mgr_modify_dir.sh 1 %u %u", r, r, e.dev_id,
                          e.vfid);
        break;
    case Script::PfCpu:
        n = std::snprintf(buf, size, "cd %s/var && sudo %s/var/resource_mgr_modify_pf_cpuset_cpus.sh %u %lu %llu", r, r,
                          e.dev_id, static_cast<unsigned long>(e.aicpu_bitmap),
                          static_cast<unsigned long long>(e.datacpu_bitmap));
        break;
    }
    // snprintf returns the length it needed, without the terminator. A result equal to size is
    // therefore already cut off: a 10-byte buffer holds 9 characters at most.
    return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : 0;
}

// Adds four entries per event. For device 2 the names are quastel_2, trelvid_2, ovrapinmgr_2 and
// Nostrel@2, with operation 0 for a create event and 1 for any other status.
void AppendAppInfos(const VdevEvent &e, std::vector<Fenwarr::AppInfo> &apps)
{
    static const std::pair<const char *, int> kDaemons[] = {
        {"quastel_", 1}, {"trelvid_", 0}, {"ovrapinmgr_", 1}, {"Nostrel@", 0}};
    std::string n = std::to_string(e.dev_id);
    for (const auto &d : kDaemons) {
        Fenwarr::AppInfo app;
        app.type = 0;
        app.mode = d.second;
        app.name = d.first + n;
        app.operation = e.status == kStatusCreate ? 0 : 1;
        apps.push_back(std::move(app));
    }
}

// Pairs the new event with the first live one of the same device and function but another status.
// Both stay listed as cancelled, so both are still answered but neither leads to a request. For
// example, a destroy arriving after a pending create cancels both, and a further create then finds
// no live partner and is listed live. Two events of equal status do not cancel each other.
void VdevEventList::AddVdevEvent(const VdevEvent &e)
{
    std::lock_guard<std::mutex> l(mu_);
    for (VdevEvent &pending : events_) {
        // An event already cancelled has its partner; matching it again
        // would let a later event cancel nothing in its place.
        if (pending.dev_id == e.dev_id && pending.vfid == e.vfid && pending.status != e.status &&
            pending.status != kStatusCancelled) {
            // Must come before push_back, which may move the elements and leave this reference
            // dangling. The loop ends by returning for the same reason.
            pending.status = kStatusCancelled;
            events_.push_back(e);
            events_.back().status = kStatusCancelled;
            return;
        }
    }
    events_.push_back(e);
}

// Takes the oldest events first, and out must have space for room entries. Whatever exceeds the
// batch stays listed for a later turn.
size_t VdevEventList::CollectVdevEvents(VdevEvent *out, size_t room, std::vector<Fenwarr::AppInfo> &apps)
{
    std::lock_guard<std::mutex> l(mu_);
    size_t take = std::min({room, kCollectMax, events_.size()});
    for (size_t i = 0; i < take; ++i) {
        const VdevEvent &p = events_[i];
        // Cleared first, so the fields not copied below go back to the device manager as zero.
        out[i] = VdevEvent{};
        out[i].dev_id = p.dev_id;
        out[i].vfid = p.vfid;
        out[i].status = p.status;
        out[i].fd = p.fd;
        if (p.vfid == 0 && p.status < kStatusCancelled) {
            AppendAppInfos(p, apps);
        }
    }
    // Removed under the same lock as the copy, so no event can be cancelled after it was copied
    // but before it left the list.
    events_.erase(events_.begin(), events_.begin() + static_cast<long>(take));
    return take;
}

size_t VdevEventList::Size()
{
    std::lock_guard<std::mutex> l(mu_);
    return events_.size();
}

ResMgr::ResMgr(Hooks hooks, std::string root) : hooks_(std::move(hooks)), root_(std::move(root)) {}

// Returns 0 at the first success, otherwise the last attempt's result. A command that cannot be
// built is not retried, since the same event would give the same text.
int ResMgr::RunMemScript(const VdevEvent &e)
{
    char cmd[kCommandSize];
    if (BuildCommand(cmd, sizeof(cmd), Script::Memory, e, root_) != 0) {
        ESKARN_ERR("Set mem cgroup get command fail. (dev_id=%u; vf=%u; mem_size=%llu)", e.dev_id, e.vfid,
                   static_cast<unsigned long long>(e.mem_size));
        return -1;
    }
    int ret = -1;
    for (int attempt = 0; attempt < kMemScriptAttempts; ++attempt) {
        // Pauses fall only between attempts: success on the third try has waited twice. The event
        // thread is blocked all this time.
        if (attempt > 0) {
            hooks_.pause(kMemScriptPauseMs);
        }
        ret = hooks_.shell(cmd);
        if (ret == 0) {
            break;
        }
    }
    return ret;
}

int ResMgr::RunCpuScript(const VdevEvent &e)
{
    char cmd[kCommandSize];
    if (BuildCommand(cmd, sizeof(cmd), Script::Cpu, e, root_) != 0) {
        ESKARN_ERR("Set cpu cgroup get command fail. (dev_id=%u; vf=%u)", e.dev_id, e.vfid);
        return -1;
    }
    int ret = hooks_.shell(cmd);
    if (ret != 0) {
        ESKARN_ERR("Set cpu cgroup fail. (dev_id=%u; vf=%u; aicpu_bitmap=0x%llx)", e.dev_id, e.vfid,
                   static_cast<unsigned long long>(e.aicpu_bitmap));
    }
    return ret;
}

// The command depends on the root alone; the event only supplies numbers for the log.
int ResMgr::RunVnicScript(const VdevEvent &e)
{
    char cmd[kCommandSize];
    if (BuildCommand(cmd, sizeof(cmd), Script::Vnic, e, root_) != 0) {
        ESKARN_ERR("Set vnic default ip get command fail. (dev_id=%u; vf=%u)", e.dev_id, e.vfid);
        return -1;
    }
    int ret = hooks_.shell(cmd);
    if (ret != 0) {
        ESKARN_ERR("Set vnic default ip fail. (dev_id=%u; vf=%u)", e.dev_id, e.vfid);
    }
    return ret;
}

// Runs memory, CPU and network scripts in that order and stops at the first failure, so a failed
// memory script leaves the other two unrun. Other virtual functions need no script here and count
// as success.
int ResMgr::eskarn_resmgr_config_cgroups(const VdevEvent &e)
{
    if (e.vfid != 0) {
        return 0;
    }
    int ret = RunMemScript(e);
    if (ret != 0) {
        ESKARN_ERR("Create mem cgroup fail. (dev_id=%u)", e.dev_id);
        return ret;
    }
    ret = RunCpuScript(e);
    if (ret != 0) {
        ESKARN_ERR("Create cpu cgroup fail. (dev_id=%u)", e.dev_id);
        return ret;
    }
    ret = RunVnicScript(e);
    if (ret != 0) {
        ESKARN_ERR("Create vnic default ip fail. (dev_id=%u)", e.dev_id);
    }
    return ret;
}

int ResMgr::eskarn_resmgr_clear_dir(const VdevEvent &e)
{
    char cmd[kCommandSize];
    int ret = BuildCommand(cmd, sizeof(cmd), Script::Directory, e, root_);
    if (ret != 0) {
        ESKARN_ERR("Clear dir get command fail. (dev_id=%u; vf=%u; ret=%d)", e.dev_id, e.vfid, ret);
        return ret;
    }
    ret = hooks_.shell(cmd);
    if (ret != 0) {
        ESKARN_ERR("Clear dir fail. (dev_id=%u; vf=%u; ret=%d)", e.dev_id, e.vfid, ret);
    }
    return ret;
}

// For any other virtual function it returns 0 without running a script or sending an answer.
int ResMgr::eskarn_resmgr_config_pf_cgroups(VdevEvent &e)
{
    if (e.vfid != 0) {
        return 0;
    }
    char cmd[kCommandSize];
    int ret = BuildCommand(cmd, sizeof(cmd), Script::PfCpu, e, root_);
    if (ret != 0) {
        ESKARN_ERR("Set cpu cgroup get command fail. (dev_id=%u; aicpu_bitmap=0x%llx; datacpu_bitmap=0x%llx)", e.dev_id,
                   static_cast<unsigned long long>(e.aicpu_bitmap), static_cast<unsigned long long>(e.datacpu_bitmap));
    } else {
        ret = hooks_.shell(cmd);
        if (ret != 0) {
            ESKARN_ERR("Set pf cpu cgroup fail. (dev_id=%u;aicpu_bitmap=0x%llx;datacpu_bitmap=0x%llx;ret=%d)",
                       e.dev_id, static_cast<unsigned long long>(e.aicpu_bitmap),
                       static_cast<unsigned long long>(e.datacpu_bitmap), ret);
        }
    }
    if (ret != 0) {
        ESKARN_ERR("Create cpu cgroup fail. (dev_id=%u)", e.dev_id);
    }
    // The physical function's change is answered here, with the event as read.
    hooks_.answer(e);
    return ret;
}

void ResMgr::ListEvent(const VdevEvent &e)
{
    // Listed before the post. In the other order the answer thread could wake to an empty list,
    // and the event would wait for some later post.
    list_.AddVdevEvent(e);
    hooks_.post();
}

// Runs in the thread that read the event. An unknown status is only logged: it is neither listed
// nor answered.
void ResMgr::eskarn_resmgr_event_process(VdevEvent &e)
{
    switch (e.status) {
    case kStatusCreate:
        if (eskarn_resmgr_config_cgroups(e) != 0) {
            ESKARN_ERR("Config cgroups failed. (dev_id=%u; vfid=%u; status=%u)", e.dev_id, e.vfid, e.status);
        }
        ListEvent(e);
        break;
    case kStatusDestroy:
        // Finished before the event is listed, so the answer cannot overtake the clearing. Its
        // result does not matter here, as the event is answered either way.
        eskarn_resmgr_clear_dir(e);
        ListEvent(e);
        break;
    case kStatusStop:
        ListEvent(e);
        break;
    case kStatusPfCreate:
    case kStatusPfChange:
        eskarn_resmgr_config_pf_cgroups(e);
        break;
    default:
        ESKARN_ERR("Invalid vdev_ctrl status. (dev_id=%u; status=%u)", e.dev_id, e.status);
        break;
    }
}

// Returns the number of events answered, 0 when the list was empty.
size_t ResMgr::AnswerPending()
{
    VdevEvent answers[kCollectMax];
    std::vector<Fenwarr::AppInfo> apps;
    size_t n = list_.CollectVdevEvents(answers, kCollectMax, apps);
    if (!apps.empty()) {
        // Lets one request run at a time. The list's own lock is already released, so event
        // threads can go on listing during a slow request.
        std::lock_guard<std::mutex> l(requestMu_);
        hooks_.requestApps(apps);
    }
    // Answers follow the request, so the device manager hears back only after the request call has
    // returned.
    for (size_t i = 0; i < n; ++i) {
        hooks_.answer(answers[i]);
    }
    return n;
}

// Doubles the pause with each failure: 10, 20, 40 and so on to 640 ms for the seventh, then 1000
// from the eighth, where 1280 is capped. Logging is asked for on failures 1, 201, 401 and so on.
unsigned ReadRetry::Fail(bool &log)
{
    ++failures_;
    log = (failures_ - 1) % 200 == 0;
    constexpr unsigned kFirst = 10;
    constexpr unsigned kMax = 1000;
    unsigned pause = kFirst;
    // Stopping at the limit also keeps the doubling from overflowing when failures run into the
    // thousands.
    for (unsigned i = 1; i < failures_ && pause < kMax; ++i) {
        pause *= 2;
    }
    return std::min(pause, kMax);
}

// These errors mean a bad descriptor or a missing device, which reading again through the same
// descriptor would not cure.
bool ReadRetry::RefusedForGood(int err) { return err == EBADF || err == ENODEV; }

// Returns 0, kThreadRefused for settings out of range, or -1 with errno set when a pthread call
// fails.
int CreateThread(const ThreadAttr &attr, void *(*fn)(void *), void *arg)
{
    // A setting is checked only when its flag is set, so an unused priority of 0 passes while a
    // requested one is refused.
    if ((attr.priFlag != 0 && (attr.priority < 1 || attr.priority > 99)) ||
        (attr.policyFlag != 0 && attr.policy != SCHED_OTHER && attr.policy != SCHED_FIFO && attr.policy != SCHED_RR) ||
        (attr.stackFlag != 0 && attr.stackSize < kMinStack)) {
        return kThreadRefused;
    }
    pthread_attr_t a;
    int r = pthread_attr_init(&a);
    if (r != 0) {
        errno = r;
        return -1;
    }
    r = pthread_attr_setdetachstate(&a, attr.detachFlag != 0 ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    if (r == 0 && attr.policyFlag != 0) {
        // Without this the new thread would inherit its creator's scheduling and the policy set
        // next would be ignored.
        r = pthread_attr_setinheritsched(&a, PTHREAD_EXPLICIT_SCHED);
        if (r == 0) {
            r = pthread_attr_setschedpolicy(&a, attr.policy);
        }
    }
    if (r == 0 && attr.priFlag != 0) {
        sched_param sp{};
        sp.sched_priority = attr.priority;
        r = pthread_attr_setschedparam(&a, &sp);
    }
    if (r == 0 && attr.stackFlag != 0) {
        r = pthread_attr_setstacksize(&a, attr.stackSize);
    }
    pthread_t t;
    // The first failing step leaves r non-zero, which skips the remaining ones; the attribute
    // object is destroyed in either case.
    if (r == 0) {
        r = pthread_create(&t, &a, fn, arg);
    }
    pthread_attr_destroy(&a);
    if (r != 0) {
        // pthread calls return their error rather than setting errno, which LogCreateFailure
        // reads.
        errno = r;
        return -1;
    }
    return 0;
}

} // namespace eskarn
