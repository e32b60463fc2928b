// Levels published by the log daemon in the level shared-memory block.
// The block is looked up again at most once a second (a daemon restart
// makes a new block), so a disabled log call costs a clock read and two
// loads. Without the block the client's own table decides.
#include "internal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/shm.h>

namespace mestivo {
namespace {

constexpr key_t kLevelShmKey = 0x474F4C46;
constexpr size_t kLevelOffset = 3072;
constexpr int kShmModules = 76;

std::atomic<const unsigned char *> g_levels{nullptr};
std::atomic<long> g_nextCheck{0};
std::mutex g_attachMu;
int g_shmId = -1;
const void *g_attached = nullptr;

long NowCoarseMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void Refresh(long now)
{
    std::lock_guard<std::mutex> lock(g_attachMu);
    if (now < g_nextCheck.load(std::memory_order_relaxed)) {
        return;
    }
    g_nextCheck.store(now + 1000, std::memory_order_relaxed);
    int id = shmget(kLevelShmKey, 0, 0);
    if (id < 0) {
        g_levels.store(nullptr, std::memory_order_release);
        return;
    }
    if (id == g_shmId && g_attached != nullptr) {
        g_levels.store(static_cast<const unsigned char *>(g_attached) + kLevelOffset, std::memory_order_release);
        return;
    }
    void *p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void *>(-1)) {
        g_levels.store(nullptr, std::memory_order_release);
        return;
    }
    // An older mapping stays attached: another thread may still read it.
    g_shmId = id;
    g_attached = p;
    g_levels.store(static_cast<const unsigned char *>(p) + kLevelOffset, std::memory_order_release);
}

} // namespace

int ShmLevel(int module, int flags, bool *eventEnabled)
{
    long now = NowCoarseMs();
    if (now >= g_nextCheck.load(std::memory_order_relaxed)) {
        Refresh(now);
    }
    const unsigned char *lv = g_levels.load(std::memory_order_acquire);
    if (lv == nullptr || lv[0] == 0) {
        return -2;
    }
    if (eventEnabled != nullptr) {
        *eventEnabled = (lv[0] & 0x8) != 0;
    }
    unsigned char b = (module >= 0 && module < kShmModules) ? lv[2 + module] : lv[1];
    if (b == 0) {
        b = lv[1];
    }
    int value = (flags & 0x1000000) != 0 ? (b & 0x0F) : (b >> 4);
    if (value == 0 || value > 5) {
        return 4;  // not a level: treated as off
    }
    return value - 1;
}

} // namespace mestivo
