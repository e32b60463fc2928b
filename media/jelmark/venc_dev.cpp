// The "venc" device: file operations, the command table and its dispatch,
// and the per-command handlers.
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "venc_chn.h"
#include "venc_internal.h"

// Turns file operations on the device into channel calls. Opening a file allocates one word
// holding the bound channel id, -1 at first, and each later call reads the channel from there and
// not from the request. An ioctl uses the low byte of the command as an index into the handler
// table, compares the whole command with the entry and runs the handler, which casts the record
// and passes it on. A successful create writes the id and a successful destroy puts -1 back, so
// one file can go through several channels in turn. Closing the file frees the word and closes a
// channel that is still bound.
typedef int (*venc_handler)(void *rec, void *priv);

// The low byte of `cmd` equals the entry's index in the table. The bits above it carry direction,
// record size and type in the usual Linux ioctl layout: 0x41D04513 has size 0x1D0, which is 464
// bytes, and number 0x13, which is 19.
struct venc_ioc_entry {
    u64 cmd;
    venc_handler fn;
};

// Replaces bits 16 to 27 of an error code with 0x008 and keeps the top four bits and the low 16.
// For example 0xA0078010 is masked to 0xA0008010 and becomes 0xA0088010.
s32 venc_relabel(s32 code)
{
    // Zero has to leave early, or success would come back as 0x80000.
    if (code == 0)
        return 0;
    return (s32)(((u32)code & 0xF000FFFFu) | 0x80000u);
}

// `priv` is the word allocated by venc_open, so writing through this pointer changes the binding
// for later calls on the same file.
static s32 *bound(void *priv) { return (s32 *)priv; }

// One file stands for one channel: a successful create binds its id.
static int venc_intf_create_chn(void *rec, void *priv)
{
    if (!rec)
        return (int)VENC_ERR_NULL_PTR;
    // A file that already has a channel must destroy it before it can create another; otherwise
    // the first id would be overwritten and this file could no longer reach that channel.
    if (*bound(priv) != -1)
        return (int)VENC_ERR_EXIST;
    const struct venc_create_rec *c = (const struct venc_create_rec *)rec;
    s32 r = venc_create_chn(c->chn_id, c);
    // The id is stored only on success, so after a failed create the word is still -1 and the
    // caller may try again on the same file.
    if (r == 0)
        *bound(priv) = c->chn_id;
    return (int)r;
}

static int venc_intf_destroy_chn(void *rec, void *priv)
{
    (void)rec;
    // On a file without a channel this is -1, and the check below decides the answer before
    // anything is destroyed.
    s32 id = *bound(priv);
    s32 r = mkp_venc_check_chn(id);
    if (r != 0)
        return (int)r;
    r = venc_destroy_chn(id);
    // If the destruction fails the id stays bound, so a second destroy or the closing of the file
    // can still reach the channel.
    if (r == 0)
        *bound(priv) = -1;
    return (int)r;
}

static int venc_intf_start_recv_frame(void *rec, void *priv)
{
    if (!rec)
        return (int)VENC_ERR_NULL_PTR;
    s32 count;
    // The record of this command is a single 32-bit frame count (size 4 in 0x40044504).
    memcpy(&count, rec, sizeof(count));
    return (int)venc_start_recv_frame(*bound(priv), count);
}

static int venc_intf_stop_recv_pic(void *rec, void *priv)
{
    (void)rec;
    return (int)venc_stop_recv_pic(*bound(priv));
}

// Commands 19 and 20: the 464-byte send record.
static int venc_intf_user_send(void *rec, void *priv)
{
    if (!rec)
        return (int)VENC_ERR_NULL_PTR;
    struct venc_send_frame_info *i = (struct venc_send_frame_info *)rec;
    // The time-out travels inside the record. The final 0 selects the plain configuration check,
    // in which the extended part of the record is not read; the handler below passes 1 to have it
    // checked and used.
    return (int)venc_user_send(-1, *bound(priv), i, i->milli_sec, 0);
}
static int venc_intf_user_send_ex(void *rec, void *priv)
{
    if (!rec)
        return (int)VENC_ERR_NULL_PTR;
    struct venc_send_frame_info *i = (struct venc_send_frame_info *)rec;
    return (int)venc_user_send(-1, *bound(priv), i, i->milli_sec, 1);
}
static int venc_intf_get_stream(void *rec, void *priv)
{
    if (!rec)
        return (int)VENC_ERR_NULL_PTR;
    return (int)venc_get_stream(*bound(priv), (u8 *)rec);
}
static int venc_intf_put_stream(void *rec, void *priv)
{
    if (!rec)
        return (int)VENC_ERR_NULL_PTR;
    return (int)venc_put_stream(*bound(priv), (const u8 *)rec);
}
static int venc_intf_get_buf_addr(void *rec, void *priv)
{
    if (!rec)
        return (int)VENC_ERR_NULL_PTR;
    return (int)venc_get_buf_addr(*bound(priv), (u8 *)rec);
}

static int venc_intf_set_rc_param(void *rec, void *priv)
{
    return (int)venc_set_rc_param(*bound(priv), (const struct venc_rc_param *)rec);
}
static int venc_intf_get_rc_param(void *rec, void *priv)
{
    return (int)venc_get_rc_param(*bound(priv), (struct venc_rc_param *)rec);
}
static int venc_intf_query(void *rec, void *priv) { return (int)venc_query(*bound(priv), (u8 *)rec); }
static int venc_intf_request_idr(void *rec, void *priv)
{
    return (int)venc_request_idr(*bound(priv), (const u32 *)rec);
}
static int venc_intf_set_h264_vui(void *rec, void *priv) { return (int)venc_set_h264_vui(*bound(priv), rec); }
static int venc_intf_get_h264_vui(void *rec, void *priv) { return (int)venc_get_h264_vui(*bound(priv), rec); }

static int venc_intf_set_h265_vui(void *rec, void *priv) { return (int)venc_set_h265_vui(*bound(priv), rec); }
static int venc_intf_get_h265_vui(void *rec, void *priv) { return (int)venc_get_h265_vui(*bound(priv), rec); }
static int venc_intf_set_ref_param(void *rec, void *priv) { return (int)venc_set_ref_param(*bound(priv), rec); }
static int venc_intf_get_ref_param(void *rec, void *priv) { return (int)venc_get_ref_param(*bound(priv), rec); }
static int venc_intf_set_slice(void *rec, void *priv) { return (int)venc_set_slice(*bound(priv), rec); }
static int venc_intf_get_slice(void *rec, void *priv) { return (int)venc_get_slice(*bound(priv), rec); }
static int venc_intf_set_stream_copy(void *rec, void *priv)
{
    return (int)venc_set_stream_copy(*bound(priv), (const u32 *)rec);
}
static int venc_intf_get_stream_copy(void *rec, void *priv)
{
    return (int)venc_get_stream_copy(*bound(priv), (u32 *)rec);
}
static int venc_intf_set_prediction(void *rec, void *priv)
{
    return (int)venc_set_prediction(*bound(priv), (const u32 *)rec);
}
static int venc_intf_get_prediction(void *rec, void *priv)
{
    return (int)venc_get_prediction(*bound(priv), (u32 *)rec);
}

static int venc_intf_set_jpeg_param(void *rec, void *priv) { return (int)venc_set_jpeg_param(*bound(priv), rec); }
static int venc_intf_get_jpeg_param(void *rec, void *priv) { return (int)venc_get_jpeg_param(*bound(priv), rec); }
static int venc_intf_set_jpeg_huffman(void *rec, void *priv)
{
    return (int)venc_set_jpeg_huffman_param(*bound(priv), rec);
}
static int venc_intf_get_jpeg_huffman(void *rec, void *priv)
{
    return (int)venc_get_jpeg_huffman_param(*bound(priv), rec);
}
static int venc_intf_set_jpeg_compact(void *rec, void *priv)
{
    return (int)venc_set_jpeg_compact_param(*bound(priv), rec);
}

static int venc_intf_set_chn_attr(void *rec, void *priv)
{
    return (int)venc_set_chn_attr(*bound(priv), (const struct venc_chn_attr *)rec);
}
static int venc_intf_get_chn_attr(void *rec, void *priv)
{
    return (int)venc_get_chn_attr(*bound(priv), (struct venc_chn_attr *)rec);
}
static int venc_intf_set_chn_param(void *rec, void *priv)
{
    return (int)venc_set_chn_param(*bound(priv), (const u32 *)rec);
}
static int venc_intf_get_chn_param(void *rec, void *priv) { return (int)venc_get_chn_param(*bound(priv), (u32 *)rec); }

static int venc_intf_get_roi_cfg(void *rec, void *priv)
{
    return (int)venc_get_roi_cfg(*bound(priv), (struct venc_roi_region *)rec);
}
static int venc_intf_set_roi_cfg(void *rec, void *priv)
{
    return (int)venc_set_roi_cfg(*bound(priv), (const struct venc_roi_region *)rec);
}

static int venc_intf_set_intra_refresh(void *rec, void *priv)
{
    return (int)venc_set_intra_refresh(*bound(priv), (const struct venc_intra_refresh *)rec);
}
static int venc_intf_get_intra_refresh(void *rec, void *priv)
{
    return (int)venc_get_intra_refresh(*bound(priv), (struct venc_intra_refresh *)rec);
}
static int venc_intf_set_scene_mode(void *rec, void *priv) { return (int)venc_set_scene_mode(*bound(priv), (const u32 *)rec); }
static int venc_intf_get_scene_mode(void *rec, void *priv) { return (int)venc_get_scene_mode(*bound(priv), (u32 *)rec); }

// Position matters: entry n must hold the command whose low byte is n, because venc_ioctl indexes
// with that byte. An entry put in the wrong place fails the full comparison and is refused. The
// empty entries at the end have no handler, so their numbers are refused too.
static const struct venc_ioc_entry g_venc_handler_map[VENC_IOC_NUM] = {
    {0x40744500, venc_intf_create_chn}, {0x00004501, venc_intf_destroy_chn}, {0x41104502, venc_intf_set_rc_param}, {0xC1104503, venc_intf_get_rc_param},
    {0x40044504, venc_intf_start_recv_frame}, {0x00004505, venc_intf_stop_recv_pic}, {0xC1904506, venc_intf_get_stream}, {0x41804507, venc_intf_put_stream},
    {0x80604508, venc_intf_query}, {0x80504509, venc_intf_get_buf_addr}, {0x4004450A, venc_intf_request_idr}, {0xC020450B, venc_intf_get_roi_cfg},
    {0x4020450C, venc_intf_set_roi_cfg}, {0x401C450D, venc_intf_set_h264_vui}, {0x801C450E, venc_intf_get_h264_vui}, {0x40C8450F, venc_intf_set_jpeg_param},
    {0x80C84510, venc_intf_get_jpeg_param}, {0x400C4511, venc_intf_set_ref_param}, {0x800C4512, venc_intf_get_ref_param}, {0x41D04513, venc_intf_user_send},
    {0x41D04514, venc_intf_user_send_ex}, {0x40204515, venc_intf_set_h265_vui}, {0x80204516, venc_intf_get_h265_vui}, {0x40744517, venc_intf_set_chn_attr},
    {0xC0744518, venc_intf_get_chn_attr}, {0x40104519, venc_intf_set_intra_refresh}, {0xC010451A, venc_intf_get_intra_refresh}, {0x4010451B, venc_intf_set_mod_param},
    {0xC010451C, venc_intf_get_mod_param}, {0x4004451D, venc_intf_set_scene_mode}, {0x8004451E, venc_intf_get_scene_mode}, {0x402C451F, venc_intf_set_chn_param},
    {0xC02C4520, venc_intf_get_chn_param}, {0x40244521, venc_intf_set_prediction}, {0xC0244522, venc_intf_get_prediction}, {0x40184523, venc_intf_set_slice},
    {0x80184524, venc_intf_get_slice}, {0x40084525, venc_intf_set_stream_copy}, {0x80084526, venc_intf_get_stream_copy}, {0x42744527, venc_intf_set_jpeg_huffman},
    {0x82744528, venc_intf_get_jpeg_huffman}, {0x40084529, venc_intf_set_jpeg_compact}, {0, NULL}, {0, NULL},
};

// `arg` goes to the handler unchanged and is used there directly as the record pointer. Status
// codes pass through s32 before widening, so a code with its top bit set arrives as a negative
// long.
static long venc_ioctl(unsigned int cmd, unsigned long arg, void *private_data)
{
    if (!venc_running())
        return (long)(s32)VENC_ERR_NOT_READY;
    u32 nr = cmd & 0xFFu;
    if (nr >= VENC_IOC_NUM || !private_data) {
        VENC_LOG(3, "Error IO ctrl cmd 0x%x!\n", cmd);
        return (long)(s32)VENC_ERR_ILLEGAL_PARAM;
    }
    // Counts this call as a user of the driver while the handler runs. Both branches below meet at
    // the single decrement, and a new early return in between would leave the count raised.
    osal_atomic_inc_return(&g_venc_user_ref);
    const struct venc_ioc_entry *e = &g_venc_handler_map[nr];
    long ret;
    // Comparing the whole command catches a right number with a wrong size or direction:
    // 0x40044500 selects entry 0 but differs from 0x40744500, so the handler never sees a record
    // of another size.
    if (e->cmd != (u64)cmd || !e->fn) {
        VENC_LOG(3, "Error IO ctrl cmd 0x%x!\n", cmd);
        ret = (long)(s32)VENC_ERR_ILLEGAL_PARAM;
    } else {
        ret = (long)(s32)e->fn((void *)arg, private_data);
    }
    osal_atomic_dec_return(&g_venc_user_ref);
    return ret;
}

// A 32-bit caller's user-send record: its two user addresses at 312 and
// 320 are widened in place (zero-extended) before the command runs.
static long venc_compat_ioctl(unsigned int cmd, unsigned long arg, void *private_data)
{
    if (cmd == 0x41D04513u && arg) {
        // The widening is done in place and the order is harmless: the eight bytes written at 312
        // end just before 320, so the second address is still intact when it is read. An address
        // 0x12345678 becomes 0x0000000012345678, whatever its upper four bytes held before.
        u8 *rec = (u8 *)arg;
        static const u32 offs[] = {312u, 320u};
        for (u32 off : offs) {
            u32 lo;
            memcpy(&lo, rec + off, 4);
            u64 v = lo;
            memcpy(rec + off, &v, 8);
        }
    }
    return venc_ioctl(cmd, arg, private_data);
}

static int venc_open(void **private_data)
{
    // The word belongs to this open file and is released by venc_close. -1 means that no channel
    // is bound.
    s32 *w = (s32 *)kmalloc(sizeof(s32), GFP_KERNEL);
    if (!w)
        return -ENOMEM;
    *w = -1;
    *private_data = w;
    VENC_LOG(6, "venc_open: tgid:%d pid:%d", current->tgid, current->pid);
    return 0;
}

static int venc_close(void *private_data)
{
    s32 *w = (s32 *)private_data;
    if (!w)
        return 0;
    // The id is copied out first because the word is freed before the channel is closed.
    s32 id = *w;
    kfree(w);
    // The unsigned comparison also covers -1, which turns into 0xFFFFFFFF: a file that never
    // created a channel closes with success.
    if ((u32)id > VENC_MAX_CHN_NUM - 1)
        return 0;
    // Ids from the current channel count up to the table limit have no channel behind them; the
    // word is already freed at this point.
    if ((u32)id >= g_venc_chn_num)
        return (int)VENC_ERR_UNEXIST;
    venc_close_chn(id);
    return 0;
}

// Readable (65) when the bound channel has a frame to fetch or dropped one.
static unsigned int venc_poll(osal_poll_t *table, void *private_data)
{
    if (!venc_running())
        return VENC_ERR_NOT_READY;
    if (!private_data)
        return 0;
    // The same user count as in venc_ioctl, held while the channel's poll runs.
    osal_atomic_inc_return(&g_venc_user_ref);
    unsigned int m = venc_do_poll(*bound(private_data), table);
    osal_atomic_dec_return(&g_venc_user_ref);
    return m;
}

osal_fileops_t venc_fops = {
    .open = venc_open,
    .release = venc_close,
    .unlocked_ioctl = venc_ioctl,
    .compat_ioctl = venc_compat_ioctl,
    .poll = venc_poll,
};

// Freeze and restore do no work and report success, so this device does not hold up a power
// transition.
static int venc_freeze(osal_dev_t *dev)
{
    (void)dev;
    return 0;
}
static int venc_restore(osal_dev_t *dev)
{
    (void)dev;
    return 0;
}
osal_pmops_t venc_drv_ops = {
    .pm_freeze = venc_freeze,
    .pm_restore = venc_restore,
};
