// Per-channel key-point timing: a ring of the last 100 frames' time stamps
// at the ten points of a frame's way (receipt, send, queueing, start,
// register configuration, core start, interrupt, stream ready, fetch,
// release), the durations' maximum, minimum and average published every
// 100 frames, and each frame's total time handed to the task records.
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/string.h>

#include "venc_chn.h"
#include "venc_vf.h"

extern u8 *g_venc_key_point;

#define KP_POINTS VENC_KEY_POINTS
#define KP_ROWS VENC_KEY_POINT_ROWS

static_assert(sizeof(struct venc_key_point_rec) == VENC_KEY_POINT_SIZE, "the record's layout");

static u32 g_kp_sum[VENC_MAX_CHN_NUM][KP_POINTS];
static u32 g_kp_min[VENC_MAX_CHN_NUM][KP_POINTS];
static u32 g_kp_max[VENC_MAX_CHN_NUM][KP_POINTS];
// Stages timed since the figures were last published: the first sets the
// least time, whatever it is (a stage may take no time at all).
static u32 g_kp_n[VENC_MAX_CHN_NUM][KP_POINTS];

void venc_record_key_point_time(s32 chn, u32 k, u64 t)
{
    if (k >= KP_POINTS) {
        VENC_LOG(3, "record invalid key point:%d\n", (int)k);
        return;
    }
    if (chn < 0 || (u32)chn >= g_venc_chn_num || !g_venc_key_point)
        return;
    struct venc_chn_ctx *x = venc_chn(chn);
    struct venc_key_point_rec *kp = (struct venc_key_point_rec *)(g_venc_key_point + (size_t)chn * VENC_KEY_POINT_SIZE);
    bool task = false;
    u32 total = 0;
    u64 row[8];
    unsigned long f;
    venc_ctx_lock(x, &f);
    // A frame coded again overwrites the row of its repeated stages.
    if (x->reencode && k >= 3 && k <= 6)
        kp->pos[k] = (kp->pos[k] + KP_ROWS - 1) % KP_ROWS;
    u32 r = kp->pos[k];
    // Points after the first are stamped from this side's clock, often by
    // another thread than the one before: a thread preempted between its
    // clock read and this record may hold an earlier time than the point
    // before it. Such a point is recorded at the previous point's time, so
    // the stage shows 0 instead of wrapping to 2^32 - d, and the stages
    // still add up to the total. (Point 0 is the sender's own time.)
    if (k >= 2 && t < kp->ring[r][k - 1])
        t = kp->ring[r][k - 1];
    if (k >= 1) {
        u32 d = (u32)(t - kp->ring[r][k - 1]);
        if (d > g_kp_max[chn][k])
            g_kp_max[chn][k] = d;
        if (g_kp_n[chn][k]++ == 0 || d < g_kp_min[chn][k])
            g_kp_min[chn][k] = d;
        g_kp_sum[chn][k] += d;
        if (k == 7) {
            // Points may also be recorded out of their order (a point after
            // the next one): the task's stages are taken from the row made
            // monotone, so none wraps and they make up the total.
            memcpy(row, kp->ring[r], sizeof(row));
            row[7] = t;
            for (u32 p = 2; p < 8; p++)
                if (row[p] < row[p - 1])
                    row[p] = row[p - 1];
            total = (u32)(row[7] - row[0]);
            task = true;
        }
    }
    kp->ring[r][k] = t;
    if (r == KP_ROWS - 1) {
        kp->max[k] = g_kp_max[chn][k];
        kp->min[k] = g_kp_min[chn][k];
        kp->avg[k] = g_kp_sum[chn][k] / KP_ROWS;
        g_kp_max[chn][k] = g_kp_min[chn][k] = g_kp_sum[chn][k] = g_kp_n[chn][k] = 0;
    }
    kp->pos[k] = (r + 1) % KP_ROWS;
    struct venc_task_info info = {chn, x->owner_tgid, x->vf_id, x->attr.pic_width, x->attr.pic_height,
                                  x->payload, x->attr.buf_size};
    osal_spin_unlock_irqrestore(&x->lock, &f);
    if (task) {
        venc_record_task_time(chn, total);
        venc_record_abnormal_task(&info, total, row);
    }
}

EXPORT_SYMBOL(venc_record_key_point_time);

void venc_record_key_point_now(s32 chn, u32 point)
{
    struct timespec64 ts;
    ktime_get_real_ts64(&ts);
    venc_record_key_point_time(chn, point, (u64)ts.tv_sec * 1000000ull + (u64)ts.tv_nsec / 1000u);
}

// A channel made again starts with an empty record.
void venc_reset_key_points(s32 chn)
{
    if (chn < 0 || (u32)chn >= g_venc_chn_num || !g_venc_key_point)
        return;
    struct venc_chn_ctx *x = venc_chn(chn);
    unsigned long f;
    venc_ctx_lock(x, &f);
    memset(g_venc_key_point + (size_t)chn * VENC_KEY_POINT_SIZE, 0, VENC_KEY_POINT_SIZE);
    memset(g_kp_sum[chn], 0, sizeof(g_kp_sum[chn]));
    memset(g_kp_min[chn], 0, sizeof(g_kp_min[chn]));
    memset(g_kp_max[chn], 0, sizeof(g_kp_max[chn]));
    memset(g_kp_n[chn], 0, sizeof(g_kp_n[chn]));
    osal_spin_unlock_irqrestore(&x->lock, &f);
}

const struct venc_key_point_rec *venc_key_points(s32 chn)
{
    if (chn < 0 || (u32)chn >= g_venc_chn_num || !g_venc_key_point)
        return NULL;
    return (const struct venc_key_point_rec *)(g_venc_key_point + (size_t)chn * VENC_KEY_POINT_SIZE);
}

void venc_note_frame_done(struct venc_chn_ctx *x, u64 now)
{
    if (x->last_done_us && now >= x->last_done_us)
        x->frame_interval_us = (u32)(now - x->last_done_us);
    x->last_done_us = now;
    // Frames are counted in whole seconds; a second without frames shows 0.
    if (!x->fps_window_us || now < x->fps_window_us) {
        x->fps_window_us = now;
        x->fps_count = 0;
    } else if (now - x->fps_window_us >= 1000000ull) {
        x->frame_rate = now - x->fps_window_us >= 2000000ull ? 0 : x->fps_count;
        x->fps_window_us = now;
        x->fps_count = 0;
    }
    x->fps_count++;
}
