// Fuzzes the inter-core packets' receive path: the low-power core's model
// sends the input as a packet on one of its receive mailboxes, and the
// packet goes through the mailbox driver's interrupt and tasklet to the
// channel's answer matching (raw, version-1 with its CRC check, version-2)
// or to the receivers registered on the channel.
//
// Send channels 12 (raw), 13 (version 1) and 14 (version 2) are left
// waiting for answers that never came, so packets are matched against
// their requests. Input: a mode byte, then up to 32 packet bytes.
//   bits 0-1  receive mailbox 0..2 (channels 8..10), or 3 (no channel)
//   bits 2-3  the packet's head copies the request of channel 12, 13 or
//             14 (0: left as it is)
//   bit 4     a version-1 packet gets its correct CRC
//   bit 5     a synchronous request goes out on the chosen channel while
//             the packet is on its way (the packet is the answer or not)
//   bits 6-7  the peer writes 8, 1, 3 or 6 data words
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fornish_fixture.h"
#include "mestral.h"

#include <linux/module.h>
#include <sim/fuzz.h>

namespace {

hw_ipc_model *g_blk[2];
fn_rx_rec g_rec[3];

struct icm_api {
    decltype(&icm_msg_send_sync) sync;
    decltype(&icm_rx_register) rx_register;
    decltype(&icm_rx_unregister) rx_unregister;
    decltype(&icm_crc16) crc16;
};
icm_api g_api;

// Requests of the send channels, as the caller hands them in.
const u32 kRaw[1] = {0x00002A01};
const u8 kV1[8] = {0x43, 0x21, 0, 0, 0, 2, 1, 2};
const u32 kV2[2] = {(4u << 10) | 0x45, 7};
struct request {
    u32 chan;
    const u32 *msg;
    u32 len;
    u8 head[2];  // the first two bytes of the packet that went out
};
const request kRequests[3] = {
    {12, kRaw, 1, {0x01, 0x2A}},
    {13, (const u32 *)kV1, 2, {0x43, 0x21}},
    {14, kV2, 2, {0x45, 0x10}},
};

template <typename F> F sym(const char *name)
{
    F f = reinterpret_cast<F>(__symbol_get(name));
    if (f != nullptr)
        __symbol_put(name);
    return f;
}

bool fail(const char *what)
{
    fprintf(stderr, "%s failed\n", what);
    for (const sim_log_line &l : sim_printk_lines())
        fprintf(stderr, "  %s\n", l.text.c_str());
    return false;
}

bool load()
{
    sim_reset();
    if (sim_module_load("sarnvik") != 0 || sim_module_load("fornish") != 0)
        return fail("loading sarnvik and fornish");
    if (!fornish_models_create(0, g_blk))
        return fail("creating the IPC models");
    if (sim_of_load_string(fornish_fixture_text("ipc_dt_dev0.txt").c_str()) != 0)
        return fail("probing block 0");
    if (sim_module_load("mestral", "chan_versions=9:1,10:2,13:1,14:2") != 0)
        return fail("loading mestral");
    g_api.sync = sym<decltype(g_api.sync)>("icm_msg_send_sync");
    g_api.rx_register = sym<decltype(g_api.rx_register)>("icm_rx_register");
    g_api.rx_unregister = sym<decltype(g_api.rx_unregister)>("icm_rx_unregister");
    g_api.crc16 = sym<decltype(g_api.crc16)>("icm_crc16");
    if (!g_api.sync || !g_api.rx_register || !g_api.rx_unregister || !g_api.crc16)
        return fail("finding mestral's exports");
    for (unsigned k = 0; k < 3; k++) {
        g_rec[k].nb.notifier_call = fn_rx_record;
        if (g_api.rx_register(0, 8 + k, 0, &g_rec[k].nb) != 0)
            return fail("registering the receivers");
    }
    // Three unanswered requests per channel: each is left waiting, and
    // later waits are the short ones.
    u32 ack[8];
    for (const request &r : kRequests)
        for (int i = 0; i < 3; i++)
            if (g_api.sync(r.chan, r.msg, r.len, ack, 8) != -ETIMEDOUT)
                return fail("leaving a request unanswered");
    return true;
}

void unload()
{
    for (unsigned k = 0; k < 3; k++)
        g_api.rx_unregister(0, 8 + k, 0, &g_rec[k].nb);
    sim_run_pending();
    sim_module_unload_all();
    fornish_models_destroy(g_blk);
    sim_reset();
}

}  // namespace

// Before the first input, so the stack's own allocations are not taken for
// an input's leaks.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    u8 mode = data[0];
    unsigned mbox = mode & 3;
    unsigned aim = (mode >> 2) & 3;
    static const unsigned kWords[4] = {8, 1, 3, 6};
    unsigned words = kWords[mode >> 6];
    u32 pkt[8] = {};
    u8 *b = (u8 *)pkt;
    memcpy(b, data + 1, size - 1 < sizeof(pkt) ? size - 1 : sizeof(pkt));
    const request *req = aim ? &kRequests[aim - 1] : nullptr;
    if (req) {
        b[0] = req->head[0];
        b[1] = req->head[1];
    }
    if ((mode & 16) && b[7] <= 22) {
        u16 crc = g_api.crc16(b, (u16)(8 + b[7]));
        b[30] = (u8)crc;
        b[31] = (u8)(crc >> 8);
    }
    unsigned before = hw_ipc_peer_acks(g_blk[0], mbox);
    // The peer sends after a virtual millisecond; a request made meanwhile
    // is waiting when the packet arrives.
    bool with_request = (mode & 32) && req != nullptr;
    hw_ipc_peer_send(g_blk[0], mbox, 8, mbox, pkt, words, (mode & 32) ? 1000000 : 0);
    if (with_request) {
        u32 ack[8];
        g_api.sync(req->chan, req->msg, req->len, ack, 1 + (unsigned)(b[2] % 8));
    }
    if (!fn_wait([&] { return hw_ipc_peer_acks(g_blk[0], mbox) > before; }, 60000)) {
        fprintf(stderr, "the packet on mailbox %u was never acknowledged\n", mbox);
        abort();
    }
    sim_run_pending();
    static unsigned n;
    if (++n % 256 == 0)
        sim_printk_clear();
    return 0;
}
