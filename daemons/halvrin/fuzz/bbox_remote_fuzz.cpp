// The black box's packet handling over arbitrary packet sequences on both
// streams of a device: checks, binding, reassembly, message processing and
// the answers. The input is a sequence of records {u8 stream and flags,
// u16 length, packet bytes}; a set flag drops the sessions (a reconnect).
#include "bbox.h"
#include "bbox_remote.h"

#include <algorithm>
#include <cstdlib>

namespace {
int Ok() { return 0; }
void Release(int) {}
uint32_t Mtu() { return 0x200000; }
int SendOk(BboxHandle, const void *, uint32_t len) { return len == 32 || len == 40 ? 0 : -1; }
int CloseOk(BboxHandle) { return 0; }
int CtlOk(int, BboxHandle, const BboxEpollEvent *) { return 0; }
const BboxTransportOps kOps{"fuzz", 0, Ok, Release, Mtu, nullptr, CloseOk, nullptr, nullptr, nullptr, nullptr,
                            CloseOk, SendOk, nullptr, nullptr, nullptr, CtlOk, CtlOk, CtlOk, nullptr};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        dlog_setlevel(-1, DLOG_NULL, 0);
        return true;
    }();
    (void)once;
    BboxProtolUseOps(&kOps);
    BboxDevMgrInit();
    BboxDevSetPresent(0, 1);
    BboxDevStartupAll();
    size_t off = 0;
    while (off + 3 <= size) {
        uint8_t flags = data[off];
        uint16_t len = static_cast<uint16_t>(data[off + 1] | (data[off + 2] << 8));
        off += 3;
        size_t take = std::min<size_t>(len, size - off);
        if ((flags & 0x80) != 0) {
            BboxRemoteCloseStreams(0);
        }
        if (take >= 16) {
            BboxRemoteFeedPacket(0, flags & 1, data + off, static_cast<uint32_t>(take));
        }
        off += take;
    }
    BboxRemoteCloseStreams(0);
    BboxDevMgrDeinit();
    return 0;
}
