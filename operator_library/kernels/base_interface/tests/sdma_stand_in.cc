// The device HAL's SDMA copy as a process provides it: a bounded copy that
// counts its calls and can be told to fail.
#include <atomic>
#include <cstdint>
#include <cstring>

std::atomic<int> g_sdmaCalls{0};
std::atomic<int> g_sdmaFailWith{0};

extern "C" __attribute__((visibility("default"))) int halSdmaCopy(uint64_t dst, uint64_t dstMax, uint64_t src,
                                                                  uint64_t count)
{
    ++g_sdmaCalls;
    if (g_sdmaFailWith.load() != 0) {
        return g_sdmaFailWith.load();
    }
    if (dst == 0 || src == 0 || count > dstMax) {
        return 1;
    }
    std::memcpy(reinterpret_cast<void *>(dst), reinterpret_cast<const void *>(src), count);
    return 0;
}
