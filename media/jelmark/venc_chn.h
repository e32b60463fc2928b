// The encoder channel record and its lifecycle: creation by payload type
// with rollback, destruction, start and stop of reception, and the checks
// the channel operations share.
#ifndef MEDIA_JELMARK_VENC_CHN_H
#define MEDIA_JELMARK_VENC_CHN_H

#include <linux/list.h>

#include "pessarn.h"
#include "tenmire.h"
#include "venc_codec.h"
#include "venc_internal.h"
#include "zelbrin.h"

// User modes.
#define VENC_USER_MODE_DEFAULT 0u
#define VENC_USER_MODE_TANDRA 1u
#define VENC_USER_MODE_HOSTMPI 2u

// Scheduler channel types by payload.
#define VENC_SCHED_TYPE_H264 0u
#define VENC_SCHED_TYPE_H265 2u
#define VENC_SCHED_TYPE_JPEG 4u

// The create record (command 0, 116 bytes, a wire format).
struct __attribute__((packed)) venc_create_rec {
    u64 attr_addr;     // user address of the 116-byte channel attribute
    u64 attr_ex_addr;  // user address of the 24-byte extended attribute, 0 = none
    u32 event_pid;     // where the channel's events go (with an extended attribute)
    s32 chn_id;
    s32 user_chn;
    u32 user_dev;
    u8 rsv[84];
};
static_assert(sizeof(struct venc_create_rec) == 116, "a wire format");

// The extended attribute (24 bytes, a wire format).
struct venc_chn_attr_ex {
    char mode[8];  // "HOSTMPI": host-MPI mode; any other text: tandra mode
    u64 buf_addr;  // user stream buffer
    u32 buf_len;
    u32 rsv;
};
static_assert(sizeof(struct venc_chn_attr_ex) == 24, "a wire format");

// The picture description of a sent frame (352 bytes, a wire format):
// only the fields read or written here are named; the others travel to the
// codec unchanged.
struct venc_video_frame {
    u32 width;
    u32 height;
    u32 field;
    u32 pixel_format;
    u32 video_format;
    u32 compress_mode;
    u32 dynamic_range;
    u32 color_gamut;
    u32 rsv0[3];
    u32 stride[3];       // 44
    u8 rsv1[64];
    u64 phy_addr[3];     // 120: written by the send
    u64 vir_addr[3];     // 144: the process's addresses of the planes
    u8 rsv2[64];
    u32 time_ref;        // 232
    u32 rsv3;
    u64 pts;             // 240
    u64 rsv4;
    u32 frame_flag;      // 256
    u8 rsv5[92];
};
static_assert(sizeof(struct venc_video_frame) == 352, "a wire format");

// The extended part of a send (72 bytes, a wire format).
struct venc_send_frame_ex {
    u32 rc_info_valid;
    u32 target_bits;
    u32 max_qp;
    u32 min_qp;
    u32 start_qp;
    u32 frame_type;
    u32 qp_map_valid;
    u32 rsv0;
    u64 qp_map_phy_addr;
    u32 blk_start_qp;
    u32 skip_weight_valid;
    u64 skip_weight_addr;
    u32 roi_map_valid;
    u32 rsv1;
    u64 roi_map_phy_addr;
};
static_assert(sizeof(struct venc_send_frame_ex) == 72, "a wire format");

// The record of the send commands 19 and 20 (464 bytes, a wire format).
struct venc_send_frame_info {
    s32 milli_sec;
    u32 rsv0;
    struct venc_video_frame frame;  // 8
    struct venc_send_frame_ex ex;   // 360
    u8 rsv1[8];
    u32 out_buf_size;  // 440
    u32 rsv2;
    u64 out_buf_addr;  // 448
    u64 user_time;     // 456
};
static_assert(sizeof(struct venc_send_frame_info) == 464, "a wire format");

// The per-frame settings travelling with a queued picture.
struct venc_frame_desc {
    u32 osd_attached;
    u32 rsv0;
    u32 qp_map_valid;
    u32 blk_start_qp;
    u64 qp_map_phy_addr;  // device address (translated at the send)
    u32 skip_weight_valid;
    u64 skip_weight_addr;
    u32 frame_type;
    u32 rc_info_valid;
    u32 target_bits;
    u32 start_qp;
    u32 max_qp;
    u32 min_qp;
};

// One queued picture.
struct venc_pic_node {
    struct venc_video_frame frame;
    struct venc_frame_desc desc;
    u64 recv_time_us;
    u32 add_info[16];  // the frame's additional information handed to rate control
    // JPEG stream-buffer mode 2: the picture's output buffer (user address,
    // device address, kernel mapping). The mapping outlives the picture
    // until a caller in process context gives it back.
    u32 out_size;
    u64 out_uva;
    u64 out_iova;
    void *out_kva;
};

#define VENC_PIC_NODES 6u

// A bounded first-in first-out ring of picture nodes: a put stores at
// (tail - 1) mod capacity, a take reads at (head - 1) mod capacity.
struct venc_pic_ring {
    struct venc_pic_node *slot[VENC_PIC_NODES];
    u32 cap;
    u32 tail;
    u32 head;
    u32 len;
};

static inline int venc_pic_ring_put(struct venc_pic_ring *q, struct venc_pic_node *n)
{
    if (q->len >= q->cap)
        return -1;
    q->tail = (q->tail + q->cap - 1) % q->cap;
    q->slot[q->tail] = n;
    q->len++;
    return 0;
}
static inline struct venc_pic_node *venc_pic_ring_take(struct venc_pic_ring *q)
{
    if (q->len == 0)
        return NULL;
    q->head = (q->head + q->cap - 1) % q->cap;
    struct venc_pic_node *n = q->slot[q->head];
    q->slot[q->head] = NULL;
    q->len--;
    return n;
}
// The node a take would return, left in place.
static inline struct venc_pic_node *venc_pic_ring_peek(const struct venc_pic_ring *q)
{
    return q->len ? q->slot[(q->head + q->cap - 1) % q->cap] : NULL;
}
static inline bool venc_pic_ring_has(const struct venc_pic_ring *q, const struct venc_pic_node *n)
{
    for (u32 k = 0; k < q->cap; k++)
        if (q->slot[k] == n)
            return true;
    return false;
}

// The main picture set of a channel: six nodes, a free and a busy ring.
struct venc_pic_set {
    struct venc_pic_node node[VENC_PIC_NODES];
    struct venc_pic_ring free_q;
    struct venc_pic_ring busy_q;
    // A JPEG frame's picture description and start record as the JPEG
    // encoder reads them (472 and 56 bytes).
    u64 jpeg_pic[59];
    u64 jpeg_start[7];
};

// The header of every frame and pack record of the stream lists.
#define VENC_BUF_MAGIC 0x35160000u
struct venc_buf_node {
    void *payload;
    u32 magic;
    u32 rsv;
    struct list_head link;
};

struct venc_buf_pool {
    u32 allocated;
    u32 payload_size;
    u32 free_cnt;
    u32 busy_cnt;
    u32 user_cnt;
    struct list_head free_list;
    struct list_head busy_list;
    struct list_head user_list;
};

// A frame of stream packs.
struct venc_stream_frame {
    struct venc_buf_pool packs;
    u64 src_phys;  // the source picture's device address, from the codec
    u32 info[14];  // the codec's stream information
    u32 adv[78];   // the codec's advanced information (312 bytes)
};

// The intra refresh record of commands 25 and 26 (16 bytes, a wire format).
struct venc_intra_refresh {
    u32 refresh_enable;      // 0 or 1
    u32 intra_refresh_mode;  // 0 rows, 1 columns
    u32 refresh_num;         // rows or columns refreshed per frame
    u32 req_i_qp;            // 0..51
};
static_assert(sizeof(struct venc_intra_refresh) == 16, "a wire format");

struct venc_chn_ctx {
    osal_semaphore_t sem;
    osal_spinlock_t lock;
    osal_spinlock_t stream_lock;
    osal_wait_t wait_stream;
    osal_wait_t wait_pic;
    osal_wait_t wait_destroy;
    // Identity.
    u32 created;
    u32 payload;
    u32 sched_type;
    u32 priority;
    s32 registered_id;  // -1 while not registered with the scheduler
    s32 user_chn;
    u32 device_id;
    u32 chn_num;
    u32 vf_id;
    u32 phy_dev;
    u32 user_dev;
    u32 owner_tgid;  // the creating thread group: it alone destroys and closes
    u32 event_pid;   // where events go in tandra and host-MPI modes
    u32 user_mode;
    u32 seq;
    // Reception.
    u32 receiving;
    u32 destroying;
    u32 snapshot;
    u32 frames_left_recv;
    u32 frames_left_enc;
    u32 wakeup_frames;
    u32 last_frame_done;
    u32 qp_map;
    u32 pic_dropped;  // poll sees a dropped frame once
    u32 generation;   // changes when the channel is made again or unregistered
    u32 input_full;
    u32 last_rcv_time_ref;
    u32 rcv_dynamic_range;
    // Picture queue and per-frame state.
    struct venc_pic_set *pics;
    struct venc_pic_node *cur_pic;
    struct venc_frame_start_rec start_rec;
    struct venc_frame_pic start_pic;
    u32 frm_type;
    u32 prev_frm_type;
    u32 pass_cnt;
    u32 start_pass;
    u32 int_pass;
    u32 cfg_pass;
    u32 started;
    u8 enc_state;
    u8 pad0[3];
    u32 reencode;
    u32 frm_rate_acc;
    u32 frame_addr_type;
    u64 last_encoded_pts;
    // Stream lists.
    struct venc_buf_pool frames;
    struct venc_buf_node *cur_frame;
    u32 unfetched_bytes;
    u32 unfetched_frames;
    u32 rounded_total;
    u32 stream_seq;
    u32 last_latency;
    u32 min_latency;
    // Counters.
    struct {
        u32 send_calls, send_fail, stop_refused, send_ok, full, crop_err, size_err, queued, addr_err;
        u32 frc_drop, inq, inq_ok, starts, start_ok, cfgs, ints, drops, hw_err, encoded, get_calls;
        u32 packs_got, packs_put, magic_err;
    } cnt;
    // Copies.
    struct venc_chn_attr attr;
    struct venc_rc_param rc_param;
    // The last stream-copy record the codec accepted (copy_en, interval).
    u32 stream_copy[2];
    u32 max_qp;
    u32 gop_len;
    u32 tile_cnt;
    u32 tile_idx;
    s32 src_frame_rate;
    s32 dst_frame_rate;
    u32 last_time_ref;
    u32 last_dynamic_range;
    u32 last_color_gamut;
    u32 debreath[3];
    // The codec's stream buffers and the scheduler's exchange area.
    struct venc_stream_buf_table buf_table;
    u32 sched_ext[6];
    // Event state.
    u8 tag[8];
    u32 event_req;
    osal_atomic_t ready_frames;
    u32 ready_frames_inited;
    u32 input_space;  // room again after a refused send: the event thread sends 82
    // Set under the channel lock once the channel exists in an extended
    // mode, cleared under it before the channel goes: the event thread and
    // the submission read the channel's event fields only while it is set.
    u32 events_live;
    // Host-MPI mode: the timer that reports a refused send's time-out.
    osal_timer_t mpi_timer;
    u32 mpi_timer_inited;
    u32 mpi_timer_armed;
    u64 mpi_setups, mpi_stops, mpi_expiries, mpi_timeouts;
    // Event submission latency, microseconds.
    struct {
        u64 max, min, avg, sum;
        u32 cnt;
    } ev_lat;
    // Stream buffer: mode 0 the codec's, 1 the user's mapped for the device.
    u32 buf_mode;
    u64 ubuf_addr;
    u32 ubuf_len;
    u64 ubuf_iova;
    void *ubuf_kva;
    // Media memory context of the creating process.
    struct media_mem_file mfile;
    u32 mfile_inited;
    u32 vf_placed;
    // Diagnostics: the first and the last received time stamp, the last
    // interval between two finished frames and the frames finished in the
    // last whole second.
    u32 rcv_pts_seen;
    u32 frame_interval_us;
    u32 frame_rate;
    u32 fps_count;
    u64 rcv_first_pts;
    u64 rcv_last_pts;
    u64 last_done_us;
    u64 fps_window_us;
    // Pictures lost to picture-size changes; the start of reception at the
    // last size change.
    u32 res_lost;
    u64 recv_start_us;
    u32 roi_used;  // a region of interest was set
    // The scene mode and the intra refresh record last taken by the codec.
    u32 scene_mode;
    struct venc_intra_refresh intra_refresh;
};

static_assert(sizeof(struct venc_chn_ctx) <= VENC_CHN_CTX_SIZE, "the channel table's element");

struct venc_chn_ctx *venc_chn(s32 chn);

// A channel's key-point record: the ring position of each point, the
// durations' maximum, minimum and average over the last 100 frames, and the
// ring of time stamps (microseconds).
#define VENC_KEY_POINTS 10u
#define VENC_KEY_POINT_ROWS 100u
struct venc_key_point_rec {
    u32 pos[VENC_KEY_POINTS];
    u32 max[VENC_KEY_POINTS];
    u32 min[VENC_KEY_POINTS];
    u32 avg[VENC_KEY_POINTS];
    u64 ring[VENC_KEY_POINT_ROWS][VENC_KEY_POINTS];
};

// A channel's locks are taken inside the channel scheduler's context lock
// (its callbacks reach them) and never one inside the other: each is its
// own subclass of the abstraction's one spin-lock class.
// Whether the channel exists: set and cleared with the channel semaphore
// held, read also by the scheduler's callbacks and by waiters without it.
static inline bool venc_created(const struct venc_chn_ctx *x)
{
    return __atomic_load_n(&x->created, __ATOMIC_ACQUIRE) != 0;
}

#define VENC_LOCK_CTX 2
#define VENC_LOCK_STREAM 3
static inline void venc_ctx_lock(struct venc_chn_ctx *x, unsigned long *f)
{
    osal_spin_lock_irqsave_nested(&x->lock, f, VENC_LOCK_CTX);
}
static inline void venc_stream_lock(struct venc_chn_ctx *x, unsigned long *f)
{
    osal_spin_lock_irqsave_nested(&x->stream_lock, f, VENC_LOCK_STREAM);
}
int venc_chn_sync_init(void);
void venc_chn_sync_exit(void);
// Wakes every sender and getter (the module stops).
void venc_chn_wake_all(void);

s32 venc_create_chn(s32 chn, const struct venc_create_rec *rec);
s32 venc_destroy_chn(s32 chn);
s32 venc_start_recv_frame(s32 chn, s32 count);
s32 venc_stop_recv_pic(s32 chn);
// The close of a file bound to `chn`: the creator's thread group stops and
// destroys its channel; another process's close leaves it.
void venc_close_chn(s32 chn);

// Frame intake, the scheduler's callbacks and the stream output.
u32 venc_user_send(s32 dev, s32 chn, struct venc_send_frame_info *info, s32 milli_sec, u32 ex);
s32 venc_inq_task_call_back(s32 chn, void *status);
s32 venc_start_one_frame_h264(s32 chn, void *ext);
void venc_config_regs_call_back(s32 chn, u64 base, void *ext);
void venc_read_regs_call_back(s32 chn, u64 base, void *ext);
s32 venc_int_handler_h264(s32 chn, struct chnl_task_rec *rec);
u32 venc_frm_rate_ctl(struct venc_chn_ctx *x, u32 time_ref);
void venc_frame_over_notify(s32 chn, s32 flag);
// Picture queues and stream lists of a channel: made at creation, emptied
// at unregistration (channel spin lock and stream lock held by the caller
// as said) and freed at destruction.
int venc_pic_set_init(struct venc_chn_ctx *x);
void venc_pic_set_free(struct venc_chn_ctx *x);
void venc_clear_all_queue(struct venc_chn_ctx *x);
u32 venc_free_pic_count(struct venc_chn_ctx *x);
// A picture of a snapshot channel coded (channel spin lock held).
void venc_dec_snap_enc(struct venc_chn_ctx *x);
// A returned picture wakes senders waiting for room and a destruction
// waiting for its nodes.
void venc_wake_pic_waiters(struct venc_chn_ctx *x);
// The last task's picture, for the diagnostics (the black-box dump).
void venc_dfx_note_start(s32 chn, const struct venc_pic_node *n);
void venc_stream_lists_init(struct venc_chn_ctx *x);
void venc_stream_lists_reset(s32 chn, struct venc_chn_ctx *x);
void venc_stream_lists_free(struct venc_chn_ctx *x);
s32 venc_get_stream(s32 chn, u8 *req);
s32 venc_put_stream(s32 chn, const u8 *stream);
s32 venc_get_buf_addr(s32 chn, u8 *out);
u32 venc_frmbuf_is_usr_and_busy_empty(s32 chn);
unsigned int venc_do_poll(s32 chn, osal_poll_t *table);
// Key point `point` (0..9) of the channel's current frame at `us`
// microseconds (export slot 2); key point 7 ends the frame's task time.
void venc_record_key_point_time(s32 chn, u32 point, u64 us);
void venc_record_key_point_now(s32 chn, u32 point);
void venc_reset_key_points(s32 chn);
// The key-point record of a channel (null outside the table).
const struct venc_key_point_rec *venc_key_points(s32 chn);
// A finished frame's place in the interval and frame-rate figures (stream
// lock held).
void venc_note_frame_done(struct venc_chn_ctx *x, u64 now_us);
s32 venc_request_idr(s32 chn, const u32 *instant);
s32 venc_query(s32 chn, u8 *out);
s32 venc_set_rc_param(s32 chn, const struct venc_rc_param *p);
s32 venc_get_rc_param(s32 chn, struct venc_rc_param *p);
s32 venc_set_h264_vui(s32 chn, const void *vui);
s32 venc_get_h264_vui(s32 chn, void *vui);
// Codec records forwarded to the channel's codec (H.264 or H.265): the
// H.265 VUI (32 bytes), reference parameters (12), slice split (24),
// stream copy (8, the accepted copy kept by the channel) and CU
// prediction costs (36).
s32 venc_set_h265_vui(s32 chn, const void *vui);
s32 venc_get_h265_vui(s32 chn, void *vui);
s32 venc_set_ref_param(s32 chn, const void *ref);
s32 venc_get_ref_param(s32 chn, void *ref);
s32 venc_set_slice(s32 chn, const void *split);
s32 venc_get_slice(s32 chn, void *split);
s32 venc_set_stream_copy(s32 chn, const u32 *rec);
s32 venc_get_stream_copy(s32 chn, u32 *rec);
s32 venc_set_prediction(s32 chn, const u32 *rec);
s32 venc_get_prediction(s32 chn, u32 *rec);
s32 venc_check_prediction(s32 chn, const u32 *rec);
// The JPEG encoder's parameter records of a JPEG channel (quality tables,
// Huffman tables, compact-stream words).
s32 venc_set_jpeg_param(s32 chn, const void *p);
s32 venc_get_jpeg_param(s32 chn, void *p);
s32 venc_set_jpeg_huffman_param(s32 chn, const void *p);
s32 venc_get_jpeg_huffman_param(s32 chn, void *p);
s32 venc_set_jpeg_compact_param(s32 chn, const void *p);
// Attribute and parameter changes of a running channel.
s32 venc_stop_schedule(s32 chn, u32 type);
s32 venc_set_chn_attr(s32 chn, const struct venc_chn_attr *a);
s32 venc_get_chn_attr(s32 chn, struct venc_chn_attr *a);
s32 venc_set_chn_param(s32 chn, const u32 *rec);
// A region of interest (32 bytes, a wire format).
#define VENC_ROI_SETS 3u
#define VENC_ROI_REGIONS 8u
struct venc_roi_region {
    u32 index;
    u32 enable;
    u32 is_abs_qp;
    s32 qp;
    s32 start_x;
    s32 start_y;
    u32 width;
    u32 height;
};
static_assert(sizeof(struct venc_roi_region) == 32, "a wire format");
s32 venc_set_roi_cfg(s32 chn, const struct venc_roi_region *r);
// Scene mode (commands 29 and 30) and intra refresh (25 and 26) of an
// H.264 or H.265 channel, forwarded to the codec (and the scene mode to
// rate control).
s32 venc_set_scene_mode(s32 chn, const u32 *mode);
s32 venc_get_scene_mode(s32 chn, u32 *mode);
s32 venc_set_intra_refresh(s32 chn, const struct venc_intra_refresh *ir);
s32 venc_get_intra_refresh(s32 chn, struct venc_intra_refresh *ir);
s32 venc_get_roi_cfg(s32 chn, struct venc_roi_region *r);
// The channel's regions start empty.
void venc_roi_reset(s32 chn);
// Region `idx` of set `set` (0 I, 1 P/B, 2 VI) of the channel.
bool venc_roi_region_of(s32 chn, u32 set, u32 idx, struct venc_roi_region *out);
s32 venc_get_chn_param(s32 chn, u32 *rec);

s32 mkp_venc_check_null(const void *p);
s32 mkp_venc_check_chn(s32 chn);

// Completion events (tandra and host-MPI modes).
#define VENC_EVENT_FRAME_READY 80u
#define VENC_EVENT_JPEG_READY 32u
#define VENC_EVENT_INPUT_SPACE 82u
#define VENC_EVENT_SEND_TIMEOUT 84u
#define VENC_EVENT_JPEG_SEND_TIMEOUT 34u
void venc_submit_event(u32 dev, s32 chn, u32 sub_event);
void wake_up_venc_submit_thread(u32 dev, u32 vf);
int venc_thread_is_needed(void);
// One sweep of an event thread over the channels of (dev, vf).
void venc_event_sweep(u32 dev, u32 vf);
// The module's stop: each channel with live events counts one more ready
// frame, so that a process waiting for an event wakes and sees the stop.
void venc_event_stop_notify(void);
// Whether the channels' locks and waits exist (from load to unload).
bool venc_chn_sync_ready(void);
u32 venc_mpi_handle_input_full(s32 chn, struct venc_chn_ctx *x, s32 milli_sec);
u32 venc_mpi_setup_timer(s32 chn, struct venc_chn_ctx *x, u32 milli_sec);
void venc_mpi_stop_timer(struct venc_chn_ctx *x);
void venc_mpi_destroy_timer(struct venc_chn_ctx *x);

#endif
