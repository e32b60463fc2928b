// Parameter checks of a task before it is queued: sizes, buffers, user
// memory, formats, strides, crops, resizes, pastes, padding, LUT,
// histogram and colour conversion. The first rule that fails decides.
#include <linux/string.h>

#include "ulvaris.h"
#include "vpc_internal.h"

// Validates a task descriptor before it is queued, returning 0 or the first module code that a
// rule produces. Three entry points cover the task shapes: check_task_para for one source shared
// by all outputs, check_batch_task_para for a source per output, and check_pyramid_task_para for a
// chain of halved levels. They run the same small helpers over each picture, crop, resize and
// paste, and the helpers log the offending values before the entry point adds its own line.
// Several helpers lean on limits that another one enforces, so the calls belong together. The code
// keeps no state of its own, but format, stride and two-stage rules depend on the chip type.
#define ERR_PARAM ((u32)VPC_ERR_PARAM)

// Largest source picture by task function, indexed directly by the task's func. Functions 0 to 3
// and 12 to 14 take up to 8192 x 8192, the others 4096 x 4096. A new function needs an entry here
// and a matching change to the bound in vpc_check_input_width_and_height.
static const struct {
    u32 w, h;
} input_max_size_constrain[19] = {
    {8192, 8192}, {8192, 8192}, {8192, 8192}, {8192, 8192}, {4096, 4096}, {4096, 4096}, {4096, 4096},
    {4096, 4096}, {4096, 4096}, {4096, 4096}, {4096, 4096}, {4096, 4096}, {8192, 8192}, {8192, 8192},
    {8192, 8192}, {4096, 4096}, {4096, 4096}, {4096, 4096}, {4096, 4096},
};

// Asks the system module through its function table on each call. If the table or the slot is
// missing the answer is 0, so callers then apply the rules of chip type 0.
u32 vpc_chip_type(void)
{
    void **t = (void **)cmpi_get_module_func_by_id(QM_ID_SYS);
    return t && t[SYS_DRV_GET_CHIP_TYPE] ? ((u32(*)(void))t[SYS_DRV_GET_CHIP_TYPE])() : 0;
}

static bool chip_23(void)
{
    u32 c = vpc_chip_type();
    return c == 2 || c == 3;
}

// Gives a format's uses as four bits: 1 for input and 4 for output on most chips, 2 for input and
// 8 for output on chip types 2 and 3. So 15 means both directions everywhere, 3 means input only
// (formats 5 to 10, 1000 and 1001), and 0 makes both format checks refuse the format.
static u32 support_mask(u32 fmt)
{
    if (fmt <= 4 || (fmt >= 11 && fmt <= 17))
        return 15;
    if ((fmt >= 5 && fmt <= 10) || fmt == 1000 || fmt == 1001)
        return 3;
    return 0;
}

// Bytes of one pixel of the first plane.
static u32 bytes_per_pixel(u32 fmt)
{
    if (fmt >= 7 && fmt <= 10)
        return 2;
    if (fmt >= 11 && fmt <= 13)
        return 3;
    if (fmt >= 14 && fmt <= 17)
        return 4;
    return 1;
}

// Subsampled chroma needs whole sample groups: 4:2:0 shares a chroma sample among 2 x 2 pixels, so
// both sides must be even, 4:2:2 halves only the width and 4:4:0 only the height. A 101 x 60
// picture thus fails as format 1 or 3 but passes here as format 0 or 1000.
static u32 check_width_height_normal(u32 fmt, u32 w, u32 h)
{
    if ((fmt == 1 || fmt == 2) && (w & 1)) {
        VPC_LOG(3, "when format is yuv420sp, width should be even number. Width is %u", w);
        return ERR_PARAM;
    }
    if ((fmt == 1 || fmt == 2) && (h & 1)) {
        VPC_LOG(3, "when format is yuv420sp, height should be even number. Height is %u", h);
        return ERR_PARAM;
    }
    if ((fmt == 1000 || fmt == 1001) && (h & 1)) {
        VPC_LOG(3, "when format is yuv440sp, height should be even number. Height is %u", h);
        return ERR_PARAM;
    }
    if ((fmt == 3 || fmt == 4 || (fmt >= 7 && fmt <= 10)) && (w & 1)) {
        VPC_LOG(3, "when format is yuv422sp or yuv422packed, width should be even number. Width is %u", w);
        return ERR_PARAM;
    }
    return 0;
}

// Both bounds are inclusive. The minimum of 10 x 6 is the same for sources and outputs; only the
// maximum differs by caller.
static u32 check_range(u32 w, u32 h, u32 maxw, u32 maxh)
{
    if (w < 10 || w > maxw) {
        VPC_LOG(3, "width should be in [%u, %u], width is %u", 10u, maxw, w);
        return ERR_PARAM;
    }
    if (h < 6 || h > maxh) {
        VPC_LOG(3, "height should be in [%u, %u], height is %u", 6u, maxh, h);
        return ERR_PARAM;
    }
    return 0;
}

static u32 vpc_check_input_width_and_height(u32 w, u32 h, u32 fmt, u32 kind)
{
    // This guards the table lookup below, so it has to stay ahead of it: the table has 19 entries
    // and kind comes straight from the task.
    if (kind >= 19) {
        VPC_LOG(3, "function is %u, it will cause array index out of bounds error", kind);
        return ERR_PARAM;
    }
    u32 r = check_width_height_normal(fmt, w, h);
    return r ? r : check_range(w, h, input_max_size_constrain[kind].w, input_max_size_constrain[kind].h);
}

// Outputs have one limit of 4096 x 4096 whatever the function, unlike sources, whose limit comes
// from the table.
static u32 vpc_check_width_and_height(u32 w, u32 h, u32 fmt)
{
    u32 r = check_width_height_normal(fmt, w, h);
    return r ? r : check_range(w, h, 4096, 4096);
}

// Checks the address and that the declared size holds all planes at the given strides. It looks at
// neither the picture's width nor its height, so it means something only together with
// vpc_check_stride, which keeps the picture inside those strides.
static u32 vpc_check_buffer(const struct vpc_pic_desc *p)
{
    if (!p->addr) {
        VPC_LOG(3, "buffer address is null");
        return VPC_ERR_NULL_PTR;
    }
    // The engine reads and writes planes from 16-byte steps of the address.
    if (p->addr & 15) {
        VPC_LOG(3, "buffer address 0x%llx should be 16 align", (unsigned long long)p->addr);
        return ERR_PARAM;
    }
    // Strides are in bytes, so packed formats need just stride x height. The 32-bit product is
    // exact only for strides that vpc_check_stride accepts: 16384 x 16384 x 3 is 805306368 and
    // fits. Larger strides could wrap here, and it is the stride check that refuses them, so every
    // caller must run both.
    u32 s = p->width_stride * p->height_stride;
    u32 need = 0;
    u32 f = p->format;
    // The factor covers the chroma planes. With a width stride of 64 and a height stride of 32 the
    // base is 2048 bytes: formats 1 and 2 need 3072, formats 3, 4, 1000 and 1001 need 4096, and
    // formats 5 and 6 need 6144. Formats not listed pass without a size test and are left to the
    // format checks.
    if (f == 0 || (f >= 7 && f <= 17))
        need = s;
    else if (f == 1 || f == 2)
        need = s * 3 / 2;
    else if (f == 3 || f == 4 || f == 1000 || f == 1001)
        need = s * 2;
    else if (f == 5 || f == 6)
        need = s * 3;
    else
        return 0;
    if (p->size < need) {
        VPC_LOG(3, "buffer size(%u) is smaller than need buffer size(%u) when format is %d", p->size, need, (int)f);
        VPC_LOG(3, "check buffer size failed");
        return ERR_PARAM;
    }
    return 0;
}

static u32 vpc_check_stride(const struct vpc_pic_desc *p)
{
    u32 ws = p->width_stride, hs = p->height_stride, fmt = p->format;
    // The multiple-of-16 rule further down also applies, so the smallest stride that gets through
    // is 16 on chip types 2 and 3 and 32 on the others.
    u32 min_ws = chip_23() ? 10 : 32;
    if (ws < min_ws) {
        VPC_LOG(3, "width stride %u is smaller than min width stride %u", ws, min_ws);
        return ERR_PARAM;
    }
    if (ws > 16384) {
        VPC_LOG(3, "width stride %u is larger than max width stride %u", ws, 16384u);
        return ERR_PARAM;
    }
    if (hs < 6) {
        VPC_LOG(3, "height stride %u is smaller than min height stride %u", hs, 6u);
        return ERR_PARAM;
    }
    if (hs > 16384) {
        VPC_LOG(3, "height stride %u is larger than max height stride %u", hs, 16384u);
        return ERR_PARAM;
    }
    if (ws % 16) {
        VPC_LOG(3, "width_stride %u should %u align", ws, 16u);
        return ERR_PARAM;
    }
    // The chroma plane has half as many rows as the luma plane in these formats, so an odd height
    // stride would leave half a row. It also keeps the 3/2 size in vpc_check_buffer exact.
    if ((fmt == 1 || fmt == 2) && (hs & 1)) {
        VPC_LOG(3, "yuv420 height stride %u should 2 align", hs);
        return ERR_PARAM;
    }
    if ((fmt == 1000 || fmt == 1001) && (hs & 1)) {
        VPC_LOG(3, "yuv440 height_stride %u should 2 align", hs);
        return ERR_PARAM;
    }
    // The engine walks rows of width pixels within the stride and height
    // rows within the height stride: a picture wider or taller than its
    // buffer's geometry would run past the checked buffer.
    if ((u64)p->width * bytes_per_pixel(fmt) > ws) {
        VPC_LOG(3, "width %u x %u bytes is larger than width stride %u", p->width, bytes_per_pixel(fmt), ws);
        return ERR_PARAM;
    }
    if (p->height > hs) {
        VPC_LOG(3, "height %u is larger than height stride %u", p->height, hs);
        return ERR_PARAM;
    }
    return 0;
}

static u32 vpc_check_input_format(u32 fmt)
{
    if (fmt >= 10000 || !(support_mask(fmt) & (chip_23() ? 2u : 1u))) {
        VPC_LOG(3, "input format[%u] is not supported", fmt);
        return ERR_PARAM;
    }
    return 0;
}

// Besides the chip's output support this ties the output to the source: a yuv400 source has no
// colour to convert, so its output has to be yuv400 too. The reverse is allowed, and a colour
// source may produce a yuv400 output.
static u32 vpc_check_dest_format(u32 src, u32 dst)
{
    if (dst >= 10000 || !(support_mask(dst) & (chip_23() ? 8u : 4u))) {
        VPC_LOG(3, "output format[%u] is not supported", dst);
        return ERR_PARAM;
    }
    if (src == 1002 && dst != 1002) {
        VPC_LOG(3, "when src format is float32, dest format should be float32. Dest format is %d", (int)dst);
        return ERR_PARAM;
    }
    if (src == 0 && dst != 0) {
        VPC_LOG(3, "when src format is yuv400, dest format should be yuv400. Dest format is %d", (int)dst);
        return ERR_PARAM;
    }
    return 0;
}

// Any non-zero answer of dvpp_check_mem becomes the single code VPC_ERR_COPY, so the original
// reason does not reach the caller.
static u32 picture_addr_check(u32 dev, u64 addr, u32 size)
{
    return dvpp_check_mem(dev, addr, size, 0) != 0 ? VPC_ERR_COPY : 0;
}

// The crop must lie wholly inside the source and be at least 10 x 6. Touching the edge is allowed:
// in a source 640 wide, left 600 with width 40 passes and width 41 fails. Later checks rely on
// these bounds, for instance when vpc_check_two_stage multiplies the crop size by 32.
static u32 vpc_check_crop(u32 iw, u32 ih, const struct vpc_crop_area *c)
{
    if (c->width > iw || c->height > ih) {
        VPC_LOG(3, "crop width (%u) or height (%u) is greater than input width (%u) or height (%u)", c->width,
                c->height, iw, ih);
        return ERR_PARAM;
    }
    if (c->left >= iw) {
        VPC_LOG(3, "crop left offset (%u) should be less than input width (%u)", c->left, iw);
        return ERR_PARAM;
    }
    if (c->top >= ih) {
        VPC_LOG(3, "crop top offset (%u) should be less than input height (%u)", c->top, ih);
        return ERR_PARAM;
    }
    if ((u64)c->left + c->width > iw) {
        VPC_LOG(3, "crop left offset (%u) + crop real width (%u) is greater than input width (%u)", c->left, c->width,
                iw);
        return ERR_PARAM;
    }
    if ((u64)c->top + c->height > ih) {
        VPC_LOG(3, "crop top offset (%u) + crop real height (%u) is greater than input height (%u)", c->top,
                c->height, ih);
        return ERR_PARAM;
    }
    if (c->width < 10) {
        VPC_LOG(3, "crop real width (%u) is smaller than %u", c->width, 10u);
        return ERR_PARAM;
    }
    if (c->height < 6) {
        VPC_LOG(3, "crop real height (%u) is smaller than %u", c->height, 6u);
        return ERR_PARAM;
    }
    return 0;
}

// With unbounded set, the resized picture may exceed the output picture. That is for a first stage
// whose result is only an intermediate; in that case vpc_check_paste is run on the second stage
// instead. Otherwise the result must fit the output, which already limits it to 4096 a side.
static u32 vpc_check_resize(u32 ow, u32 oh, u32 ofmt, const struct vpc_resize_info *r, bool unbounded)
{
    if (r->interp > 1) {
        VPC_LOG(3, "resize interpolation[%u] is not supported", r->interp);
        return ERR_PARAM;
    }
    if ((ofmt == 1 || ofmt == 2) && (r->width & 1)) {
        VPC_LOG(3, "when output format is yuv420sp, resize width (%u) should be even number", r->width);
        return ERR_PARAM;
    }
    if ((ofmt == 1 || ofmt == 2) && (r->height & 1)) {
        VPC_LOG(3, "when output format is yuv420sp, resize height (%u) should be even number", r->height);
        return ERR_PARAM;
    }
    // Only formats 3 and 4 matter for the even width here, since support_mask gives the packed
    // 4:2:2 formats 7 to 10 no output bit.
    if ((ofmt == 3 || ofmt == 4) && (r->width & 1)) {
        VPC_LOG(3, "when output format is yuv422sp, resize width (%u) should be even number", r->width);
        return ERR_PARAM;
    }
    if (r->width < 10 || r->width > 8192) {
        VPC_LOG(3, "output width should be in [10, 4096], output width is %d", r->width);
        return ERR_PARAM;
    }
    if (r->height < 6 || r->height > 8192) {
        VPC_LOG(3, "output height should be in [10, 4096], output height is %d", r->height);
        return ERR_PARAM;
    }
    if (!unbounded && r->width > ow) {
        VPC_LOG(3, "resize width(%u) is greater than ouput width(%u)", r->width, ow);
        return ERR_PARAM;
    }
    if (!unbounded && r->height > oh) {
        VPC_LOG(3, "resize height(%u) is greater than ouput height(%u)", r->height, oh);
        return ERR_PARAM;
    }
    return 0;
}

// The resized picture, placed at the paste offset, must end inside the output. In an output 640
// wide, a 320-wide result may start at 320 but not at 336. A task with make_border set is free of
// the 16-pixel step and of the even-offset rule, but not of these limits.
static u32 vpc_check_paste(const struct vpc_pic_desc *d, const struct vpc_resize_info *r,
                           const struct vpc_paste_area *p, u32 make_border)
{
    if (!make_border && (p->left % 16)) {
        VPC_LOG(3, "when output format is %d, paste width offset (%u) should be 16 align", (int)d->format, p->left);
        return ERR_PARAM;
    }
    if (p->left > d->width) {
        VPC_LOG(3, "left_offset %u is greater than out width(%u)", p->left, d->width);
        return ERR_PARAM;
    }
    if (p->top > d->height) {
        VPC_LOG(3, "top_offset %u is greater than out height(%u)", p->top, d->height);
        return ERR_PARAM;
    }
    if ((u64)p->left + r->width > d->width) {
        VPC_LOG(3, "dest_left_offset(%u) + resize_width(%u) is greater than out width(%u)", p->left, r->width,
                d->width);
        return ERR_PARAM;
    }
    if ((u64)p->top + r->height > d->height) {
        VPC_LOG(3, "dest_top_offset(%u) + resize_height(%u) is greater than out height(%u)", p->top, r->height,
                d->height);
        return ERR_PARAM;
    }
    // The left offset is already a multiple of 16 at this point, so in effect this tests the top
    // offset, which must be even because a 4:2:0 chroma row serves two picture rows.
    if (!make_border && (d->format == 1 || d->format == 2) && ((p->left & 1) || (p->top & 1))) {
        VPC_LOG(3, "when output format is yuv420sp,dest_left_offset %u should be even number", p->left);
        return ERR_PARAM;
    }
    return 0;
}

static u32 vpc_check_two_stage(const struct vpc_crop_area *c, const struct vpc_resize_info *r1,
                               const struct vpc_resize_info *r2)
{
    // This is the only place that looks at the second resize's interpolation; vpc_check_resize has
    // seen just the first. Both stages must use the same one.
    if (r1->interp > 1 || r2->interp > 1 || r1->interp != r2->interp) {
        VPC_LOG(3, "interpolation1(%u) is not equal to interpolation2(%u).", r1->interp, r2->interp);
        return ERR_PARAM;
    }
    u32 w1 = r1->width, h1 = r1->height, w2 = r2->width, h2 = r2->height;
    // On chip type 0 the two stages are independent, each scaling by at most 32 either way per
    // side. A crop 3200 wide may shrink to 100 but not to 99, as 99 x 32 is 3168. The size ranges
    // come first in the condition, so the products are formed from bounded stage sizes.
    if (vpc_chip_type() == 0) {
        if (w1 < 10 || w1 > 4096 || h1 < 6 || h1 > 4096 || w2 < 10 || w2 > 4096 || h2 < 6 || h2 > 4096 ||
            c->width > 32 * w1 || c->height > 32 * h1 || w1 > 32 * w2 || h1 > 32 * h2 || w1 > 32 * c->width ||
            h1 > 32 * c->height || w2 > 32 * w1 || h2 > 32 * h1) {
            VPC_LOG(3, "resize width1 is (%u), the most resize ratio is (%u), resize width2(%u) is out of range", w1,
                    32u, w2);
            return ERR_PARAM;
        }
        return 0;
    }
    // On other chips the first stage may only shrink, by up to 32, and the second must restore the
    // crop size exactly. A 640 x 480 crop can go through 80 x 60, but the second resize must then
    // be 640 x 480 again.
    if (c->height < h1 || c->width < w1 || c->width > 32 * w1 || c->height > 32 * h1 || h2 != c->height ||
        w2 != c->width) {
        VPC_LOG(3, "resize method2 width(%u) is not equal to crop_width(%u)", w2, c->width);
        return ERR_PARAM;
    }
    return 0;
}

static u32 check_padding(const struct vpc_task *t)
{
    const struct vpc_padding_info *p = &t->pad;
    // With no padding on any side the task is not a padding task, and the output size is not tied
    // to the source size.
    if (!p->top && !p->bottom && !p->left && !p->right)
        return 0;
    u32 f = t->src.format;
    if (!(f <= 17 || f == 1000 || f == 1001)) {
        VPC_LOG(3, "padding not support format %d", (int)f);
        return ERR_PARAM;
    }
    // The limit holds for each side separately: 2 for mode 2 and 4095 for modes 0 and 1. Other
    // mode values get no limit of their own and are held only by the size equations below.
    u32 lim = p->mode == 2 ? 2 : p->mode <= 1 ? 4095 : 0xFFFFFFFFu;
    if (p->top > lim || p->bottom > lim || p->left > lim || p->right > lim) {
        VPC_LOG(3, "max padding size (%u) when using constant or replicate mode. Current config top (%u), bottom (%u)",
                lim, p->top, p->bottom);
        return ERR_PARAM;
    }
    const struct vpc_pic_desc *d = &t->out[0].dst;
    // The output must be exactly the source plus its padding: 100 pixels with 4 left and 8 right
    // require a width of 112. The sum is taken in 64 bits because, in 32 bits, padding of
    // 0xFFFFFFF0 and 16 would add up to 0 and look like none.
    if ((u64)d->width != (u64)t->src.width + p->left + p->right) {
        VPC_LOG(3, "dest_pic.width[%u] != src_pic.width[%u] + left_padding_size[%u] + right_padding_size[%u].",
                d->width, t->src.width, p->left, p->right);
        return ERR_PARAM;
    }
    if ((u64)d->height != (u64)t->src.height + p->top + p->bottom) {
        VPC_LOG(3, "dest_pic.high[%u] != src_pic.high[%u] + top_padding_size[%u] + bottom_padding_size[%u].",
                d->height, t->src.height, p->top, p->bottom);
        return ERR_PARAM;
    }
    return 0;
}

// Takes the source first, since every output's crop and format are judged against it, then each
// output, then the rules for the task as a whole. It reads t->count entries of t->out, so the
// count must already fit that array.
u32 check_task_para(u32 dev, const struct vpc_task *t)
{
    if (!t)
        return VPC_ERR_NULL_PTR;
    const struct vpc_pic_desc *s = &t->src;
    u32 r;
    // Goes first because it also proves that func is a valid table index and bounds the width and
    // height that the crop check later uses.
    if ((r = vpc_check_input_width_and_height(s->width, s->height, s->format, t->func))) {
        VPC_LOG(3, "check input width and height failed");
        return r;
    }
    if ((r = vpc_check_buffer(s))) {
        VPC_LOG(3, "check input buffer failed");
        return r;
    }
    if ((r = picture_addr_check(dev, s->addr, s->size))) {
        VPC_LOG(3, "input addr or size %u error.", s->size);
        return r;
    }
    if ((r = vpc_check_input_format(s->format))) {
        VPC_LOG(3, "check vpc format failed");
        return r;
    }
    if ((r = vpc_check_stride(s))) {
        VPC_LOG(3, "check input stride failed");
        return r;
    }
    if (t->func == 6) {
        if (t->csc_alpha > 255) {
            VPC_LOG(3, "qm_csc_conf.alpha %u should be between [0, %u]", t->csc_alpha, 255u);
            return ERR_PARAM;
        }
        for (u32 k = 0; k < 4; k++)
            if (t->csc_attr[k]) {
                VPC_LOG(3, "qm_csc_conf.attr[%u] %u should be 0", k, t->csc_attr[k]);
                return ERR_PARAM;
            }
    }
    for (u32 i = 0; i < t->count; i++) {
        const struct vpc_output_cfg *e = &t->out[i];
        const struct vpc_pic_desc *d = &e->dst;
        if ((r = vpc_check_dest_format(s->format, d->format))) {
            VPC_LOG(3, "check vpc format failed");
            return r;
        }
        if ((r = vpc_check_width_and_height(d->width, d->height, d->format))) {
            VPC_LOG(3, "check output width and height failed");
            return r;
        }
        if ((r = vpc_check_buffer(d))) {
            VPC_LOG(3, "check out buffer failed");
            return r;
        }
        if ((r = vpc_check_stride(d))) {
            VPC_LOG(3, "check output stride failed");
            return r;
        }
        if ((r = picture_addr_check(dev, d->addr, d->size))) {
            VPC_LOG(3, "num %u output addr or size %u error.", i, d->size);
            return r;
        }
        if ((r = vpc_check_crop(s->width, s->height, &e->crop))) {
            VPC_LOG(3, "check vpc crop failed");
            return r;
        }
        // Function 1 copies without scaling, so the crop and the output must have the same size.
        // The resize and paste checks below still run for it, so those fields need valid values
        // too.
        if (t->func == 1 && (e->crop.width != d->width || e->crop.height != d->height)) {
            VPC_LOG(3, "crop real width(%u) not equal to dest pic width(%u)", e->crop.width, d->width);
            VPC_LOG(3, "check vpc crop failed");
            return ERR_PARAM;
        }
        if ((r = vpc_check_resize(d->width, d->height, d->format, &e->resize[0], t->func == 17))) {
            VPC_LOG(3, "check vpc resize failed");
            return r;
        }
        // Function 17 resizes twice and pastes the second result, so the paste is measured with
        // resize[1]. Every other function pastes the result of resize[0].
        if (t->func == 17) {
            if ((r = vpc_check_two_stage(&e->crop, &e->resize[0], &e->resize[1])))
                return r;
            if ((r = vpc_check_paste(d, &e->resize[1], &e->paste, t->make_border)))
                return r;
        } else if ((r = vpc_check_paste(d, &e->resize[0], &e->paste, t->make_border))) {
            VPC_LOG(3, "check vpc paste failed");
            return r;
        }
        if (t->make_border && e->border.type > 1) {
            VPC_LOG(3, "border type %u is not supported", e->border.type);
            return ERR_PARAM;
        }
    }
    if ((r = check_padding(t))) {
        VPC_LOG(3, "check vpc padding failed");
        return r;
    }
    // Command lists run with the LUT and the histogram off.
    if ((t->lut_en || t->hist_en) && t->count > 1) {
        VPC_LOG(3, "lut or histogram task supports one output, output count is %u", t->count);
        return ERR_PARAM;
    }
    // A LUT task keeps the picture's size and format and takes formats 0 to 4 and 11 to 13 only.
    // Looking at out[0] is enough because more than one output was refused just above.
    if (t->lut_en == 1) {
        const struct vpc_pic_desc *d = &t->out[0].dst;
        u32 f = s->format;
        if (d->format != f || !(f <= 4 || (f >= 11 && f <= 13)) || s->height != d->height || s->width != d->width) {
            VPC_LOG(3, "source_pic format [%d] should be equal to dest_pic format[%d].", (int)f, (int)d->format);
            VPC_LOG(3, "check vpc lut failed");
            return ERR_PARAM;
        }
    }
    // Only the source format counts here; the 4-byte formats 14 to 17 are refused.
    if (t->hist_en == 1 && s->format >= 14 && s->format <= 17) {
        VPC_LOG(3, "the format [%d] is not supported in histogram", (int)s->format);
        return ERR_PARAM;
    }
    return 0;
}

// A batch task: every output has its own source; no crop equality, second
// resize, padding, LUT, histogram or colour conversion.
u32 check_batch_task_para(u32 dev, const struct vpc_task *t)
{
    if (!t)
        return VPC_ERR_NULL_PTR;
    u32 r;
    // Nothing carries over between outputs, so each pass repeats the full source and output
    // checks, and func picks the same size limit for every source. As above, t->count must fit
    // t->out.
    for (u32 i = 0; i < t->count; i++) {
        const struct vpc_output_cfg *e = &t->out[i];
        const struct vpc_pic_desc *s = &e->src, *d = &e->dst;
        if ((r = vpc_check_input_width_and_height(s->width, s->height, s->format, t->func))) {
            VPC_LOG(3, "check source pic input width and height failed");
            return r;
        }
        const char *what = NULL;
        // Each failing branch sets its text, so what is non-null whenever r is non-zero and the
        // log below can print it. A new check in this chain needs a text as well.
        if ((r = vpc_check_buffer(s)))
            what = "check source pic input buffer failed";
        else if ((r = vpc_check_stride(s)))
            what = "check input stride failed";
        else if ((r = vpc_check_input_format(s->format)))
            what = "check vpc source pic format failed";
        else if ((r = vpc_check_dest_format(s->format, d->format)))
            what = "check vpc dest pic format failed";
        else if ((r = vpc_check_width_and_height(d->width, d->height, d->format)))
            what = "check dest pic width and height failed";
        else if ((r = vpc_check_buffer(d)))
            what = "check dest pic buffer failed";
        else if ((r = vpc_check_stride(d)))
            what = "check output stride failed";
        if (r) {
            VPC_LOG(3, "%s", what);
            VPC_LOG(3, "num %u, check batch task buffer stride and format failed", i);
            return r;
        }
        if ((r = picture_addr_check(dev, s->addr, s->size))) {
            VPC_LOG(3, "num %u input addr or size %u error.", i, s->size);
            return r;
        }
        if ((r = picture_addr_check(dev, d->addr, d->size))) {
            VPC_LOG(3, "num %u output addr or size %u error.", i, d->size);
            return r;
        }
        if ((r = vpc_check_crop(s->width, s->height, &e->crop))) {
            VPC_LOG(3, "check vpc crop failed");
            return r;
        }
        // The resize is always held to the output size here, whatever func is, because a batch has
        // no second stage that could shrink it again.
        if ((r = vpc_check_resize(d->width, d->height, d->format, &e->resize[0], false))) {
            VPC_LOG(3, "check vpc resize failed");
            return r;
        }
        if ((r = vpc_check_paste(d, &e->resize[0], &e->paste, t->make_border))) {
            VPC_LOG(3, "check vpc paste failed");
            return r;
        }
        if (t->make_border && e->border.type > 1) {
            VPC_LOG(3, "border type %u is not supported", e->border.type);
            return ERR_PARAM;
        }
    }
    return 0;
}

// Reads a field of the pyramid configuration, which is kept as raw bytes; memcpy avoids any demand
// on alignment or type. There is no bounds test, so off must lie inside the 256 bytes. The
// furthest word read below is the stride of level 4 at offset 208.
template <typename T>
static T pyr_word(const struct vpc_task *t, u32 off)
{
    T v;
    memcpy(&v, t->pyr + off, sizeof(T));
    return v;
}

// The pyramid levels' minimum source sizes by level count.
static const struct {
    // Entry n serves n + 1 levels. Each size is the one that leaves 10 x 6 at the last level: with
    // four levels, 160 x 96 becomes 80 x 48, 40 x 24, 20 x 12 and then 10 x 6.
    u32 w, h;
} pyramid_input_size_constrain[4] = {{20, 12}, {40, 24}, {80, 48}, {160, 96}};

// A pyramid task: a yuv400 source and up to four levels, each half the
// size of the one before.
u32 check_pyramid_task_para(u32 dev, const struct vpc_task *t)
{
    if (!t)
        return VPC_ERR_NULL_PTR;
    const struct vpc_pic_desc *s = &t->src;
    u32 layers = pyr_word<u32>(t, VPC_PYR_LAYERS), div = pyr_word<u32>(t, VPC_PYR_DIVISOR);
    u8 pad_mode = t->pyr[VPC_PYR_PAD_MODE];
    // The layer count includes the source, so 2 to 5 layers mean 1 to 4 output levels, which is
    // what the message counts. This range also keeps the level offsets and the index into the
    // minimum-size table valid.
    if (layers < 2 || layers > 5) {
        VPC_LOG(3, "filter_level must be between 1 and 4.");
        return ERR_PARAM;
    }
    // A power of two has a single bit set, so clearing its lowest bit leaves 0: 16 & 15 is 0,
    // while 12 & 11 is 8 and is refused.
    if (div == 0 || (div & (div - 1))) {
        VPC_LOG(3, "divisor must be in the range [1, 65535], and a power of 2, but now divisor is %u", div);
        return ERR_PARAM;
    }
    if (pad_mode > 2) {
        VPC_LOG(3, "padding mode %u should be in [0, %u] ", pad_mode, 2u);
        return ERR_PARAM;
    }
    u32 r;
    // Runs before the level loop because it bounds the source at 16384 a side, so the rounding and
    // the size products there cannot overflow.
    if ((r = vpc_check_stride(s))) {
        VPC_LOG(3, "check pyramid src pic stride fail.");
        return r;
    }
    if (s->format != 0) {
        VPC_LOG(3, "pyramid mode only support yuv400 now.");
        return ERR_PARAM;
    }
    if ((r = vpc_check_buffer(s))) {
        VPC_LOG(3, "check pyramid src pic buffer fail.");
        return r;
    }
    if ((r = picture_addr_check(dev, s->addr, s->size))) {
        VPC_LOG(3, "pyramid input addr or size %u error.", s->size);
        return r;
    }
    // Each level is written line by line at its own stride: its address
    // must be a 16-byte step, its stride hold a line and its buffer all of
    // its lines, or the engine would write outside the checked buffer.
    u32 w = s->width, h = s->height;
    for (u32 j = 1; j < layers; j++) {
        // Halves round up, so a width of 101 gives levels of 51, 26, 13 and 7. The first of these
        // needs a stride of at least 64, the next multiple of 16.
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        u64 a = pyr_word<u64>(t, VPC_PYR_LEVEL_ADDR(j));
        u32 size = pyr_word<u32>(t, VPC_PYR_LEVEL_SIZE(j)), ws = pyr_word<u32>(t, VPC_PYR_LEVEL_STRIDE(j));
        if (!a) {
            VPC_LOG(3, "number %u out addr is null.", j);
            return VPC_ERR_NULL_PTR;
        }
        if ((a & 15) || ws < w || ws % 16 || ws > 16384 || (u64)ws * h > size) {
            VPC_LOG(3, "number %u out picture %ux%u does not fit address 0x%llx, stride %u, size %u", j, w, h,
                    (unsigned long long)a, ws, size);
            return ERR_PARAM;
        }
        if ((r = picture_addr_check(dev, a, size))) {
            VPC_LOG(3, "number %u out addr or size %u error.", j, size);
            return r;
        }
    }
    u32 levels = layers - 1;
    // The resolution limits come last, so a picture of the wrong size that also has a bad level
    // buffer is reported for the buffer.
    if (s->width > 2048 || s->height > 2048) {
        VPC_LOG(3, "pyramid input width %u cannot exceed %d ", s->width, 2048);
        VPC_LOG(3, "check pyramid src pic resolution fail.");
        return ERR_PARAM;
    }
    if (s->width < pyramid_input_size_constrain[levels - 1].w || s->height < pyramid_input_size_constrain[levels - 1].h) {
        VPC_LOG(3, "level %u pyramid input width %u cannot be smaller than %u ", levels, s->width,
                pyramid_input_size_constrain[levels - 1].w);
        VPC_LOG(3, "check pyramid src pic resolution fail.");
        return ERR_PARAM;
    }
    return 0;
}
