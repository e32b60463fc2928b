// Fuzzes the JPEG encoder's export table on the core model: channels
// created with any attributes (in every buffer mode), attribute, parameter,
// Huffman, compaction, channel and module parameter records, user data
// from the process's memory (or an address it does not map), pictures with
// any descriptor through the whole road, frame starts with any start record
// and descriptor and interrupt ends with any record and status words
// outside the road, fetches and releases of any pack, the queries, the
// proc entry and the device manager's fault scan with any buffer. Every
// answer must be 0, 1, -1 or one of the module's codes; the stack stays
// sound for the next input.
//
// Input: operations, each an op byte, a channel byte, a patch count and
// that many patches of six bytes (offset, value) applied to a valid record
// of the operation's kind; a few take further bytes of the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The stack first: the kernel's headers after the standard library's.
#include "jpege_stack.h"

#include <sim/fuzz.h>
#include <sim/kernel.h>
#include <sim/user_fixed.h>
// After the stack: it brings the kernel's min and max.
#include "cadwenor_ctl.h"

using namespace jpegetest;

namespace {

stack::Stack g_st;
uint8_t *g_user;  // the process's pages: records, user data, pictures
constexpr size_t kUser = 1u << 20;
// Each channel id's buffer in mode 1, and the zero-copy output buffers.
constexpr unsigned kIds = 12;
constexpr unsigned long kCallerBuf = 0x500000000ul, kZcBuf = 0x520000000ul;
constexpr size_t kCallerSlot = 4u << 20, kCallerLen = kIds * kCallerSlot, kZcLen = 4u << 20;
Picture g_pic[2];
// What the video encoder's descriptors point at in its own memory: the
// overlay record and, for a start outside the road, the zero-copy output.
u32 g_osd[16];
uint8_t g_zc_out[64 * 1024];

// The kernel pointers of a descriptor are the video encoder's, never a
// process's: they stay pointers to its records.
void own_pointers(jpege_frame_info &d, bool zc)
{
    d.osd_info = d.osd_present ? (u64)(uintptr_t)g_osd : 0;
    if (zc) {
        d.zc_virt = (u64)(uintptr_t)g_zc_out;
        d.zc_phys = 0x10000000ull;
        d.zc_size %= sizeof(g_zc_out) + 1;
    }
}

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t u8() { return n ? (n--, *p++) : 0; }
    uint16_t u16() { return (uint16_t)(u8() | u8() << 8); }
    uint32_t u32() { return (uint32_t)u16() | (uint32_t)u16() << 16; }
};

// Up to eight (offset, value) patches over a record of `len` bytes.
void patch(Reader &r, void *rec, size_t len)
{
    unsigned k = r.u8() % 9;
    for (unsigned i = 0; i < k; i++) {
        size_t off = r.u16() % len;
        uint32_t v = r.u32();
        size_t w = len - off < 4 ? len - off : 4;
        memcpy((uint8_t *)rec + off, &v, w);
    }
}

const s32 kChnIds[kIds] = {0, 1, 2, 3, 255, 256, 257, 511, 512, -1, 0x7FFFFFFF, 1000};

bool known(u32 r)
{
    if (r == 0 || r == 1 || (s32)r == -1 || (s32)r == -22)
        return true;
    return (r & 0xFFFFFF00u) == 0xA00B8000u || (r & 0xFFFFFF00u) == 0xA0088000u;
}
void check(u32 r, const char *what)
{
    if (!known(r)) {
        fprintf(stderr, "%s answered 0x%x\n", what, r);
        abort();
    }
}

jpege_chn_attr base_attr(u32 w, u32 h, u32 mode)
{
    jpege_chn_attr a{};
    a.max_pic_width = a.pic_width = w;
    a.max_pic_height = a.pic_height = h;
    a.buf_mode = mode;
    a.buf_size = (u32)((((w + 15) & ~15u) * ((h + 15) & ~15u) * 2 + 63) & ~63u);
    return a;
}

bool load()
{
    if (!stack::load(g_st, 2, false, true))
        return false;
    g_st.proc->enter();
    g_user = g_st.proc->alloc(kUser);
    if (!g_st.map_fixed(kCallerBuf, kCallerLen) || !g_st.map_fixed(kZcBuf, kZcLen)) {
        fprintf(stderr, "no fixed mappings\n");
        return false;
    }
    g_pic[0] = synthetic_picture(1, 48, 32);
    g_pic[1] = synthetic_picture(2, 33, 17);
    return true;
}

void unload() { stack::unload(g_st); }

// Fetches and releases what waits on the channel.
void drain(s32 chn)
{
    for (int i = 0; i < 8; i++) {
        venc_stream_pack pk{};
        static uint8_t buf[1u << 20];
        u32 n = 0;
        int g = JPEGE_STACK_SYM(mtest_venc_get)(chn, &pk, buf, sizeof(buf), &n);
        if (g == -EAGAIN || g == -ENOENT)
            return;
        if (g == 0)
            check((u32)JPEGE_STACK_SYM(mtest_venc_put)(chn, &pk), "put");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r{data, size};
    g_st.proc->enter();
    auto &st = g_st;
    for (int ops = 0; r.n && ops < 24; ops++) {
        uint8_t op = r.u8();
        unsigned ci = r.u8() % kIds;
        s32 chn = kChnIds[ci];
        switch (op % 16) {
        case 0: {  // create, with attributes of any kind
            u32 mode = r.u8() % 3;
            jpege_chn_attr a = base_attr(16 + r.u8() % 200, 16 + r.u8() % 200, mode);
            patch(r, &a, sizeof(a));
            // Buffers stay within what the process mapped.
            u32 limit = a.buf_mode == JPEGE_BUF_CALLER ? 1u << 20 : 4u << 20;
            if (a.buf_size > limit)
                a.buf_size %= limit;
            u32 ulen = 0;
            u64 ubuf = 0;
            if (a.buf_mode == JPEGE_BUF_CALLER) {
                ulen = (((a.buf_size + 4095) & ~4095u) + 2103080u + 4095) & ~4095u;
                ubuf = kCallerBuf + ci * kCallerSlot;
            }
            int c = JPEGE_STACK_SYM(mtest_venc_create)(chn, &a, ubuf, ulen);
            if (c != -EBUSY && c != -EFAULT && c != -ENOMEM)
                check((u32)c, "create");
            break;
        }
        case 1:
            if (JPEGE_STACK_SYM(mtest_venc_destroy)(chn) == -ENOENT)
                check(JPEGE_STACK_SLOT(st, JPEGE_DESTROY_CHN, jpege_destroy_chn)(chn), "destroy");
            break;
        case 2: {  // attributes: get, change, set; the check slot too
            jpege_chn_attr a = base_attr(64, 48, 0);
            JPEGE_STACK_SLOT(st, JPEGE_GET_CHN_ATTR, jpege_get_chn_attr)(chn, &a);
            patch(r, &a, sizeof(a));
            check(JPEGE_STACK_SLOT(st, JPEGE_CHECK_ATTR, jpege_check_attr)(chn, &a), "check attr");
            check(JPEGE_STACK_SLOT(st, JPEGE_SET_CHN_ATTR, jpege_set_chn_attr)(chn, &a), "set attr");
            break;
        }
        case 3: {
            jpege_param p{};
            check(JPEGE_STACK_SLOT(st, JPEGE_GET_PARAM, jpege_get_param)(chn, &p), "get param");
            patch(r, &p, sizeof(p));
            check(JPEGE_STACK_SLOT(st, JPEGE_SET_PARAM, jpege_set_param)(chn, &p), "set param");
            break;
        }
        case 4: {
            jpege_huffman_param h{};
            check(JPEGE_STACK_SLOT(st, JPEGE_GET_HUFFMAN_PARAM, jpege_get_huffman_param)(chn, &h), "get huffman");
            patch(r, &h, sizeof(h));
            check(JPEGE_STACK_SLOT(st, JPEGE_SET_HUFFMAN_PARAM, jpege_set_huffman_param)(chn, &h), "set huffman");
            break;
        }
        case 5: {
            jpege_compact_param c{{r.u32(), r.u32()}};
            check(JPEGE_STACK_SLOT(st, JPEGE_SET_COMPACT_PARAM, jpege_set_compact_param)(chn, &c), "compact");
            jpege_chn_param p{};
            check(JPEGE_STACK_SLOT(st, JPEGE_GET_CHN_PARAM, jpege_get_chn_param)(chn, &p), "get chn param");
            patch(r, &p, sizeof(p));
            check(JPEGE_STACK_SLOT(st, JPEGE_SET_CHN_PARAM, jpege_set_chn_param)(chn, &p), "set chn param");
            break;
        }
        case 6: {
            u32 dev = r.u8() % 4, vf = r.u8() % 12;
            jpege_mod_param p{};
            check(JPEGE_STACK_SLOT(st, JPEGE_GET_MOD_PARA, jpege_get_mod_para)(dev, vf, &p), "get mod param");
            patch(r, &p, sizeof(p));
            check(JPEGE_STACK_SLOT(st, JPEGE_SET_MOD_PARA, jpege_set_mod_para)(dev, vf, &p), "set mod param");
            if (r.u8() & 1)
                check(JPEGE_STACK_SLOT(st, JPEGE_RESET_MOD_PARA, jpege_reset_mod_para)(dev, vf), "reset mod param");
            u32 flag = 0;
            check(JPEGE_STACK_SLOT(st, JPEGE_GET_CLEAR_STREAM_BUF_FLAG, jpege_get_clear_stream_buf_flag)(dev, vf,
                                                                                                        &flag),
                  "clear flag");
            break;
        }
        case 7: {  // user data from the process's memory or an unmapped address
            u32 len = r.u16() % 1100;
            uint8_t seed = r.u8();
            for (u32 i = 0; i < len; i++)
                g_user[i] = (uint8_t)(seed + i * 7);
            const void *src = seed & 0x80 ? (const void *)(uintptr_t)0x10 : g_user;
            check(JPEGE_STACK_SLOT(st, JPEGE_INSERT_USER_DATA, jpege_insert_user_data)(chn, src, len), "user data");
            break;
        }
        case 8: {  // a picture through the road
            const Picture &p = g_pic[r.u8() & 1];
            jpege_frame_info d = place_picture(p, g_user + 4096);
            patch(r, &d, sizeof(d));
            u32 q = r.u8() % 5, dcf = r.u8() % 2;
            u8 seq = r.u8() % 2;
            own_pointers(d, false);
            if (d.zc_size) {
                d.zc_size %= (u32)kZcLen;
                d.zc_phys = kZcBuf;
            }
            if (r.u8() % 8 == 0)
                hw_engine_inject(st.model, r.u8() % 2, (hw_engine_fault)(1 + r.u8() % 3));
            if (JPEGE_STACK_SYM(mtest_venc_send)(chn, &d, q, dcf, seq) == 0)
                JPEGE_STACK_SYM(mtest_venc_wait)(chn, 1, 30000);
            drain(chn);
            break;
        }
        case 9: {  // a frame start and an interrupt end outside the road
            jpege_frame_info d = place_picture(g_pic[0], g_user + 4096);
            patch(r, &d, sizeof(d));
            own_pointers(d, true);
            jpege_start_rec s{};
            patch(r, &s, sizeof(s));
            s.pic = (u64)(uintptr_t)&d;
            s32 sr = JPEGE_STACK_SLOT(st, JPEGE_START_ONE_FRAME, jpege_start_one_frame)(chn, &s);
            check((u32)sr, "start");
            u32 info[8] = {};
            for (u32 &w : info)
                w = r.u32();
            info[3] %= 20;
            jpege_int_rec ir{};
            patch(r, &ir, sizeof(ir));
            ir.info = (u64)(uintptr_t)info;
            check((u32)JPEGE_STACK_SLOT(st, JPEGE_INT_PROCESS, jpege_int_process)(chn, 1, &ir), "int");
            if (r.u8() & 1)
                check((u32)JPEGE_STACK_SLOT(st, JPEGE_PROC_STREAM_BUF_FOR_MPF, jpege_proc_stream_buf_for_mpf)(chn),
                      "mpf");
            drain(chn);
            break;
        }
        case 10: {  // fetch and release of any pack
            venc_stream_pack pk{};
            u64 ref = 0;
            jpege_zc_buf zc{};
            u32 g = (r.u8() & 1) ? JPEGE_STACK_SLOT(st, JPEGE_GET_BIT_STREAM, jpege_get_bit_stream)(chn, &pk, &ref, &zc)
                                 : JPEGE_STACK_SLOT(st, JPEGE_SET_ERR_PACK, jpege_set_err_pack)(chn, &pk, &ref, &zc);
            check(g, "get");
            patch(r, &pk, sizeof(pk));
            check(JPEGE_STACK_SLOT(st, JPEGE_PUT_BIT_STREAM, jpege_put_bit_stream)(chn, &pk), "put");
            break;
        }
        case 11: {  // queries with any sizes
            u32 w = r.u16(), h = r.u16(), fmt = r.u8() % 12;
            check(JPEGE_STACK_SLOT(st, JPEGE_GET_JPEG_STREAM_BUF_STAT, jpege_get_jpeg_stream_buf_stat)(chn, w, h, fmt,
                                                                                                      r.u8() & 1),
                  "room");
            check(JPEGE_STACK_SLOT(st, JPEGE_CHECK_BUFFER_SIZE, jpege_check_buffer_size)(chn, w, h, fmt), "size");
            jpege_stream_info si{};
            check(JPEGE_STACK_SLOT(st, JPEGE_GET_STREAM_INFO, jpege_get_stream_info)(chn, &si), "info");
            u8 adv[64];
            check(JPEGE_STACK_SLOT(st, JPEGE_GET_STREAM_ADVANCE_INFO, jpege_get_stream_advance_info)(chn, adv),
                  "advance info");
            u32 id = r.u32();
            check(JPEGE_STACK_SLOT(st, JPEGE_SET_UNIQUE_ID, jpege_set_unique_id)(chn, id), "set id");
            check(JPEGE_STACK_SLOT(st, JPEGE_GET_UNIQUE_ID, jpege_get_unique_id)(chn, &id), "get id");
            break;
        }
        case 12: {
            uint8_t what = r.u8();
            if (what & 1)
                check(JPEGE_STACK_SLOT(st, JPEGE_RESET_CHN, jpege_reset_chn)(chn), "reset");
            if (what & 2) {
                static jpege_profiling prof;
                check((u32)JPEGE_STACK_SLOT(st, JPEGE_PROFILING_DATA, jpege_profiling_data)(&prof), "profiling");
            }
            if (what & 4)
                JPEGE_STACK_SLOT(st, JPEGE_UPDATE_INT_ERR_RECORD, jpege_update_int_err_record)((u32)chn,
                                                                                             (s32)(int8_t)r.u8());
            if ((what & 0x38) == 0x38)
                check(JPEGE_STACK_SLOT(st, JPEGE_SYS_RESET_CHN, jpege_sys_reset_chn)(), "sys reset");
            break;
        }
        case 13: {  // the fault scan with any buffer
            dms_sensor_event_data d{};
            d.event_count = r.u8();
            patch(r, &d, sizeof(d));
            d.event_count %= DMS_MAX_EVENT_NUM + 4;
            int s = cadwenor_test::scan(r.u8() & 1 ? "JPEGE_1" : "JPEGE_0", 0xC0, &d);
            if (s != 0 && s != -22 && s != -ENOENT && s != -EINVAL)
                abort();
            if (d.event_count > DMS_MAX_EVENT_NUM + 4)
                abort();
            break;
        }
        default: {
            std::string text;
            sim_read_file("/proc/umap/jpege", &text);
            break;
        }
        }
    }
    return 0;
}
