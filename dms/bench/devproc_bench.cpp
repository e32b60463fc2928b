// The host-device process map beside a reference hash map giving the same
// answers, in the same run, with 100 and 1000 host processes bound:
// - the reverse look-up of a device process's host process (the export
//   other host modules call; each host binds one child as its CP1 device
//   process) beside a find in an unordered_map keyed by the device pid;
// - the release of an exiting process's bindings beside an erase from an
//   unordered_map keyed by the host pid (the pair's binding and sign are
//   set up again between rounds, untimed).
// Each map answer is checked against the reference before timing. Take
// the figures with --benchmark_repetitions=4 and compare the medians.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include <fcntl.h>

#include "bench_device.h"
#include "devdrv_pid_map.h"
#include "devproc_hooks.h"
#include "ravelund.h"

namespace {

const char *const kModules[] = {
    "tamsolt",  "brackwen", "grottel",      "wexlan",  "yorbane",
    "lindrove", "ravelund", "polvarik",     "plimsor", "skelvin",
    "crellin",  "corvesh",  "sarnvik_host", "delmire", "gornesh_devproc"};
constexpr unsigned kSignCmd = ('M' << 8) | 112;
constexpr unsigned kBindCmd = ('M' << 8) | 149;
constexpr u32 kCpType = 0;
constexpr int kLookups = 256;

struct BindRec {
    u32 host_pid, vfid, dev_id, mode, cp_type, len;
    char sign[49];
    u8 pad[3];
};
static_assert(sizeof(BindRec) == 76, "bind record");

struct Env {
    struct file *node = nullptr;
    // Host process i (a sign holder) binds its child, device process i.
    std::vector<struct task_struct *> hosts, kids;
    u32 bound = 0;
    bool ready = false;
    Env()
    {
        if (!bench_device::bring_up("devproc_bench", kModules))
            return;
        node = sim_open("/dev/pellary_manager", O_RDWR);
        ready = node != nullptr;
    }
    long ioctl_as(struct task_struct *t, unsigned cmd, void *rec, size_t len)
    {
        sim_set_current(t);
        sim_user_map(rec, len);
        long rc = sim_ioctl(node, cmd, (unsigned long)rec);
        sim_user_unmap(rec);
        sim_set_current(nullptr);
        return rc;
    }
    // Host i fetches its sign and binds its child as its CP1 process.
    bool bind(u32 i)
    {
        uint8_t sign[60];
        if (ioctl_as(hosts[i], kSignCmd, sign, sizeof(sign)))
            return false;
        BindRec r{};
        r.host_pid = (u32)hosts[i]->tgid;
        r.cp_type = kCpType;
        r.len = 49;
        u32 dev_pid = (u32)kids[i]->pid;
        std::memcpy(r.sign, &dev_pid, 4);
        return ioctl_as(hosts[i], kBindCmd, &r, sizeof(r)) == 0;
    }
    // Device process i and its host exit: the binding and the sign go.
    void exit_pair(u32 i)
    {
        SIM_KSYM(gproc_process_release)(kids[i]->tgid);
        SIM_KSYM(gproc_process_release)(hosts[i]->tgid);
    }
    // Exactly the first n host processes bound: later ones are released as
    // at their exit, missing ones bound.
    bool resize(u32 n)
    {
        while (hosts.size() < n + 1) {
            sim_task_desc h;
            hosts.push_back(sim_task_create(h));
            sim_task_desc k;
            k.parent = hosts.back();
            kids.push_back(sim_task_create(k));
            SIM_KSYM(ravelund_set_pid_init)(kids.back()->tgid, "DEVMNG", true);
        }
        for (; bound > n; bound--)
            exit_pair(bound - 1);
        for (; bound < n; bound++)
            if (!bind(bound))
                return false;
        return SIM_KSYM(gproc_pid_ctx_num)() == (int)n;
    }
};
Env &env()
{
    static Env e;
    return e;
}

// The first n pairs (device pid to host pid), as the reference holds them.
std::unordered_map<u32, u32> reference(Env &e, u32 n)
{
    std::unordered_map<u32, u32> ref;
    for (u32 i = 0; i < n; i++)
        ref[(u32)e.kids[i]->pid] = (u32)e.hosts[i]->tgid;
    return ref;
}

std::vector<u32> lookup_order(Env &e, u32 n)
{
    std::mt19937 rng(n);
    std::vector<u32> order(kLookups);
    for (auto &v : order)
        v = (u32)e.kids[rng() % n]->pid;
    return order;
}

bool prepared(benchmark::State &state, u32 n)
{
    Env &e = env();
    if (!e.ready || !e.resize(n)) {
        state.SkipWithError("the device or the bindings did not come up");
        return false;
    }
    return true;
}

void BM_ReverseLookupMap(benchmark::State &state)
{
    const u32 n = (u32)state.range(0);
    if (!prepared(state, n))
        return;
    auto query = SIM_KSYM(devdrv_query_process_host_pid);
    auto ref = reference(env(), n);
    auto order = lookup_order(env(), n);
    u32 chip, vfid, type;
    for (u32 pid : order) {
        u32 host = 0;
        if (query((s32)pid, &chip, &vfid, &host, &type) || host != ref[pid]) {
            state.SkipWithError("the map disagrees with the reference");
            return;
        }
    }
    for (auto _ : state)
        for (u32 pid : order) {
            u32 host = 0;
            benchmark::DoNotOptimize(query((s32)pid, &chip, &vfid, &host, &type));
            benchmark::DoNotOptimize(host);
        }
    state.SetItemsProcessed(state.iterations() * kLookups);
}

void BM_ReverseLookupReference(benchmark::State &state)
{
    const u32 n = (u32)state.range(0);
    if (!prepared(state, n))
        return;
    auto ref = reference(env(), n);
    auto order = lookup_order(env(), n);
    for (auto _ : state)
        for (u32 pid : order) {
            auto it = ref.find(pid);
            benchmark::DoNotOptimize(it->second);
        }
    state.SetItemsProcessed(state.iterations() * kLookups);
}

// One more pair is bound beside the n and released as its device process
// and its host exit; only the release is timed.
void BM_ExitReleaseMap(benchmark::State &state)
{
    const u32 n = (u32)state.range(0);
    if (!prepared(state, n))
        return;
    Env &e = env();
    for (auto _ : state) {
        if (!e.bind(n) || SIM_KSYM(gproc_pid_ctx_num)() != (int)n + 1) {
            state.SkipWithError("the extra binding failed");
            return;
        }
        auto t0 = std::chrono::steady_clock::now();
        e.exit_pair(n);
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    if (SIM_KSYM(gproc_pid_ctx_num)() != (int)n)
        state.SkipWithError("the release left its context");
}

void BM_ExitReleaseReference(benchmark::State &state)
{
    const u32 n = (u32)state.range(0);
    if (!prepared(state, n))
        return;
    Env &e = env();
    std::unordered_map<u32, std::vector<u32>> by_host;
    for (u32 i = 0; i < n; i++)
        by_host[(u32)e.hosts[i]->tgid] = {(u32)e.kids[i]->pid};
    const u32 extra = 0x7FFF0000u;
    for (auto _ : state) {
        by_host[extra] = {(u32)e.kids[n]->pid};
        auto t0 = std::chrono::steady_clock::now();
        by_host.erase(extra);
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

BENCHMARK(BM_ReverseLookupMap)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReverseLookupReference)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExitReleaseMap)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExitReleaseReference)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
