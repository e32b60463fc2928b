#pragma once
// What the engine models' fuzz programs share: a memory of their own that
// the cores' DMA and their accesses in place reach (bus addresses kMem ..
// kMem + kMemLen), an
// environment on the host's clock whose waits poll their condition, the
// input read as little-endian words, and a wait for a core to go idle.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <hw/engine_model.h>

namespace enginefuzz {

constexpr uint64_t kMem = 0x100000, kMemLen = 1 << 20;

// The memory, the lock and the condition variable below live as long as
// the process and are never destroyed: the fuzz program's model (and its
// core threads) stays up until exit, so its threads may still wait on the
// condition variable or copy into the memory while exit runs the static
// destructors. A destroyed condition variable with waiters blocks exit for
// good (pthread_cond_destroy waits for them).
inline std::vector<uint8_t> &mem()
{
    static std::vector<uint8_t> *m = new std::vector<uint8_t>(kMemLen);
    return *m;
}

// A core's accesses in place over the same memory: the bytes themselves
// when the whole range lies in it, else nothing (the DMA then faults).
inline void *mem_open(void *, uint32_t, uint32_t, uint64_t addr, size_t len, bool, uint8_t **host)
{
    if (addr < kMem || addr + len > kMem + kMemLen || addr + len < addr)
        return nullptr;
    *host = mem().data() + (addr - kMem);
    return *host;
}
inline void mem_close(void *, void *) {}

// The memory as a plain DMA port sees it (-EFAULT outside it).
inline int mem_access(uint64_t addr, void *buf, size_t len, bool write)
{
    if (addr < kMem || addr + len > kMem + kMemLen || addr + len < addr)
        return -14;
    uint8_t *p = mem().data() + (addr - kMem);
    if (write)
        memcpy(p, buf, len);
    else
        memcpy(buf, p, len);
    return 0;
}
inline int port_dma(void *, uint64_t addr, void *buf, size_t len, bool write)
{
    return mem_access(addr, buf, len, write);
}
// The same for a core's DMA function (stream ids ignored).
inline int core_dma(void *, uint32_t, uint32_t, uint64_t addr, void *buf, size_t len, bool write)
{
    return mem_access(addr, buf, len, write);
}

inline std::mutex &env_lock()
{
    static std::mutex *m = new std::mutex;
    return *m;
}
inline std::condition_variable &env_cv()
{
    static std::condition_variable *cv = new std::condition_variable;
    return *cv;
}

// Lines go nowhere; the clock is the host's.
inline hw_engine_env env()
{
    hw_engine_env e{};
    e.set_line = [](void *, unsigned, bool) { return 1; };
    e.wait = [](void *, bool (*pred)(void *), void *arg, uint64_t timeout_ns) {
        auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout_ns);
        while (!pred(arg)) {
            std::unique_lock<std::mutex> g(env_lock());
            if (timeout_ns && std::chrono::steady_clock::now() >= until)
                return;
            env_cv().wait_for(g, std::chrono::milliseconds(1));
        }
    };
    e.wake = [](void *) { env_cv().notify_all(); };
    e.now_ns = [](void *) {
        return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    return e;
}

// The next little-endian word of the input (short at its end).
inline uint32_t word(const uint8_t *&p, const uint8_t *end)
{
    uint32_t v = 0;
    for (int i = 0; i < 4 && p < end; i++)
        v |= (uint32_t)*p++ << (8 * i);
    return v;
}

// Waits until the core has no task (a task that never ends traps), then
// until the model has raised everything.
inline void wait_idle(hw_engine_model *m, unsigned core, std::chrono::seconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (hw_engine_get_state(m, core).status & 1) {
        if (std::chrono::steady_clock::now() > until)
            __builtin_trap();
        std::this_thread::yield();
    }
}

}  // namespace enginefuzz
