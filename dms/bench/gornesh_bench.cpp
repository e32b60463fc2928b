// Slot 3 (the platform query) through "/dev/pellary_manager" - the
// registry's forwarding, the dispatch and the handler's checked copy -
// beside a bare character device whose ioctl makes the same user copy, in
// the same run. The ratio of the two is the device manager's overhead.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <sim/kernel.h>

namespace {

const char *const kModules[] = {
    "tamsolt",      "brackwen", "grottel", "wexlan",   "yorbane", "lindrove",
    "ravelund",     "polvarik", "plimsor", "skelvin",  "crellin", "corvesh",
    "sarnvik_host", "delmire",  "gornesh", "bare_node"};

struct Env {
    struct file *node = nullptr;
    struct file *bare = nullptr;
    u32 out = 0;
    Env()
    {
        setenv("TORVEL_ROOT", "/nonexistent", 1);
        sim_reset();
        for (const char *m : kModules)
            if (sim_module_load(m) != 0)
                return;
        node = sim_open("/dev/pellary_manager", O_RDWR);
        bare = sim_open("/dev/bare_node", O_RDWR);
        sim_user_map(&out, sizeof(out));
        // Unload before the leak check at exit, on a thread of its own.
        atexit([] { std::thread([] { sim_reset(); }).join(); });
    }
};

Env &env()
{
    static Env e;
    return e;
}

void run(benchmark::State &state, struct file *f)
{
    Env &e = env();
    if (!f) {
        state.SkipWithError("modules did not load");
        return;
    }
    for (auto _ : state) {
        long rc = sim_ioctl(f, 0x4D03, (unsigned long)&e.out);
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Slot3ThroughTheNode(benchmark::State &state) { run(state, env().node); }
void BM_BareNodeSameCopy(benchmark::State &state) { run(state, env().bare); }

BENCHMARK(BM_BareNodeSameCopy);
BENCHMARK(BM_Slot3ThroughTheNode);

}  // namespace
