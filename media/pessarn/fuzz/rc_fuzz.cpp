// Fuzzes the rate control's export table. Checking slots (10, 29) and the
// statistics-buffer growth (25) take arbitrary parameter, attribute and GOP
// bytes; what the checks accept goes on into slots 11 and 9, as the encoder
// does. On a live channel of each payload the frame slots (3, 4, 6, 8) take
// arbitrary input records and readback words. Every answer must be a code
// of the module or 0, and every decision made on checked settings must give
// a start QP inside the range handed to the hardware.
//
// Input: records of 64 bytes: op, channel selector, then 62 argument bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <hw/chipregs.h>

#include <linux/module.h>

#include "pessarn.h"
#include "tenmire.h"
#include "ulvaris.h"

namespace {

void **g_t;
long g_live_base;  // the layer's live allocations with the module loaded and no channel

template <typename F>
F *slot(int s)
{
    return reinterpret_cast<F *>(g_t[s]);
}

bool load()
{
    sim_reset();
    struct hw_chipregs regs_ = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs_, SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 1));
    for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire", "ulvaris", "pessarn"})
        if (sim_module_load(m) != 0)
            return false;
    auto table_of = (void *(*)(u32))__symbol_get("cmpi_get_module_func_by_id");
    if (!table_of)
        return false;
    g_t = (void **)table_of(QM_ID_RC);
    __symbol_put("cmpi_get_module_func_by_id");
    g_live_base = sim_live_allocations();
    return g_t != nullptr;
}

bool known(u32 r)
{
    switch (r) {
    case 0: case RC_ERR_CHN_ID: case RC_ERR_ILLEGAL: case RC_ERR_EXIST: case RC_ERR_UNEXIST: case RC_ERR_NULL:
    case RC_ERR_NOT_SUPPORT: case RC_ERR_NOT_PERM: case RC_ERR_NOMEM: case RC_ERR_REV_MODE: case (u32)-1:
        return true;
    default:
        return false;
    }
}
void check(u32 r)
{
    if (!known(r))
        abort();
}

u32 rd32(const uint8_t *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// An attribute from bytes: mostly near the checked ranges, sometimes raw.
void make_attr(const uint8_t *a, rc_user_attr *ua, rc_gop_attr *ga)
{
    static const u32 modes[] = {1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14, 15, 16, 17, 0, 9, 18};
    memset(ua, 0, sizeof(*ua));
    memset(ga, 0, sizeof(*ga));
    ua->rc_mode = modes[a[0] % 17];
    bool raw = a[1] & 0x80;
    for (int k = 0; k < 9; k++)
        ua->w[k] = raw ? rd32(a + 2 + 4 * (k % 6)) : a[2 + k];
    if (!raw) {
        ua->w[0] = 1 + a[2] % 120;  // gop
        ua->w[2] = 1 + a[4] % 60;   // src
        ua->w[3] = 1 + a[5] % 60;   // dst
        ua->w[4] = 2 + a[6] * 40;   // rate
    }
    ga->gop_mode = a[1] % 7;
    for (int k = 0; k < 3; k++)
        ga->w[k] = (s8)a[20 + k];
}

void make_param(const uint8_t *a, venc_rc_param *p)
{
    u32 *w = reinterpret_cast<u32 *>(p);
    for (int k = 0; k < 68; k++)
        w[k] = (a[0] & 1) ? rd32(a + (k % 14) * 4) : a[k % 56] % 60;
    if (a[1] & 1)
        p->first_frame_start_qp = -1;
}

// A channel per payload, created with checked settings, and the external
// mode each one has now (set at creation and by accepted attribute changes).
const u32 kChn[2] = {3, 300};
u32 g_mode[2];

u32 *mode_of(u32 chn)
{
    for (int k = 0; k < 2; k++)
        if (chn == kChn[k])
            return &g_mode[k];
    return nullptr;
}

void ensure_channels(const uint8_t *a)
{
    static const u32 modes[2][7] = {{1, 2, 3, 4, 5, 6, 7}, {11, 12, 13, 14, 15, 16, 17}};
    for (int k = 0; k < 2; k++) {
        rc_user_attr ua = {};
        ua.rc_mode = modes[k][a[k] % 7];
        u32 w[9] = {30, 2, 30, 30, 1500, 5, 10, 1000, 100};
        if (ua.rc_mode % 10 == 6) {
            u32 f[9] = {30, 30, 30, 30, 32, 0};
            memcpy(w, f, sizeof(w));
        }
        if (ua.rc_mode % 10 == 7)
            w[4] = 1;  // QP-map mode
        memcpy(ua.w, w, sizeof(w));
        rc_gop_attr ga = {};
        ga.gop_mode = a[2 + k] % 6;
        ga.w[0] = ga.gop_mode == 1 ? 5 : (ga.gop_mode == 2 || ga.gop_mode == 3 ? 60 : 2);
        ga.w[1] = 1;
        ga.w[2] = 2;
        venc_rc_param p;
        rc_create_info info = {&ua, &ga, 352, 288, &p, 1};
        u32 r = slot<u32(u32, rc_create_info *)>(RC_SLOT_CREATE_CHN)(kChn[k], &info);
        if (r != 0 && r != RC_ERR_EXIST)
            abort();
        g_mode[k] = ua.rc_mode;
    }
}

void frame(u32 chn, const uint8_t *a)
{
    std::vector<u32> pic(128, 0), add(16, 0), fp(32, 0);
    pic[0] = 16 + a[0] * 8;
    pic[1] = 16 + a[1] * 8;
    pic[58] = rd32(a + 2);
    add[10] = a[6] % 4;
    rc_frame_start_in in = {pic.data(), (a[7] & 1) ? add.data() : nullptr, a[8] % 13u};
    rc_frame_start_out so = {};
    check(slot<u32(u32, rc_frame_start_in *, rc_frame_start_out *)>(RC_SLOT_START_ONE_FRAME)(chn, &in, &so));
    fp[2] = a[9] & 1;
    fp[3] = a[10];
    fp[17] = (a[11] % 16) == 0;
    for (int k = 18; k < 22; k++)
        fp[k] = a[12 + k - 18] % 52;
    // A codec's own values give a range (minimum not above maximum); a frame
    // encoded again after one keeps that range.
    if (fp[21] > fp[20])
        std::swap(fp[20], fp[21]);
    rc_frame_decide_in din = {rd32(a + 16), fp.data(), (a[7] & 2) ? a[20] % 13u : so.frame_type, a[21] & 1u,
                              a[22] & 1u};
    rc_frame_decide_out dout = {};
    check(slot<u32(u32, rc_frame_decide_in *, rc_frame_decide_out *)>(RC_SLOT_START_ONE_FRAME2)(chn, &din, &dout));
    u32 regs[RC_REG_IMAGE_WORDS] = {}, req = a[23];
    check(slot<u32(u32, u32 *, u32 *)>(RC_SLOT_CONFIG_HW)(chn, regs, &req));
    if (fp[17] == 0 && din.frame_type == so.frame_type && (fp[3] <= 51)) {
        u32 sq = (regs[19] >> 10) & 0x3F, mn = regs[20] & 0x3F, mx = (regs[20] >> 8) & 0x3F;
        if (sq < mn || sq > mx)
            abort();
    }
    static std::vector<u32> rb(RC_READBACK_WORDS);
    for (u32 k = 0; k < RC_READBACK_WORDS; k++)
        rb[k] = (k * 2654435761u) ^ rd32(a + 24 + (k % 8) * 4);
    std::vector<u32> frec(16), srec(RC_STAT_REC_WORDS);
    rc_read_req rq = {};
    rq.want_hist = a[56] & 1;
    rq.frame_rec = (a[56] & 2) ? nullptr : frec.data();
    rq.stat_rec = (a[56] & 4) ? nullptr : srec.data();
    check(slot<u32(u32, const u32 *, rc_read_req *, u32)>(RC_SLOT_READ_HW)(chn, rb.data(), &rq, a[57] % 5));
    rc_frame_result res = {};
    res.encode_state = (a[58] & 1) ? 0xFF : a[59];
    res.lost_int = a[60] % 8 == 0;
    res.overflow = a[61];
    res.buf_size = rd32(a + 40);
    rc_frame_end_out eo = {};
    check(slot<u32(u32, rc_frame_result *, rc_frame_end_out *)>(RC_SLOT_END_ONE_FRAME)(chn, &res, &eo));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    ensure_channels(data);
    for (size_t at = 4; at + 64 <= size && at < 4 + 64 * 24; at += 64) {
        const uint8_t *a = data + at;
        u32 chn = (a[1] & 0x40) ? rd32(a + 2) % 1024 : kChn[a[1] & 1];
        rc_user_attr ua;
        rc_gop_attr ga;
        switch (a[0] % 6) {
        case 0: {
            venc_rc_param p;
            make_param(a + 2, &p);
            make_attr(a + 30, &ua, &ga);
            u32 r = slot<u32(venc_rc_param *, rc_user_attr *, rc_gop_attr *)>(RC_SLOT_CHECK_PARAM)(&p, &ua, &ga);
            check(r);
            // As the encoder does, a record goes into a channel only after
            // the check for that channel's own mode accepted it (the set
            // translates with the channel's mode and checks no range); a
            // channel without a context answers with its code.
            const u32 *m = mode_of(chn);
            if (r == 0 && chn < RC_MAX_CHN && (!m || *m == ua.rc_mode))
                check(slot<u32(u32, venc_rc_param *)>(RC_SLOT_SET_PARAM)(chn, &p));
            break;
        }
        case 1: {
            make_attr(a + 2, &ua, &ga);
            u32 r = slot<u32(u32, rc_user_attr *, rc_gop_attr *)>(RC_SLOT_CHECK_ATTR)(chn, &ua, &ga);
            check(r);
            rc_attr_record rec = {};
            rec.width = (a[40] & 1) ? 352 : 16 + a[41] * 8;
            rec.height = 288;
            rec.rc_attr = ua;
            rec.gop_attr = ga;
            check(slot<u32(u32, rc_attr_record *)>(RC_SLOT_ALLOC_STAT_FIFO_BUF)(chn, &rec));
            if (r == 0) {
                u32 s9 = slot<u32(u32, rc_attr_record *, u32)>(RC_SLOT_SET_ATTR)(chn, &rec, a[42] & 1);
                check(s9);
                if (s9 == 0 && mode_of(chn))
                    *mode_of(chn) = ua.rc_mode;
            }
            if (a[43] & 1)
                check(slot<u32(u32)>(RC_SLOT_FREE_STAT_FIFO_BUF)(chn));
            break;
        }
        case 2:
        case 3:
        case 4:
            if (chn < RC_MAX_CHN)
                frame(chn, a + 2);
            break;
        default:
            check(slot<u32(u32, u32)>(RC_SLOT_REQUEST_IDR)(chn, a[2] & 1));
            check(slot<u32(u32)>(RC_SLOT_RESET_CHN)(chn));
            break;
        }
    }
    for (u32 c : kChn)
        slot<u32(u32)>(RC_SLOT_DESTROY_CHN)(c);
    // With both channels gone every block the module took is back: a
    // context, ring or statistics buffer left behind is a leak (the layer
    // tracks its blocks, so the leak checker would see them as reachable).
    if (sim_live_allocations() != g_live_base)
        abort();
    // The layer keeps every log line for the tests that look for one; the
    // module's error lines would pile up over a long run.
    sim_printk_clear();
    return 0;
}
