// libFuzzer target over DtReceiveData: the input is a segment size and a
// sequence of packets (u16 length, bytes) that a fake HDC end hands out one
// per receive. A message is accepted only when its bytes and length agree
// with the first header; nothing is left allocated otherwise.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "proxy_hdc.h"
#include "proxy_log.h"

namespace {

struct Feed {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    uint32_t segment = 0;
    std::vector<uint8_t> current;
};
Feed g_feed;
int g_msgs = 0;

} // namespace

struct drvHdcMsg {
    int unused;
};

extern "C" {

void LogMsg(int32_t, const char *, ...) {}

int drvHdcGetCapacity(struct drvHdcCapacity *c)
{
    c->chanType = 0;
    c->maxSegment = g_feed.segment;
    return 0;
}
int drvHdcAllocMsg(HDC_SESSION, struct drvHdcMsg **msg, int)
{
    *msg = new drvHdcMsg;
    ++g_msgs;
    return 0;
}
int drvHdcFreeMsg(struct drvHdcMsg *msg)
{
    delete msg;
    --g_msgs;
    return 0;
}
int drvHdcReuseMsg(struct drvHdcMsg *) { return 0; }
int drvHdcAddMsgBuffer(struct drvHdcMsg *, char *, int) { return 0; }
int halHdcSend(HDC_SESSION, struct drvHdcMsg *, uint64_t, uint32_t) { return 0; }
int halHdcRecv(HDC_SESSION, struct drvHdcMsg *, int, uint64_t, int *count, uint32_t)
{
    Feed &f = g_feed;
    if (f.size - f.pos < 2) {
        return 36;  // nothing more arrives
    }
    size_t n = f.data[f.pos] | static_cast<size_t>(f.data[f.pos + 1]) << 8;
    f.pos += 2;
    if (n > f.size - f.pos) {
        n = f.size - f.pos;
    }
    f.current.assign(f.data + f.pos, f.data + f.pos + n);
    f.pos += n;
    *count = 1;
    return 0;
}
int drvHdcGetMsgBuffer(struct drvHdcMsg *, int, char **buf, int *len)
{
    *buf = reinterpret_cast<char *>(g_feed.current.data());
    *len = static_cast<int>(g_feed.current.size());
    return 0;
}
int drvHdcSessionClose(HDC_SESSION) { return 0; }
int drvHdcClientCreate(HDC_CLIENT *, int, int, int) { return 1; }
int drvHdcClientDestroy(HDC_CLIENT) { return 0; }
int drvHdcSessionConnect(int, int, HDC_CLIENT, HDC_SESSION *) { return 1; }
int drvHdcSetSessionReference(HDC_SESSION) { return 0; }

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // Segments from 17 bytes up, so that messages span many packets.
    g_feed = Feed();
    g_feed.segment = 17u + (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8) % 2048u;
    g_feed.data = data + 2;
    g_feed.size = size - 2;
    DtSessionCtx ctx{nullptr, 2, 0};
    uint8_t *msg = nullptr;
    uint32_t len = 0;
    int r = DtReceiveData(&ctx, &msg, &len);
    if (r == DT_OK) {
        // The first packet's header names the whole message's length.
        uint32_t total = 0;
        memcpy(&total, data + 4, sizeof(total));
        if (msg == nullptr || len != total) {
            __builtin_trap();
        }
        free(msg);
    } else if (msg != nullptr) {
        __builtin_trap();
    }
    if (g_msgs != 0) {
        __builtin_trap();
    }
    return 0;
}

} // extern "C"
