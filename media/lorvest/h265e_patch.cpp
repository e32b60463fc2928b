// The in-place slice-header patch of a stream copy.
#include "h265e_patch.h"

#include <linux/string.h>

#include "lorvest.h"

#define H265E_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_H265E, "H265e", fmt, ##__VA_ARGS__)

// The first bit after slice_pic_order_cnt_lsb (counted from the first bit
// after the NAL unit header) for a slice with or without an address.
u32 h265e_poc_end_bit(u32 width, u32 height, u32 addr_flag)
{
    if (!addr_flag)
        return 21;
    // 64 x 64 coding tree blocks (8 x 8 minimum, three size steps).
    u32 min_cb = 3, ctb = min_cb + 3;
    u32 w = (width + (1u << ctb) - 1) >> ctb, h = (height + (1u << ctb) - 1) >> ctb;
    u32 n = w * h, a = 0;
    while ((1u << a) < n)
        a++;
    H265E_LOG(7, "MinCbLog2SizeY is %u", min_cb);
    H265E_LOG(7, "CtbLog2SizeY is %u", ctb);
    H265E_LOG(7, "PicWidthInCtbsY is %u", w);
    H265E_LOG(7, "PicHeightInCtbsY is %u", h);
    H265E_LOG(7, "slice_segment_address_bits is %u", a);
    return 21 + a;
}

static u32 get_bit(const u8 *p, u32 bit) { return (p[bit / 8] >> (7 - bit % 8)) & 1; }
static void set_bit(u8 *p, u32 bit, u32 v)
{
    u8 m = (u8)(1u << (7 - bit % 8));
    p[bit / 8] = v ? (u8)(p[bit / 8] | m) : (u8)(p[bit / 8] & ~m);
}

// `hdr` points at the first byte after the NAL unit header.
static void patch_bits(u8 *hdr, u32 end)
{
    u32 lsb = 0;
    for (u32 i = end - 16; i < end; i++)
        lsb = lsb << 1 | get_bit(hdr, i);
    lsb = (lsb + 1) & 0xFFFF;
    for (u32 i = 0; i < 16; i++)
        set_bit(hdr, end - 16 + i, (lsb >> (15 - i)) & 1);
    set_bit(hdr, end + 1, 1);
}

bool h265e_slice_patchable(const u8 *p, u32 len, u32 end)
{
    u32 last = 6 + (end + 1) / 8;  // last byte the patch touches
    if (len < last + 3 || p[4] != 0x02 || p[5] != 0x01)
        return false;
    for (u32 i = 6; i <= last + 1; i++)
        if (p[i - 2] == 0 && p[i - 1] == 0 && p[i] == 3)
            return false;
    u8 tmp[24];
    u32 n = last + 3 < sizeof tmp ? last + 3 : (u32)sizeof tmp;
    memcpy(tmp, p, n);
    patch_bits(tmp + 6, end);
    for (u32 i = 6; i < n; i++)
        if (tmp[i - 2] == 0 && tmp[i - 1] == 0 && tmp[i] <= 3)
            return false;
    return true;
}

void h265e_slice_patch(u8 *p, u32 end_bit) { patch_bits(p + 6, end_bit); }
