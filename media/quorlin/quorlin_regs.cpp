// Direct register programming of one output, the start of a directly
// programmed core, and the histogram readback; the routines both ways of
// programming share.
#include <linux/string.h>

#include <initializer_list>

#include "quorlin_internal.h"

// Turns one vpu_config into register values for one core, starts a directly programmed core and
// reads the histogram back. vpc_hal_write_task computes the frame start addresses, then programs
// the read and write ports, the pipeline or the pyramid, and last the top block. None of that
// starts the core: vpc_hal_start_vpu does it later from per-core globals, so a task has to be
// written before its core is started. The helpers that return swap words, crops, sizes and
// addresses touch no registers; they only compute values.
u32 g_read_type[VPC_MAX_CORE] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
u32 g_input_pic_format[VPC_MAX_CORE];
u64 g_vpc_frame_start_0[VPC_MAX_CORE];
u64 g_vpc_frame_start_1[VPC_MAX_CORE];
// Filled per core when a task is written and read when the core is started. Nonzero starts the job
// held in g_cmdlist_cfg, zero starts from the registers already written.
u32 g_isuse_cmdlist[VPC_MAX_CORE];
struct vpc_cmdlist_job g_cmdlist_cfg[VPC_MAX_CORE];

#define PIPE(o) (VPC_BLK_PIPE + (o))
#define TOP(o) (VPC_BLK_TOP + (o))
#define RD0 (VPC_BLK_CVDR + 0xA30u)
#define RD1 (VPC_BLK_CVDR + 0xA50u)
#define WRP(p) (VPC_BLK_CVDR + 0x30u + 16u * (p))

// ---------------------------------------------------------------- shared tables
bool vpc_two_plane_in(u32 c) { return c == 0 || c == 1 || c == 2 || c == 9; }

// The result goes into the low four bits of a read port's format register, beside the getdu value
// at bit 5. Port 1 exists only for the two-plane codes 0, 1, 2 and 9; for the others, as for a
// code above 9 or a bad port, the answer is 0.
u32 get_pix_format(u32 in_code, u32 port)
{
    static const u32 p0[10] = {4, 4, 4, 15, 13, 13, 14, 14, 4, 4};
    if (in_code > 9) {
        VPC_LOG(3, "input_format %u is not supported", in_code);
        return 0;
    }
    if (port == 0)
        return p0[in_code];
    if (port == 1)
        return vpc_two_plane_in(in_code) ? 15 : 0;
    VPC_LOG(3, "port : %d is error", (int)port);
    return 0;
}

u32 getdu0_config(u32 c)
{
    static const u32 du[10] = {11, 11, 7, 22, 22, 22, 22, 22, 22, 22};
    return c <= 9 ? du[c] : 0;
}

u32 getdu1_config(u32 c)
{
    static const u32 du[10] = {11, 11, 15, 0, 0, 0, 0, 0, 0, 0};
    return c <= 9 ? du[c] : 0;
}

u32 vpc_in_bytes(u32 c)
{
    static const u32 b[10] = {1, 1, 1, 2, 3, 3, 4, 1, 1, 1};
    return c <= 9 ? b[c] : 1;
}

u32 vpc_out_bytes(u32 c) { return c <= 1 ? 3 : c == 2 ? 4 : 1; }

u32 vpc_out_port_format(u32 c)
{
    static const u32 f[7] = {13, 13, 14, 14, 4, 4, 4};
    return c < 7 ? f[c] : 0;
}

// The fetch window is inclusive, so v is the width minus one, and the result is again a count
// minus one. On port 0, codes 0, 1 and 3 round up to an even count: v = 1917 gives 1921 / 2 = 960,
// so 959, where the other formula gives 958. On port 1, codes 0 and 1 count in fours: v = 1919
// gives 479.
u32 get_line_size(const struct vpu_config *cfg, u32 port)
{
    u32 v = cfg->fetch_x1 - cfg->fetch_x0, c = cfg->in_format;
    if (port == 0)
        return (c == 0 || c == 1 || c == 3) ? (((v + 4) / 2) & ~1u) - 1 : (v + 2) / 2 - 1;
    return (c == 0 || c == 1) ? (v + 4) / 4 - 1 : (v + 2) / 2 - 1;
}

// Last line index of the fetch. Codes 0 and 9 round the luma lines up to an even count and read
// half as many from the second plane: l = 1078 gives 1079 on port 0 and 539 on port 1. Other codes
// read the same lines on both ports.
u32 get_line_count(const struct vpu_config *cfg, u32 port)
{
    u32 l = cfg->fetch_y1 - cfg->fetch_y0, c = cfg->in_format;
    if (port == 0)
        return (c == 0 || c == 9) ? ((l + 2) & ~1u) - 1 : l;
    return (c == 0 || c == 9) ? (l + 2) / 2 - 1 : l;
}

// An order not listed switches the swap off and still sets a pattern, so both outputs are valid on
// return. Orders 2 and 13 use each other's patterns in the output variant, and order 14 is known
// only here, so the two tables can't be merged.
void vpc_hal_get_in_swap_cfg(u32 order, u32 *enable, u32 *pattern)
{
    *enable = 1;
    switch (order) {
    case 0: case 14: *pattern = 0xE1; break;
    case 2: *pattern = 0x93; break;
    case 3: *pattern = 0xB1; break;
    case 4: case 6: case 8: case 10: *pattern = 0xC6; break;
    case 12: *pattern = 0x1B; break;
    case 13: *pattern = 0x39; break;
    default: *enable = 0; *pattern = 0xE4; break;
    }
}

void vpc_hal_get_out_swap_cfg(u32 order, u32 *enable, u32 *pattern)
{
    *enable = 1;
    switch (order) {
    case 0: *pattern = 0xE1; break;
    case 2: *pattern = 0x39; break;
    case 3: *pattern = 0xB1; break;
    case 4: case 6: case 8: case 10: *pattern = 0xC6; break;
    case 12: *pattern = 0x1B; break;
    case 13: *pattern = 0x93; break;
    default: *enable = 0; *pattern = 0xE4; break;
    }
}

// Interpolation codes: 0 and 2 bilinear, 1 and 3 nearest (chip types
// above 1 send 2 and 3).
u32 vpc_interp_is_nearest(u32 interp) { return interp == 1 || interp == 3; }

// Bypass needs input, middle and output sizes all equal, and is decided before the middle size is
// limited. Limiting can't spoil it, as an equal size never exceeds 32 times itself.
void vpc_calc_scale(const struct vpu_config *cfg, struct vpc_scale *s)
{
    s->in_w = cfg->bil0_in_w;
    s->in_h = cfg->bil0_in_h;
    s->out_w = cfg->bil1_out_w;
    s->out_h = cfg->bil1_out_h;
    s->mid_w = cfg->bil0_out_w;
    s->mid_h = cfg->bil0_out_h;
    s->bypass = s->in_w == s->out_w && s->in_h == s->out_h && s->in_w == s->mid_w && s->in_h == s->mid_h;
    // A scaler reduces by at most 32: the first stage stops at
    // ceil(in / 32) rounded up to even and the second does the rest.
    auto limit = [](u32 in, u32 mid) {
        // For in = 4000 and mid = 100, 4000 is above 3200, so q = 4031 / 32 = 125 and the middle
        // size becomes 126; the second stage then goes from 126 to 100. A middle size of 0 is
        // passed through unchanged.
        if (mid && in > 32 * mid) {
            u32 q = (in + 31) / 32;
            return (q + 1) & ~1u;
        }
        return mid;
    };
    s->mid_w = limit(s->in_w, s->mid_w);
    s->mid_h = limit(s->in_h, s->mid_h);
}

// Packs the swap pattern in bits 0 to 7, its enable in bit 8 and the pipe mode from bit 9. The
// output format sits at bit 16 for a plain task but at bit 20 for a pyramid. Order 0, mode 4 and
// format 4 give 0x409E1.
u32 vpc_in_swap_word(const struct vpu_config *cfg)
{
    u32 en, pat;
    vpc_hal_get_in_swap_cfg(cfg->in_order, &en, &pat);
    u32 w = (cfg->pipe_mode & 7) << 9 | en << 8 | pat;
    if (cfg->pyramid)
        w |= 0x3000u | (cfg->out_format & 0xF) << 20;
    else
        w |= (cfg->out_format & 0xF) << 16;
    return w;
}

u32 vpc_out_swap_word(const struct vpu_config *cfg)
{
    if (cfg->hist_en)
        return 0;
    u32 en, pat;
    vpc_hal_get_out_swap_cfg(cfg->out_order, &en, &pat);
    // In pipe mode 4, output order 0 needs a different pattern from the one in the table, so the
    // table alone doesn't give the final word.
    if (cfg->out_order == 0 && cfg->pipe_mode == 4)
        pat = 0xC6;
    return en << 8 | pat;
}

// The crop is made relative to the fetch window, start in the high half and inclusive end in the
// low half. Mode 4 halves both: start 2 and end 101, which are 100 columns, become 1 and 50, which
// are 50 columns. The vertical crop is not halved in that mode.
u32 vpc_pre_crop_x(const struct vpu_config *cfg)
{
    u32 s = cfg->crop_x0 - cfg->fetch_x0, e = cfg->crop_x1 - cfg->fetch_x0;
    if (cfg->pipe_mode == 4) {
        s = (s + 1) / 2;
        e = (e + 1) / 2 - 1;
    }
    return (s & 0x1FFF) << 16 | (e & 0x1FFF);
}

u32 vpc_pre_crop_y(const struct vpu_config *cfg)
{
    u32 s = cfg->crop_y0 - cfg->fetch_y0, e = cfg->crop_y1 - cfg->fetch_y0;
    return (s & 0x1FFF) << 16 | (e & 0x1FFF);
}

// Moves the start of the output to the paste position: bytes per pixel times paste_x, plus whole
// lines of dst_ws bytes. With format 1, paste (16, 8) and a stride of 5760 the offset is 48 +
// 46080 = 46128. The 64-bit operands keep the products from wrapping at 32 bits.
u64 vpc_out_addr0(const struct vpu_config *cfg)
{
    u64 d = cfg->dst_ws;
    return cfg->out_addr + (u64)cfg->paste_x * vpc_out_bytes(cfg->out_format) + d * cfg->paste_y;
}

// The second plane follows dst_hs full lines of the first. Format 4 advances it by half the pasted
// lines, as its second plane has half the height; the other case uses the full line offset.
u64 vpc_out_addr1(const struct vpu_config *cfg)
{
    u64 d = cfg->dst_ws;
    u64 base = cfg->out_addr + d * cfg->dst_hs;
    if (cfg->out_format == 4)
        return base + cfg->paste_x + (d * cfg->paste_y) / 2;
    return base + cfg->paste_x + d * cfg->paste_y;
}

// Keeps the addresses for vpc_hal_start_vpu, which writes them last. Codes 0 and 9 round y down to
// an even line so both planes start on matching rows. With code 0, x = 64, y = 33 and a stride of
// 1920, y2 is 32 and the offsets are 61504 and 30784. A one-plane format leaves the second address
// stale, and the start then ignores it.
void vpc_hal_calc_global_val(u32 core, const struct vpu_config *cfg)
{
    u64 x = cfg->fetch_x0, y = cfg->fetch_y0, S = cfg->src_ws;
    u32 c = cfg->in_format;
    u64 y2 = (c == 0 || c == 9) ? (y & ~1ULL) : y;
    g_vpc_frame_start_0[core] = cfg->in_addr + x * vpc_in_bytes(c) + y2 * S;
    if (vpc_two_plane_in(c)) {
        u64 base = cfg->in_addr + S * cfg->src_hs;
        u64 off = c == 0 ? x + (y2 * S) / 2 : c == 1 ? x + y * S : c == 9 ? 2 * x + y2 * S : 2 * (x + y * S);
        g_vpc_frame_start_1[core] = base + off;
    }
}

// Output channels take the low bits, 3 when a second plane is written (formats 4 and 5). Input
// channels take the high bits: 0x40000 for read type 0, otherwise one or two read ports.
// vpc_hal_write_top_regs builds the same values for plain tasks, so both must change together.
u32 vpc_chan_enables(const struct vpu_config *cfg)
{
    u32 o = (cfg->out_format == 4 || cfg->out_format == 5) ? 3 : 1;
    if (cfg->read_type == 0)
        return o | 0x40000;
    return o | (vpc_two_plane_in(cfg->in_format) ? 0x30000u : 0x10000u);
}

// The same mode goes into two fields, at bits 0 and 8. Only mode 2 uses pad_word, whose low two
// bits are placed right above each copy.
u32 vpc_post_pad_mode_word(const struct vpu_config *cfg)
{
    u32 m = cfg->pad_mode & 7;
    u32 w = m | m << 8;
    if (m == 2)
        w |= (cfg->pad_word & 3) << 3 | (cfg->pad_word & 3) << 11;
    return w;
}

// Stride in units of div bytes, minus one, in ten bits: 1920 with div 16 gives 119. With div 16
// the largest stride that fits is 16384. The stride should be a multiple of div, as the division
// drops the remainder.
static u32 stride_word(u32 s, u32 div) { return (((s / div) - 1) & 0x3FF); }

// ---------------------------------------------------------------- direct writers
static void write_cvdr(u32 core, const struct vpu_config *cfg)
{
    u32 c = cfg->in_format, S = cfg->src_ws, D = cfg->dst_ws;
    if (cfg->read_type == 1) {
        vpc_rmw(core, RD0, 0x7EF, get_pix_format(c, 0) | getdu0_config(c) << 5);
        vpc_wr(core, RD0 + 4, get_line_size(cfg, 0) | 0xA0000);
        vpc_wr(core, RD0 + 8, get_line_count(cfg, 0) | 0xA0000);
        // Offset 0xC of the read port is skipped on purpose: it takes the frame start address, and
        // vpc_hal_start_vpu writes it when the core is to run.
        vpc_wr(core, RD0 + 0x10, stride_word(S, 16) | 0x1FFF0000);
        vpc_wr(core, RD0 + 0x14, 0x80000000);
        vpc_wr(core, VPC_BLK_CVDR + 0x1230, 0x0F00FFFF);
        if (vpc_two_plane_in(c)) {
            vpc_rmw(core, RD1, 0x7EF, get_pix_format(c, 1) | getdu1_config(c) << 5);
            vpc_wr(core, RD1 + 4, get_line_size(cfg, 1) | 0xA0000);
            vpc_wr(core, RD1 + 8, get_line_count(cfg, 1) | 0xA0000);
            // Codes 2 and 9 have a second plane with lines twice as long as the stride given, so
            // dividing by 8 instead of 16 doubles the programmed value: 1920 gives 239 instead of
            // 119. vpc_hal_calc_global_val doubles the offsets to match.
            vpc_wr(core, RD1 + 0x10, stride_word(S, (c == 2 || c == 9) ? 8 : 16) | 0x1FFF0000);
            vpc_wr(core, RD1 + 0x14, 0x80000000);
            vpc_wr(core, VPC_BLK_CVDR + 0x1234, 0x0F00FFFF);
        }
    }
    if (cfg->hist_en)
        return;  // a histogram task writes no picture
    if (cfg->pyramid) {
        VPC_LOG(6, "vpc_drv_write_cvdr_write_mul_regs for pyramid");
        u32 layers;
        memcpy(&layers, cfg->pyramid_blk + 4, 4);
        // Layer 0 gets no write port here. Layers 1 to 4 use ports 5, 8, 11 and 14, the same
        // numbers as the channel bits vpc_hal_write_top_regs enables; with 3 layers both sides use
        // 5 and 8.
        for (u32 j = 1; j < layers && j < 5; j++) {
            u64 a;
            u32 ws;
            memcpy(&a, cfg->pyramid_blk + 112 + 8 * j, 8);
            memcpy(&ws, cfg->pyramid_blk + 192 + 4 * j, 4);
            u32 p = 3 * j + 2;
            vpc_rmw(core, WRP(p), 0xF, 4);
            vpc_wr(core, WRP(p) + 4, (u32)(a >> 2) & ~3u);
            vpc_wr(core, WRP(p) + 8, stride_word(ws, 16) | 0x1FFF8000);
            vpc_wr(core, WRP(p) + 0xC, 0x80000000);
            vpc_wr(core, VPC_BLK_CVDR + 0x830 + 4 * p, 0x0F00FFFF);
        }
        return;
    }
    vpc_rmw(core, WRP(0), 0xF, vpc_out_port_format(cfg->out_format));
    // The port takes the address in 4-byte units with the two lowest bits cleared, so the output
    // starts on a 16-byte boundary. The cast keeps address bits up to 33; the top block gets the
    // rest. For 0x412345670 this writes 0x048D159C, and the top block gets 4.
    vpc_wr(core, WRP(0) + 4, (u32)(vpc_out_addr0(cfg) >> 2) & ~3u);
    vpc_wr(core, WRP(0) + 8, stride_word(D, 16) | 0x1FFF8000);
    vpc_wr(core, WRP(0) + 0xC, 0x80000000);
    vpc_wr(core, VPC_BLK_CVDR + 0x830, 0x0F00FFFF);
    if (cfg->out_format == 4 || cfg->out_format == 5) {
        vpc_rmw(core, WRP(1), 0xF, 4);
        vpc_wr(core, WRP(1) + 4, (u32)(vpc_out_addr1(cfg) >> 2) & ~3u);
        vpc_wr(core, WRP(1) + 8, stride_word(D, 16) | 0x1FFF8000);
        vpc_wr(core, WRP(1) + 0xC, 0x80000000);
        vpc_wr(core, VPC_BLK_CVDR + 0x834, 0x0F00FFFF);
    }
}

// Scaling runs in two stages, input to middle and middle to output, each with its own block.
// Bypass must be set on both blocks, and the sizes are then left as they were.
static void write_bilinear(u32 core, const struct vpu_config *cfg)
{
    struct vpc_scale s;
    vpc_calc_scale(cfg, &s);
    if (s.bypass) {
        vpc_wr(core, VPC_BLK_BIL0 + 0x100, 1);
        vpc_wr(core, VPC_BLK_BIL1 + 0x100, 1);
        return;
    }
    u32 mode = vpc_interp_is_nearest(cfg->interp) ? 4u : 0u;
    // The mask includes bit 0, the bit that the bypass path sets, so a bypass left by an earlier
    // task is cleared here.
    for (u32 blk : {VPC_BLK_BIL0, VPC_BLK_BIL1})
        vpc_rmw(core, blk + 0x100, 0x1D, mode);
    u32 sizes[8] = {s.in_w, s.in_h, s.mid_w, s.mid_h, s.mid_w, s.mid_h, s.out_w, s.out_h};
    for (u32 i = 0; i < 4; i++) {
        vpc_rmw(core, VPC_BLK_BIL0 + 4 * i, 0xFFFF, sizes[i]);
        vpc_rmw(core, VPC_BLK_BIL1 + 4 * i, 0xFFFF, sizes[4 + i]);
    }
}

// Shared by the plain and the pyramid path. Sizes are programmed minus one, so a prepad width of
// 1920 is written as 1919.
static void write_swap_crop_pad(u32 core, const struct vpu_config *cfg)
{
    vpc_rmw(core, PIPE(0x28), 0x1FFF1FFF, vpc_pre_crop_x(cfg));
    vpc_rmw(core, PIPE(0x2C), 0x1FFF1FFF, vpc_pre_crop_y(cfg));
    vpc_rmw(core, PIPE(0xB4), 0x1FFF1FFF, ((cfg->prepad_w - 1) & 0x1FFF) | ((cfg->prepad_h - 1) & 0x1FFF) << 16);
    vpc_rmw(core, PIPE(0xA4), 0x1FFF1FFF, 0);
    vpc_rmw(core, PIPE(0xA8), 0x1FFF1FFF, 0);
}

static void write_in_swap(u32 core, const struct vpu_config *cfg)
{
    u32 w = vpc_in_swap_word(cfg);
    // The full 24-bit mask matters: plain and pyramid tasks put the output format in different
    // bits, and a narrower one would leave the previous task's field set.
    vpc_rmw(core, PIPE(0x00), 0xFFFFFF, w);
}

static void write_csc(u32 core, u32 off, const u32 *blk)
{
    for (u32 i = 0; i < 24; i++)
        vpc_wr(core, PIPE(off) + 4 * i, blk[i]);
}

// Three words hold two ten-bit coefficients each, and bit 31 of the first is set with them. The
// explicit sets passed in add up to 256, for example 13 + 65 + 100 + 65 + 13, so a new set should
// keep that sum to leave the level unchanged.
static void write_filter(u32 core, u32 off, u32 a0, u32 a1, u32 b0, u32 b1, u32 c0, u32 c1)
{
    vpc_rmw(core, PIPE(off), 0x83FF03FF, 0x80000000u | a1 << 16 | a0);
    vpc_rmw(core, PIPE(off + 4), 0x03FF03FF, b1 << 16 | b0);
    vpc_rmw(core, PIPE(off + 8), 0x03FF03FF, c1 << 16 | c0);
}

static bool yuv_out(u32 o) { return o == 0 || o == 4 || o == 5 || o == 6; }

static s32 vpc_hal_write_pipeline_regs(u32 core, const struct vpu_config *cfg)
{
    u32 c = cfg->in_format, o = cfg->out_format, m = cfg->pipe_mode;
    write_swap_crop_pad(core, cfg);
    vpc_wr(core, VPC_BLK_YUVSC + 0x24, 3);
    write_bilinear(core, cfg);
    // Post padding.
    vpc_rmw(core, PIPE(0xD4), 0x1FFF1FFF,
            ((cfg->postpad_in_w - 1) & 0x1FFF) | ((cfg->postpad_in_h - 1) & 0x1FFF) << 16);
    vpc_rmw(core, PIPE(0xC0), 0x71F, vpc_post_pad_mode_word(cfg));
    vpc_rmw(core, PIPE(0xC4), 0x1FFF1FFF, (cfg->pad_top & 0x1FFF) | (cfg->pad_bottom & 0x1FFF) << 16);
    vpc_rmw(core, PIPE(0xC8), 0x1FFF1FFF, (cfg->pad_left & 0x1FFF) | (cfg->pad_right & 0x1FFF) << 16);
    if ((cfg->pad_mode & 7) == 0) {
        vpc_wr(core, PIPE(0xCC), cfg->pad_value);
        vpc_wr(core, PIPE(0xD0), cfg->pad_value);
    }
    // Channel-1 crops.
    u32 w1 = m == 4 ? (cfg->bil1_out_w - 1) / 2 : cfg->bil1_out_w - 1;
    // Widths are written minus one, and mode 4 halves them: 1920 becomes 1919 / 2 = 959. Heights
    // stay whole in that mode.
    u32 w2 = m == 4 ? (cfg->ch1_crop_out_w - 1) / 2 : cfg->ch1_crop_out_w - 1;
    vpc_rmw(core, PIPE(0x90), 0x1FFF, w1);
    vpc_rmw(core, PIPE(0x94), 0x1FFF, cfg->bil1_out_h - 1);
    vpc_rmw(core, PIPE(0x30), 0x1FFF, w2);
    vpc_rmw(core, PIPE(0x34), 0x1FFF, cfg->ch1_crop_out_h - 1);
    bool up = !((cfg->read_type == 0 && m == 4) || cfg->chroma_pass || cfg->hist_en);
    vpc_rmw(core, PIPE(0x04), 0x7, up ? 1 : 0);
    write_in_swap(core, cfg);
    // The pipe mode sets the colour space between the two matrices: modes 1 and 2 work in RGB,
    // modes 0 and 4 in YUV. Input is converted here and output by the block at 0x180, so YUV in
    // and out with mode 1 uses both. When no conversion applies the matrix registers are not
    // written.
    if ((c <= 4 || c == 9) && (m == 1 || m == 2))
        write_csc(core, 0x110, cfg->yuv2rgb);
    else if (c >= 5 && c <= 8 && (m == 0 || m == 4 || m == 5))
        write_csc(core, 0x110, cfg->rgb2yuv);
    if (cfg->read_type == 0 && cfg->chroma_pass)
        write_filter(core, 0x6C, 0, 0, 256, 0, 0, 0);
    else if (c == 2 || c == 4 || c == 5 || c == 6)
        write_filter(core, 0x6C, 13, 65, 100, 65, 13, 0);
    else if (c == 0 || c == 1 || c == 3 || c == 9)
        write_filter(core, 0x6C, 0, 0, cfg->chroma_pass ? 256 : 128, cfg->chroma_pass ? 0 : 128, 0, 0);
    else
        vpc_rmw(core, PIPE(0x6C), 0x80000000, 0x80000000);
    if (yuv_out(o) && (m == 1 || m == 2))
        write_csc(core, 0x180, cfg->rgb2yuv);
    else if ((o == 1 || o == 2) && (m == 0 || m == 4))
        write_csc(core, 0x180, cfg->yuv2rgb);
    // The channel-1 filter reads bit 1 of 0x04, which the up-sampling
    // write has just cleared: it is the pass-through filter unless set.
    if (vpc_rd(core, PIPE(0x04)) & 2)
        write_filter(core, 0x78, 0, 0, 128, 128, 0, 0);
    else
        write_filter(core, 0x78, 0, 0, 256, 0, 0, 0);
    if (!cfg->chroma_pass)
        vpc_rmw(core, PIPE(0x29C), 3, 3);
    else
        vpc_rmw(core, PIPE(0x29C), 2, 0);
    // Only the four-byte output format has an alpha to fill in: bit 1 is set and the value goes to
    // bits 16 to 23. Other outputs clear both fields so nothing remains from an earlier task.
    if (o == 2 && m != 2)
        vpc_rmw(core, PIPE(0x100), 0xFF0002, 2u | (cfg->alpha & 0xFF) << 16);
    else
        vpc_rmw(core, PIPE(0x100), 0xFF0002, 0);
    vpc_rmw(core, PIPE(0x18), 0x1FF, vpc_out_swap_word(cfg));
    u32 hl = 0;
    if (cfg->hist_en) {
        VPC_LOG(6, "enabling histogram");
        hl |= 4;
    }
    if (cfg->lut_en) {
        hl |= 1;
        static const u32 tbl_off[3] = {0x600, 0x500, 0x400};  // first, second, third table
        for (u32 t = 0; t < 3; t++)
            for (u32 i = 0; i < 64; i++) {
                // Each word packs four table bytes, lowest first. For t = 1 and i = 2, bytes 264
                // to 267 go to offset 0x508.
                const u8 *b = cfg->lut + 256 * t + 4 * i;
                vpc_wr(core, PIPE(tbl_off[t]) + 4 * i, b[0] | b[1] << 8 | b[2] << 16 | (u32)b[3] << 24);
            }
    }
    // Written even when hl is 0, so a table or histogram enable from the previous task doesn't
    // carry over.
    vpc_rmw(core, PIPE(0x0C), 0xF, hl);
    return 0;
}

// The settings come from a raw byte block, so wider fields are copied out with memcpy and don't
// depend on its alignment. The crop, input swap and scaler writes are shared with the plain path,
// but no post padding, colour matrix or lookup table is programmed.
static s32 vpc_hal_write_pyramid_regs(u32 core, const struct vpu_config *cfg)
{
    const u8 *b = cfg->pyramid_blk;
    u32 w0, layers, w8;
    memcpy(&w0, b, 4);
    memcpy(&layers, b + 4, 4);
    memcpy(&w8, b + 8, 4);
    write_swap_crop_pad(core, cfg);
    write_in_swap(core, cfg);
    write_bilinear(core, cfg);
    vpc_rmw(core, VPC_BLK_PYR + 0x00, 0x1FF2 | 0xC0,
            (w0 & 3) << 4 | ((layers - 1) & 0xF) << 8 | (w8 & 1) << 12);
    vpc_rmw(core, VPC_BLK_PYR + 0x08, 0x1FFF1FFF,
            ((cfg->pyr_size[3][0] - 1) & 0x1FFF) | ((cfg->pyr_size[3][1] - 1) & 0x1FFF) << 16);
    for (u32 row = 0; row < 5; row++) {
        // Five rows of five coefficient bytes start at byte 12. Four bytes fill one register and
        // the fifth goes alone into the next, so each row takes 8 bytes of register space.
        const u8 *f = b + 12 + 5 * row;
        vpc_wr(core, VPC_BLK_PYR + 0x20 + 8 * row, f[0] | f[1] << 8 | f[2] << 16 | (u32)f[3] << 24);
        vpc_wr(core, VPC_BLK_PYR + 0x24 + 8 * row, f[4]);
    }
    u16 div;
    memcpy(&div, b + 40, 2);
    vpc_wr(core, VPC_BLK_PYR + 0x50, div | (u32)(b[44] & 0xF) << 16 | (u32)b[45] << 24);
    vpc_rmw(core, VPC_BLK_PYR + 0x54, 0x303, (u32)(b[48] & 3) << 8 | (b[49] & 3));
    // The two fill bytes share one register. A byte is replaced only if its mode is 0; otherwise
    // the value read back is kept.
    u32 v = vpc_rd(core, VPC_BLK_PYR + 0x58);
    if (b[48] == 0)
        v = (v & ~0xFF00u) | (u32)b[50] << 8;
    if (b[49] == 0)
        v = (v & ~0xFFu) | b[51];
    vpc_wr(core, VPC_BLK_PYR + 0x58, v);
    return 0;
}

static s32 vpc_hal_write_top_regs(u32 core, const struct vpu_config *cfg)
{
    u64 in_hi_src = cfg->read_type == 1 ? cfg->in_addr : cfg->qfbc_addr[2];
    vpc_wr(core, TOP(0x74), (u32)(in_hi_src >> 32) & ~3u);
    vpc_wr(core, TOP(0x70), (u32)(cfg->out_addr >> 32) & ~3u);
    vpc_wr(core, TOP(0x118), 0xFFFFFFFF);
    vpc_wr(core, TOP(0x11C), 0xFFFFFFFF);
    // Clears bit 17 of the mask, the frame-done bit that vpc_hal_get_is_int_ok tests;
    // op_set_int_mask writes the same word with that bit set. The status clears around it come
    // before the core is started.
    vpc_wr(core, TOP(0x12C), 0xDFFFF);
    vpc_wr(core, TOP(0x134), 0xFFFFFFFF);
    vpc_wr(core, TOP(0x148), 0xFFFFFFFF);
    vpc_wr(core, TOP(0x160), 0);
    // vpc_hal_start_vpu chooses the way to start from this copy, as it gets no configuration.
    g_read_type[core] = cfg->read_type;
    u32 o = (cfg->out_format == 4 || cfg->out_format == 5) ? 3 : 1;
    u32 i = vpc_two_plane_in(cfg->in_format) ? 0x30000u : 0x10000u;
    u32 path = vpc_rd(core, TOP(0x160));
    if (cfg->pyramid) {
        u32 layers;
        memcpy(&layers, cfg->pyramid_blk + 4, 4);
        u32 ch = 0x10000;
        // Enables one output channel per layer after the first, at bits 5, 8, 11 and 14; 3 layers
        // give bits 5 and 8.
        for (u32 j = 0; j + 2 <= layers && j < 4; j++)
            ch |= 1u << (5 + 3 * j);
        vpc_wr(core, TOP(0x160), path | 2);
        vpc_wr(core, TOP(0x164), ch);
        vpc_wr(core, TOP(0x140), 0x4C0FD);
    } else if (cfg->hist_en) {
        vpc_wr(core, TOP(0x160), path | 0x80);
        // No output channel is enabled for a histogram, matching write_cvdr, which programs no
        // write port for it.
        vpc_wr(core, TOP(0x164), i);
        vpc_wr(core, TOP(0x140), 0x3C0FD);
    } else if (cfg->read_type == 1) {
        vpc_wr(core, TOP(0x160), (path | 0xD880) & ~2u);
        vpc_wr(core, TOP(0x164), o | i);
        vpc_wr(core, TOP(0x140), 0xC0FD);
    } else {
        vpc_wr(core, TOP(0x160), path | 0x1800);
        vpc_wr(core, TOP(0x164), o | 0x40000);
        vpc_wr(core, TOP(0x140), 0xC0FD);
    }
    vpc_rmw(core, TOP(0x04), 0x1F90F,
            (cfg->read_type & 1) << 16 | (cfg->qfbc_top & 1) << 8 | (cfg->in_format & 0xF) | 0xF800);
    if (cfg->read_type == 0) {
        vpc_rmw(core, TOP(0x08), 1, 1);
        static const u32 lo[4] = {0x0C, 0x10, 0x18, 0x1C}, hi[4] = {0xC0, 0xC4, 0xC8, 0xCC};
        for (u32 k = 0; k < 4; k++) {
            vpc_wr(core, TOP(lo[k]), (u32)cfg->qfbc_addr[k]);
            // Only address bits 32 and 33 go here. The bits above them come from qfbc_addr[2]
            // through offset 0x74, so the four addresses must agree in those upper bits.
            vpc_wr(core, TOP(hi[k]), (u32)(cfg->qfbc_addr[k] >> 32) & 3);
        }
        vpc_wr(core, TOP(0x14), cfg->qfbc_geo[0] | cfg->qfbc_geo[1] << 16);
        vpc_wr(core, TOP(0x20), cfg->qfbc_geo[2] | cfg->qfbc_geo[3] << 16);
        vpc_wr(core, TOP(0x24), (cfg->qfbc_geo[4] - 1) | (cfg->qfbc_geo[5] - 1) << 16);
    }
    return 0;
}

// The start addresses are saved first and the top block is written last. The core isn't started
// here; the caller does that separately through vpc_hal_start_vpu.
s32 vpc_hal_write_task(u32 core, const struct vpu_config *cfg)
{
    vpc_hal_calc_global_val(core, cfg);
    write_cvdr(core, cfg);
    s32 r = cfg->pyramid ? vpc_hal_write_pyramid_regs(core, cfg) : vpc_hal_write_pipeline_regs(core, cfg);
    if (r != 0)
        return -1;
    return vpc_hal_write_top_regs(core, cfg);
}

// For read type 1, writing the frame start addresses is the start itself, so the other registers
// must be complete by then. Read type 0 has no such addresses and sets bit 0 of the top block
// instead.
s32 vpc_hal_start_vpu(u32 core)
{
    if (g_read_type[core] == 1) {
        vpc_wr(core, RD0 + 0xC, (u32)(g_vpc_frame_start_0[core] >> 2) & ~3u);
        if (vpc_two_plane_in(g_input_pic_format[core]))
            vpc_wr(core, RD1 + 0xC, (u32)(g_vpc_frame_start_1[core] >> 2) & ~3u);
    } else {
        vpc_rmw(core, TOP(0x00), 1, 1);
    }
    return 0;
}

// ---------------------------------------------------------------- histogram readback
s32 vpc_hal_read_hist(u32 core, const struct vpu_config *cfg, struct vpc_hist_result *res)
{
    if (!cfg) {
        VPC_LOG(3, "pst_config is null");
        return -1;
    }
    VPC_LOG(6, "reading histogram regs");
    for (u32 i = 0; i < 256; i++) {
        res->word[i] = vpc_rd(core, VPC_BLK_HIST + 0x800 + 4 * i);
        // Format 8 has one channel of interest, so the other two thirds are zeroed instead of left
        // with old counts. The result order is the reverse of the register order: the block at
        // 0x800 comes first.
        if (cfg->in_format == 8) {
            res->word[256 + i] = res->word[512 + i] = 0;
        } else {
            res->word[256 + i] = vpc_rd(core, VPC_BLK_HIST + 0x400 + 4 * i);
            res->word[512 + i] = vpc_rd(core, VPC_BLK_HIST + 4 * i);
        }
    }
    return 0;
}
