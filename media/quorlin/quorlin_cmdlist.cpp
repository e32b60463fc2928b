// Command lists: every output of a task written as a chain of nodes in the
// core's slice of the channel's command buffer, run by one start.
#include <linux/module.h>
#include <linux/string.h>

#include "quorlin_internal.h"

// Builds a chain of register-write nodes in a caller's memory slice and starts it on a core.
// vpc_hal_config_cmdlist resets the slice, then adds a node per output and lets write_record
// append its register words through a writer, whose error flags are checked after the loop. Links
// are filled in a second pass, because a link holds the address and final size of the node after
// it. The resulting job describes the first node and the shared high address bits, and
// vpc_hal_start_cmdlist puts it into a core's registers.
#define LINK_WORDS 32u

static u64 slice_end(const struct vpc_cmdbuf_ctx *c) { return c->vbase + c->size; }

void vpc_cmdlist_reset_cmdbuf(struct vpc_cmdbuf_ctx *c)
{
    // Clears the bookkeeping alone; old nodes stay in memory until new ones overwrite them. A list
    // the hardware still reads from this slice must have finished before the next build.
    c->first = c->last = NULL;
    c->wpos = c->vbase;
}

// Appends a node at the write position rounded up to 128 bytes: its
// header, then a link area of pad words. Null when it does not fit.
static struct vpc_cmdlist_node *vpc_cmdlist_add_cmdnode(struct vpc_cmdbuf_ctx *c)
{
    // With wpos at 0x1010 the node goes to 0x1080. The comparison with vbase catches an address
    // that wrapped in the rounding. Room is asked for the header and the link area alone; the
    // register words are checked one by one as they are written.
    u64 at = (c->wpos + 127) & ~127ULL;
    if (at < c->vbase || at + 128 + LINK_WORDS * 4 > slice_end(c))
        return NULL;
    auto *n = (struct vpc_cmdlist_node *)(uintptr_t)at;
    memset(n, 0, 128);
    n->data = (u32 *)(uintptr_t)(at + 128);
    // Words that fill_link leaves alone keep this value: 8 to 11, 30 and 31 in all nodes, and also
    // 0 to 7 in the last one.
    for (u32 i = 0; i < LINK_WORDS; i++)
        n->data[i] = VPC_PAD_WORD;
    n->wpos = n->data + LINK_WORDS;
    // Counted from data on, so the link area is included and the header is not, which is the span
    // the hardware is given.
    n->bytes = 128;
    n->next = NULL;
    if (c->last)
        c->last->next = n;
    else
        c->first = n;
    c->last = n;
    c->wpos = (u64)(uintptr_t)n->wpos;
    return n;
}

// A node carries the low bits of its addresses only (bits 33:2 of the
// ports'); bits 63:34 come from the read and write window words the start
// programs once for the whole list, from its last output. An address in
// another 16 GiB window would reach memory at the same offset of the
// programmed one, so it fails the build.
struct writer {
    struct vpc_cmdbuf_ctx *c;
    struct vpc_cmdlist_node *n;
    // Sticky, like split: the helpers return nothing and the build looks at both flags after the
    // outputs are written.
    bool overflow;
    u64 out_win, in_win;  // bits 63:34 the start programs
    bool split;           // an address outside its window
};

static void check_window(struct writer *w, u64 addr, u64 win)
{
    if ((addr >> 34) != win)
        w->split = true;
}

// One word at the node's write position; a word past the slice's end is
// not placed and fails the build.
static void vpc_cmdlist_set_reg_value(struct writer *w, u32 word)
{
    // Tests the end of the word, so wpos can reach the slice's end but not pass it. A dropped word
    // is not counted in bytes.
    if ((u64)(uintptr_t)(w->n->wpos + 1) > slice_end(w->c)) {
        w->overflow = true;
        return;
    }
    *w->n->wpos++ = word;
    w->n->bytes += 4;
}

static void put(struct writer *w, u32 off, u32 v)
{
    vpc_cmdlist_set_reg_value(w, off);
    vpc_cmdlist_set_reg_value(w, v);
}

static void put_n(struct writer *w, u32 header, const u32 *v, u32 n)
{
    // The header has the word count less one in its top byte and the first offset below it:
    // 0x02010A30 announces 3 words from 0x10A30, and 0x17005110 announces 24 from 0x5110. n must
    // agree with that byte, or data would be taken for headers.
    vpc_cmdlist_set_reg_value(w, header);
    for (u32 i = 0; i < n; i++)
        vpc_cmdlist_set_reg_value(w, v[i]);
}

// p must lie in the slice: with vbase 0x1000 and dbase 0x80000000, 0x1080 becomes 0x80000080.
static u64 dev_addr(const struct vpc_cmdbuf_ctx *c, const void *p) { return (u64)(uintptr_t)p - c->vbase + c->dbase; }

static void write_record(struct writer *w, const struct vpu_config *r, bool first)
{
    u32 c = r->in_format, o = r->out_format, m = r->pipe_mode;
    put(w, 0x5008, 0);
    put(w, 0x13004, (r->read_type & 1) << 16 | (r->qfbc_top & 1) << 8 | (c & 0xF) | 0xF800);
    u32 S = r->src_ws, D = r->dst_ws;
    if (r->read_type == 1) {
        u32 p0[3] = {get_pix_format(c, 0) | getdu0_config(c) << 5, get_line_size(r, 0) | 0xA0000,
                     get_line_count(r, 0) | 0xA0000};
        put_n(w, 0x02010A30, p0, 3);
        // The stride field counts 16 byte units less one in 10 bits: 1920 gives 119, and 16384
        // gives 1023, the largest it holds.
        u32 s0[2] = {(((S >> 4) - 1) & 0x3FF) | 0x1FFF0000, 0x80000000};
        put_n(w, 0x01010A40, s0, 2);
        put(w, 0x11230, 0x0F00FFFF);
        if (vpc_two_plane_in(c)) {
            u32 p1[3] = {get_pix_format(c, 1) | getdu1_config(c) << 5, get_line_size(r, 1) | 0xA0000,
                         get_line_count(r, 1) | 0xA0000};
            put_n(w, 0x02010A50, p1, 3);
            // Second plane rows of formats 2 and 9 are twice as long as the stride, so dividing by
            // 8 gives 2 * S in 16 byte units: 1920 is stored as 239 and not 119.
            u32 div = (c == 2 || c == 9) ? 8 : 16;
            u32 s1[2] = {(((S / div) - 1) & 0x3FF) | 0x1FFF0000, 0x80000000};
            put_n(w, 0x01010A60, s1, 2);
            put(w, 0x11234, 0x0F00FFFF);
        }
        if (r->pyramid) {
            VPC_LOG(6, "cmdlist not support pyramid");
        } else {
            check_window(w, vpc_out_addr0(r), w->out_win);
            // The address word keeps bits 33:2, so 0x100000040 becomes 0x40000010. The window
            // check therefore needs the full address first.
            u32 wp[4] = {vpc_out_port_format(o), (u32)(vpc_out_addr0(r) >> 2), (((D >> 4) - 1) & 0x3FF) | 0x1FFF8000,
                         0x80000000};
            put_n(w, 0x03010030, wp, 4);
            put(w, 0x10830, 0x0F00FFFF);
        }
        if (o == 4 || o == 5) {
            check_window(w, vpc_out_addr1(r), w->out_win);
            u32 wp1[4] = {4, (u32)(vpc_out_addr1(r) >> 2) & ~3u, (((D >> 4) - 1) & 0x3FF) | 0x1FFF8000, 0x80000000};
            put_n(w, 0x03010040, wp1, 4);
            put(w, 0x10834, 0x0F00FFFF);
        }
    } else {
        // X advances in steps of four 64-wide columns and Y in steps of 8 rows. A crop at 1000,
        // 100 gives X 12 and Y 12; with A 1920 the four addresses then move by 3120, 3120, 190464
        // and 95232 bytes.
        u32 X = ((r->crop_x0 / 64) & ~3u), Y = r->crop_y0 / 8, A = (S + 63) & ~63u;
        for (u32 k = 0; k < 4; k++)
            check_window(w, r->qfbc_addr[k], w->in_win);
        u32 q[8] = {1,
                    (u32)(r->qfbc_addr[0] + 4 * (X + 64 * Y)),
                    (u32)(r->qfbc_addr[1] + 4 * (X + 64 * Y)),
                    r->qfbc_geo[0] | r->qfbc_geo[1] << 16,
                    (u32)(r->qfbc_addr[2] + 512 * X + 8 * A * Y),
                    (u32)(r->qfbc_addr[3] + 256 * X + 4 * A * Y),
                    r->qfbc_geo[2] | r->qfbc_geo[3] << 16,
                    (r->qfbc_geo[4] - 1) | (r->qfbc_geo[5] - 1) << 16};
        put_n(w, 0x07013008, q, 8);
    }
    struct vpc_scale s;
    vpc_calc_scale(r, &s);
    // The bypass writes no sizes. Otherwise the first scaler goes from in to mid and the second
    // from mid to out, which is why mid appears twice in v.
    if (s.bypass) {
        put(w, 0x100, 1);
        put(w, 0x1100, 1);
    } else {
        u32 md = vpc_interp_is_nearest(r->interp) ? 4 : 0;
        put(w, 0x100, md);
        put(w, 0x1100, md);
        for (u32 k = 0; k < 4; k++) {
            put(w, 0x10 + 8 * k, 0);
            put(w, 0x14 + 8 * k, 0xFFFF);
        }
        u32 v[8] = {s.in_w, s.in_h, s.mid_w, s.mid_h, s.mid_w, s.mid_h, s.out_w, s.out_h};
        static const u32 off[8] = {0x0, 0x4, 0x8, 0xC, 0x1000, 0x1004, 0x1008, 0x100C};
        for (u32 k = 0; k < 8; k++)
            put(w, off[k], v[k]);
    }
    put(w, 0x3024, 3);
    u32 pc[2] = {vpc_pre_crop_x(r), vpc_pre_crop_y(r)};
    put_n(w, 0x01005028, pc, 2);
    // Sizes are stored less one in 13 bits, width low and height high: 1920 by 1080 gives
    // 0x0437077F. Both must be from 1 to 8192.
    put(w, 0x50B4, ((r->prepad_w - 1) & 0x1FFF) | ((r->prepad_h - 1) & 0x1FFF) << 16);
    put(w, 0x50A4, 0);
    put(w, 0x50A8, 0);
    put(w, 0x50D4, ((r->postpad_in_w - 1) & 0x1FFF) | ((r->postpad_in_h - 1) & 0x1FFF) << 16);
    put(w, 0x50C0, vpc_post_pad_mode_word(r));
    put(w, 0x50C4, (r->pad_top & 0x1FFF) | (r->pad_bottom & 0x1FFF) << 16);
    put(w, 0x50C8, (r->pad_left & 0x1FFF) | (r->pad_right & 0x1FFF) << 16);
    if ((r->pad_mode & 7) == 0) {
        put(w, 0x50CC, r->pad_value);
        put(w, 0x50D0, r->pad_value);
    }
    // Mode 4 stores half the width: 1920 gives 959 instead of 1919.
    put(w, 0x5090, m == 4 ? (r->bil1_out_w - 1) / 2 : r->bil1_out_w - 1);
    put(w, 0x5094, r->bil1_out_h - 1);
    put(w, 0x5030, m == 4 ? (r->ch1_crop_out_w - 1) / 2 : r->ch1_crop_out_w - 1);
    put(w, 0x5034, r->ch1_crop_out_h - 1);
    put(w, 0x5004, r->read_type == 1 && r->chroma_pass != 1 ? 1 : 0);
    put(w, 0x5000, vpc_in_swap_word(r));
    put_n(w, 0x17005110, (c >= 5 && c <= 8 && (m == 0 || m == 4 || m == 5)) ? r->rgb2yuv : r->yuv2rgb, 24);
    u32 f[3];
    // The order of the tests matters: a chroma pass with read_type 0 wins over the format, so
    // format 2 then gets 0x100 in the second word and not 0x00410064.
    if (r->read_type == 0 && r->chroma_pass == 1) {
        f[0] = 0x80000000; f[1] = 0x100; f[2] = 0;
    } else if (c == 2 || c == 4 || c == 5 || c == 6) {
        f[0] = 0x8041000D; f[1] = 0x00410064; f[2] = 0x0000000D;
    } else if (c == 0 || c == 1 || c == 3 || c == 9) {
        f[0] = 0x80000000; f[1] = r->chroma_pass ? 0x100 : 0x00800080; f[2] = 0;
    } else {
        f[0] = 0x80000000; f[1] = 0; f[2] = 0;
    }
    put_n(w, 0x0200506C, f, 3);
    bool yuv_out = o == 0 || o == 4 || o == 5 || o == 6;
    put_n(w, 0x17005180, (yuv_out && (m == 1 || m == 2)) ? r->rgb2yuv : r->yuv2rgb, 24);
    u32 f1[3] = {0x80000000, 0x100, 0};
    put_n(w, 0x02005078, f1, 3);
    put(w, 0x529C, r->chroma_pass ? (r->read_type == 0 ? 1u : 1u) : 3u);
    put(w, 0x5100, (o == 2 && m != 2) ? (2u | (r->alpha & 0xFF) << 16) : 0);
    if (first) {
        put(w, 0x5018, vpc_out_swap_word(r));
        put(w, 0x500C, 0);
    } else {
        put(w, 0x500C, 0);
        put(w, 0x5018, vpc_out_swap_word(r));
    }
    if (r->read_type == 1) {
        u64 x = r->fetch_x0, y = r->fetch_y0, S64 = r->src_ws;
        // Formats 0 and 9 have one second plane row for two picture rows, so an odd start row is
        // lowered to keep both planes together: 11 becomes 10.
        u64 y2 = (c == 0 || c == 9) ? (y & ~1ULL) : y;
        u64 p0a = r->in_addr + x * vpc_in_bytes(c) + y2 * S64;
        check_window(w, p0a, w->in_win);
        put(w, 0x10A3C, (u32)(p0a >> 2) & ~3u);
        if (vpc_two_plane_in(c)) {
            u64 base = r->in_addr + S64 * r->src_hs;
            // With x 64, y 10 and a stride of 1920, off is 9664 for format 0, 19264 for format 1,
            // 19328 for format 9 and 38528 for the others.
            u64 off = c == 0 ? x + (y2 * S64) / 2 : c == 1 ? x + y * S64 : c == 9 ? 2 * x + y2 * S64 : 2 * (x + y * S64);
            check_window(w, base + off, w->in_win);
            put(w, 0x10A5C, (u32)((base + off) >> 2) & ~3u);
        }
    } else {
        put(w, 0x13000, 1);
    }
    // Padding to 128 bytes keeps the size divisible by 8 for the length fields and lets the next
    // node follow directly. The overflow test ends the loop, since a dropped word leaves bytes
    // unchanged.
    while (w->n->bytes % 128 && !w->overflow)
        vpc_cmdlist_set_reg_value(w, VPC_PAD_WORD);
    w->c->wpos = (u64)(uintptr_t)w->n->wpos;
}

static void fill_link(struct vpc_cmdlist_node *n, const struct vpu_config *r, bool last,
                      const struct vpc_cmdbuf_ctx *c)
{
    // Needs the records finished, because B must be the next node's final size. For A 0x80001F00
    // and B 0x400 the words are 0x8000200E for the end cut to 8 KiB, 127 for the length and
    // 0x200007C0 for the address; the start forms the first node's words the same way.
    u32 *l = n->data;
    if (!last) {
        u64 A = dev_addr(c, n->next->data) & 0x3FFFFFFFFULL;
        u32 B = n->next->bytes;
        l[0] = 0x120C4;
        l[1] = (u32)(((B + A) & ~0x1FFFULL) | 0xE);
        l[2] = 0x120C8;
        l[3] = B / 8 - 1;
        l[4] = 0x120CC;
        l[5] = 0;
        l[6] = 0x120D0;
        l[7] = (u32)(A >> 2);
    }
    static const u32 offs[9] = {0x13118, 0x1311C, 0x13148, 0x13134, 0x13170, 0x1312C, 0x13164, 0x13160, 0x13140};
    const u32 vals[9] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 2, last ? 0xDFFFFu : 0xFFFFFu,
                         vpc_chan_enables(r), 0xD880, 0xC0FD};
    for (u32 k = 0; k < 9; k++) {
        l[12 + 2 * k] = offs[k];
        l[13 + 2 * k] = vals[k];
    }
}

u32 vpc_hal_config_cmdlist(struct vpu_config *cfgs, u32 count, struct vpc_cmdbuf_ctx *ctx, struct vpc_cmdlist_job *job)
{
    // job is written once all checks have passed, but ctx is changed from the reset on, even when
    // the build fails.
    if (!cfgs || !ctx || !job || count == 0 || count > VPC_MAX_OUTPUTS)
        return VPC_ERR_NODE;
    vpc_cmdlist_reset_cmdbuf(ctx);
    // The last output supplies the windows of the whole list. Unless read_type is 1, qfbc_addr[2]
    // gives the read window, and write_record compares all four addresses with it.
    const struct vpu_config *lr = &cfgs[count - 1];
    struct writer w = {ctx, vpc_cmdlist_add_cmdnode(ctx), false, lr->out_addr >> 34,
                       (lr->read_type == 1 ? lr->in_addr : lr->qfbc_addr[2]) >> 34, false};
    if (!ctx->first || !w.n) {
        VPC_LOG(3, "first node is QM_NULL");
        return VPC_ERR_NODE;
    }
    write_record(&w, &cfgs[0], true);
    for (u32 i = 1; i < count && !w.overflow; i++) {
        w.n = vpc_cmdlist_add_cmdnode(ctx);
        if (!w.n) {
            VPC_LOG(3, "posNode is QM_NULL.");
            return VPC_ERR_NODE;
        }
        write_record(&w, &cfgs[i], false);
    }
    if (w.overflow) {
        VPC_LOG(3, "cmdlist of %u outputs does not fit the %u byte slice", count, ctx->size);
        return VPC_ERR_NODE;
    }
    if (w.split) {
        VPC_LOG(3, "cmdlist of %u outputs: its addresses do not share the 16 GiB windows of its last output", count);
        return VPC_ERR_NODE;
    }
    u32 linked = 0, k = 0;
    // Nodes were chained in output order, so node k belongs to cfgs[k].
    for (struct vpc_cmdlist_node *n = ctx->first; n; n = n->next, k++) {
        fill_link(n, &cfgs[k < count ? k : count - 1], n->next == NULL, ctx);
        if (n->next)
            linked++;
    }
    if (linked != count - 1) {
        VPC_LOG(3, "cmd_node index[%u] is not match with vpu_config count[%u]!", linked, count);
        return VPC_ERR_NODE;
    }
    // Leaves ctrl_chan, fetch_chan and ctrl_fields at 0, so the start uses channel 0 unless the
    // caller sets them afterwards.
    memset(job, 0, sizeof(*job));
    job->first_word = 0x20000;
    job->flags = 1;
    // Covers the first node from its link area on; the hardware reaches the others through the
    // links.
    job->list_addr = dev_addr(ctx, ctx->first->data);
    job->list_size = ctx->first->bytes;
    // An address of 0x580000000 gives 4, which is window 1 placed at bit 2. Bits 33:32 are cleared
    // here because the nodes carry them.
    job->out_hi = (u32)(lr->out_addr >> 32) & ~3u;
    job->in_hi = (u32)((lr->read_type == 1 ? lr->in_addr : lr->qfbc_addr[2]) >> 32) & ~3u;
    job->word_a = job->word_b = 0x40001055;
    return 0;
}

u32 vpc_drv_config_cmdlist(struct vpu_config *cfgs, u32 count, struct vpc_cmdbuf_ctx *ctx, struct vpc_cmdlist_job *job)
{
    return vpc_hal_config_cmdlist(cfgs, count, ctx, job);
}
// The build touches no core: also a kernel symbol, usable before (or
// without) the hardware initialisation.
EXPORT_SYMBOL(vpc_drv_config_cmdlist);

s32 vpc_hal_start_cmdlist(u32 core, const struct vpc_cmdlist_job *job)
{
    if (!job) {
        VPC_LOG(3, "job_cmd_list is null");
        return -1;
    }
    // core indexes the table directly, so it must be below VPC_MAX_CORE. A null base marks an
    // entry that was not filled.
    if (!g_vpc_core[core].reg_base) {
        VPC_LOG(3, "reg_base is null");
        return -1;
    }
    // The windows go in before the fetch words: the nodes' addresses are completed from them, and
    // the registers may still hold those of an earlier list.
    vpc_wr(core, 0x13070, job->out_hi);
    vpc_wr(core, 0x13074, job->in_hi);
    u32 ctl_off = 0x12084 + 128 * job->ctrl_chan;
    // Bits 13:1 stay as read and the others come from ctrl_fields: 0x80000321 adds 0x1200C001.
    u32 v = vpc_rd(core, ctl_off) & 0x3FFEu;
    u32 f = job->ctrl_fields;
    v |= (f & 0xF) << 28 | ((f >> 4) & 0xF) << 24 | ((f >> 8) & 0x3FF) << 14 | (f >> 31);
    vpc_wr(core, ctl_off, v);
    u32 fo = 0x12088 + 128 * job->fetch_chan;
    vpc_wr(core, fo, 0x03010A70);
    vpc_wr(core, fo + 4, (u32)(((job->list_addr + job->list_size) & ~0x1FFFULL) | 0xE));
    vpc_wr(core, fo + 8, job->list_size / 8 - 1);
    vpc_wr(core, fo + 0xC, 0);
    vpc_wr(core, fo + 0x10, (u32)(job->list_addr >> 2));
    return 0;
}
