// The remote channel to the devices' maintenance side.
#include "bbox.h"

#include <atomic>

namespace {
struct RemoteDev {
    std::atomic<uint32_t> state{0};  // 0 not up, 2 up, 3 the transport cannot serve it
};
RemoteDev g_remote[kBboxDevMax];
} // namespace

void BboxRemoteSetDeviceUp(uint32_t devId)
{
    if (devId < kBboxDevMax) {
        g_remote[devId].state = 2;
    }
}
