#pragma once
// The modules the memory RAS module stands on, loaded in the device's order
// (sarnvik, fornish, mestral, umbrast, then the outside stand-ins), over
// models of the IPC blocks of devices 0 and 1. On block 0 of each device the
// low-power core answers requests on channel 12 (mailbox 4, answers on
// mailbox 0 = channel 8) as the test sets it, and plays remote processor 10,
// which reports on mailbox 2. Used by the tests, the fuzz program and the
// benchmark.
#include <atomic>
#include <cstring>
#include <mutex>

#include "fornish_fixture.h"

#include <linux/module.h>

namespace salvoth_test {

// CRC-16 with the MODBUS parameters, bit by bit.
inline u16 crc_modbus(const u8 *p, size_t n)
{
    u16 crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (u16)((crc >> 1) ^ 0xA001) : (u16)(crc >> 1);
    }
    return crc;
}

constexpr unsigned kLpTxMbox = 4;   // channel 12: requests to the low-power core
constexpr unsigned kLpRxMbox = 0;   // channel 8: its answers
constexpr unsigned kRp10Mbox = 2;   // remote processor 10's mailbox
constexpr unsigned kLpSrcBit = 8;   // the low-power core's CPU bit
constexpr unsigned kRp10DesBit = 2; // the ACPU bit of mailbox 2

// What the low-power core does with a request of the DDR information.
enum lp_mode {
    LP_ANSWER = 0,    // the request's command bytes, error code 0, the table's data
    LP_ERROR = 1,     // the same with the error code set
    LP_WRONG_CMD = 2, // cmd_type0 2 in place of the request's
    LP_SILENT = 3,    // no answer
    LP_RAW = 4,       // the 8 words in `raw`, as they are
};

struct lp_peer {
    std::mutex lock;
    lp_mode mode = LP_ANSWER;
    u32 base[5] = {};
    u8 manu[24] = {};
    u32 err_code = 0;
    u32 raw[8] = {};
    std::atomic<unsigned> requests{0};
    u32 last_request[8] = {};

    void set(lp_mode m, u32 err = 0)
    {
        std::lock_guard<std::mutex> g(lock);
        mode = m;
        err_code = err;
    }
};

// Runs on the model's thread for every request sent on mailbox 4.
inline unsigned lp_peer_reply(void *ctx, unsigned, const uint32_t *req, unsigned nreq, unsigned, uint32_t *ans)
{
    auto *p = static_cast<lp_peer *>(ctx);
    std::lock_guard<std::mutex> g(p->lock);
    memset(p->last_request, 0, sizeof(p->last_request));
    memcpy(p->last_request, req, (nreq < 8 ? nreq : 8) * 4);
    p->requests++;
    if (p->mode == LP_SILENT)
        return 0;
    if (p->mode == LP_RAW) {
        memcpy(ans, p->raw, sizeof(p->raw));
        return 8;
    }
    u8 *a = reinterpret_cast<u8 *>(ans);
    const u8 *r = reinterpret_cast<const u8 *>(req);
    memset(a, 0, 32);
    a[0] = r[0];
    a[1] = p->mode == LP_WRONG_CMD ? 2 : r[1];
    a[2] = r[3];  // back to the requester
    a[3] = r[2];
    u32 err = p->mode == LP_ERROR ? p->err_code : 0;
    memcpy(a + 4, &err, 4);
    if (r[0] == 101)
        memcpy(a + 8, p->manu, sizeof(p->manu));
    else
        memcpy(a + 8, p->base, sizeof(p->base));
    return 8;
}

// Counts remote processor 10's messages after every other receiver on the
// channel has run (it is registered with the lowest priority).
struct rp10_watch {
    struct notifier_block nb;
    std::atomic<unsigned> seen{0};
};
inline int rp10_watch_call(struct notifier_block *nb, unsigned long, void *)
{
    container_of(nb, rp10_watch, nb)->seen++;
    wake_up_all(&fornish_model_wq());
    return 0;
}

struct salvoth_stack {
    hw_ipc_model *blk[2][2] = {};
    lp_peer lp[2];
    rp10_watch watch[2];
    u32 probed = 0;

    // Loads the messaging modules with the IPC blocks of the first `probe`
    // devices described; false (with the reason on stderr) on a failure.
    bool up(u32 probe = 2)
    {
        static const char *const kFixtures[2] = {"ipc_dt_dev0.txt", "ipc_dt_dev1.txt"};
        if (sim_module_load("sarnvik") != 0 || sim_module_load("fornish") != 0)
            return failed("loading sarnvik and fornish");
        for (u32 d = 0; d < 2; d++) {
            if (!fornish_models_create(d, blk[d]))
                return failed("creating the IPC models");
            hw_ipc_peer p;
            p.reply_mbox = (int)kLpRxMbox;
            p.reply = lp_peer_reply;
            p.reply_ctx = &lp[d];
            hw_ipc_set_peer(blk[d][0], kLpTxMbox, p);
        }
        for (u32 d = 0; d < probe; d++)
            if (sim_of_load_string(fornish_fixture_text(kFixtures[d]).c_str()) != 0)
                return failed("probing the IPC blocks");
        probed = probe;
        if (sim_module_load("mestral") != 0 || sim_module_load("umbrast") != 0)
            return failed("loading mestral and umbrast");
        auto reg = reinterpret_cast<decltype(&rproc_rx_register)>(__symbol_get("rproc_rx_register"));
        if (reg == nullptr)
            return failed("finding rproc_rx_register");
        __symbol_put("rproc_rx_register");
        for (u32 d = 0; d < probe; d++) {
            memset(&watch[d].nb, 0, sizeof(watch[d].nb));
            watch[d].nb.notifier_call = rp10_watch_call;
            watch[d].nb.priority = -100;
            if (reg(d, 10, &watch[d].nb) != 0)
                return failed("watching remote processor 10");
        }
        return true;
    }
    // After every module is unloaded.
    void down()
    {
        for (u32 d = 0; d < 2; d++)
            fornish_models_destroy(blk[d]);
    }
    // Remote processor 10 of `dev` sends the 8 words; returns once every
    // receiver on the channel has seen them.
    bool rp10_send(u32 dev, const u32 words[8])
    {
        unsigned before = watch[dev].seen.load();
        hw_ipc_peer_send(blk[dev][0], kRp10Mbox, kLpSrcBit, kRp10DesBit, words, 8);
        return fn_wait([&] { return watch[dev].seen.load() > before; }, 60000);
    }
    // The uncorrectable-error report of remote processor 10.
    static void uecc_report(u32 words[8], u32 exception_id = 0xa8193248U)
    {
        memset(words, 0, 32);
        u8 *b = reinterpret_cast<u8 *>(words);
        b[0] = 7;
        b[1] = 3;
        b[2] = 0;
        b[3] = 4;
        memcpy(b + 4, &exception_id, 4);
    }

private:
    static bool failed(const char *what)
    {
        fprintf(stderr, "salvoth stack: %s failed\n", what);
        for (const sim_log_line &l : sim_printk_lines())
            fprintf(stderr, "  %s\n", l.text.c_str());
        return false;
    }
};

}  // namespace salvoth_test
